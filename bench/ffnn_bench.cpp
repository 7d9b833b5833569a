// Cost of one training sample and of one mean-loss sample of a single FFNN
// on one thread, each beside its floor: a plain scalar loop over contiguous
// arrays doing the same arithmetic in the same order with the same mt19937
// draws (through std::uniform_real_distribution, as the network does), with
// no virtual calls, compiled with the same flags as the program.
//
// Training is measured under every rule of the registry (ruleCount), the
// mean loss once per structure. The floor's update of each epoch is the
// rules' shared element-wise arithmetic (applyRule over contiguous arrays,
// once an epoch), so a new rule is measured without an edit here.
//
// After the benchmarks a table gives ns per sample (the median over the
// repetitions when --benchmark_repetitions is given) and the ratio of each
// measurement to its floor. Before them, each floor is checked, under every
// rule, to end with the same weights and mean loss as the network, so it
// really does the network's arithmetic.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kernels/Kernels.h"
#include "network/BlockDraws.h"
#include "network/FFNN.h"
#include "network/UpdateRules.h"
#include "run/Experiment.h"

namespace {

struct Shape {
    const char* name;
    std::vector<int> units;
};

const Shape shapes[] = {{"1-10-1", {1, 10, 1}}, {"1-100-1", {1, 100, 1}}, {"2-32-32-1", {2, 32, 32, 1}}};

const int epochsPerIteration = 1000;  // training benchmarks: epochs per timed iteration

// One training benchmark: a structure under a rule.
struct Training {
    const Shape* shape;
    int rule;
};

// A network of the given shape with the experiment's learning settings, under rule.
void setUp(FFNN& net, const std::vector<int>& units, int rule = ::typeOfLearning) {
    net.init(static_cast<int>(units.size()), units.data());
    net.iterations = epochsPerIteration;
    net.batch_size = ::batch_size;
    net.eta = ::eta;
    net.typeOfLearning = rule;
    net.mu = ::mu;
    net.rho = ::rho;
    net.lambda = ::lambda;
    net.beta1 = ::beta1;
    net.beta2 = ::beta2;
    net.epsilon = ::epsilon;
}

// The floor: the network's training epoch and mean loss written as the
// obvious scalar code over one contiguous array per layer.
struct Floor {
    int L;                  // index of the output layer
    std::vector<int> n;     // units per layer
    using Layers = std::vector<std::vector<double>>;
    Layers W, B, U, Z, D;   // W[l] row-major n[l+1] x n[l]
    Layers gW, sW, gB, sB;  // gradient, sum
    Layers stateW[ruleStateCount], stateB[ruleStateCount];  // the rules' state, in applyRule's order
    std::vector<double> teacher;
    std::mt19937 mt;
    std::uniform_real_distribution<double> dist{0.0, 1.0};
    int batch, rule, iterations;
    double lambda;
    RuleCoefficients coefficients;
    AdamCount adamCount;

    // Takes the network's weights, biases, engine and settings.
    explicit Floor(const FFNN& net)
        : L(net.layerNum - 1), n(net.structure.get(), net.structure.get() + net.layerNum), mt(net.mt),
          batch(net.batch_size), rule(net.typeOfLearning), iterations(net.iterations), lambda(net.lambda),
          coefficients(coefficientsOf(net)) {
        for (Layers* v : {&U, &Z, &D}) v->resize(n.size());
        for (int l = 0; l <= L; l++) U[l] = Z[l] = D[l] = std::vector<double>(n[l], 0.0);
        std::vector<Layers*> weightSide = {&W, &gW, &sW}, biasSide = {&B, &gB, &sB};
        for (int k = 0; k < ruleStateCount; k++) {
            weightSide.push_back(&stateW[k]);
            biasSide.push_back(&stateB[k]);
        }
        for (Layers* v : weightSide) v->resize(L);
        for (Layers* v : biasSide) v->resize(L);
        for (int l = 0; l < L; l++) {
            for (Layers* v : weightSide) (*v)[l].assign(n[l + 1] * n[l], 0.0);
            for (Layers* v : biasSide) (*v)[l].assign(n[l + 1], 0.0);
            for (int j = 0; j < n[l + 1]; j++) {
                for (int k = 0; k < n[l]; k++) W[l][j * n[l] + k] = net.W[l][j][k];
                B[l][j] = net.B[l][j][0];
            }
        }
        teacher.assign(n[L], 0.0);
    }

    double derivative(int m, double u) const { return m == L ? 1.0 : (u >= 0 ? 1.0 : 0.0); }

    void draw() {
        const double u = dist(mt);
        const double x = u * (x_max - x_min) + x_min;
        Z[0][0] = x;
        teacher[0] = f(x);
    }

    void forward() {
        for (int l = 0; l < L; l++)
            for (int i = 0; i < n[l + 1]; i++) {
                double sum = 0.0;
                for (int k = 0; k < n[l]; k++) sum += W[l][i * n[l] + k] * Z[l][k];
                U[l + 1][i] = sum + B[l][i];
                Z[l + 1][i] = l + 1 == L ? U[l + 1][i] : (U[l + 1][i] >= 0 ? U[l + 1][i] : 0.0);
            }
    }

    void backward(double factor) {
        for (int i = 0; i < n[L]; i++) D[L][i] = Z[L][i] - teacher[i];
        for (int a = L - 1; a >= 1; a--)
            for (int i = 0; i < n[a]; i++) {
                double sum = 0.0;
                for (int j = 0; j < n[a + 1]; j++)
                    sum += D[a + 1][j] * W[a][j * n[a] + i] * derivative(a + 1, U[a + 1][j]);
                D[a][i] = sum;
            }
        for (int l = 0; l < L; l++)
            for (int j = 0; j < n[l + 1]; j++) {
                const double g = derivative(l + 1, U[l + 1][j]);
                for (int k = 0; k < n[l]; k++) gW[l][j * n[l] + k] = D[l + 1][j] * Z[l][k] * g;
                gB[l][j] = D[l + 1][j] * g;
            }
        for (int l = 0; l < L; l++) {
            for (size_t e = 0; e < sB[l].size(); e++) sB[l][e] += factor * gB[l][e];
            for (size_t e = 0; e < sW[l].size(); e++) sW[l][e] += factor * gW[l][e];
        }
    }

    // The rule over one layer's weights (biases), then the sums cleared.
    void update(std::vector<double>& w, std::vector<double>& sum, Layers* state, int l,
                const RuleCoefficients& c) {
        double* rows[ruleStateCount];
        for (int k = 0; k < ruleStateCount; k++) rows[k] = state[k][l].data();
        applyRule(static_cast<UpdateRule>(rule), c, w.data(), sum.data(), rows, static_cast<int>(w.size()));
        for (double& s : sum) s = 0.0;
    }

    void train() {
        const double factor = 1.0 / batch;
        for (int i = 0; i < iterations; i++) {
            for (int j = 0; j < batch; j++) {
                draw();
                forward();
                backward(factor);
            }
            const RuleCoefficients c = rule == adamRule ? adamCorrections(coefficients, adamCount) : coefficients;
            for (int l = 0; l < L; l++) update(W[l], sW[l], stateW, l, c);
            for (int l = 0; l < L; l++) update(B[l], sB[l], stateB, l, c);
            if (rule == adamRule) countAdamUpdate(adamCount, c);
        }
    }

    double meanLoss() {
        double sum = 0.0;
        for (int s = 0; s < meanN; s++) {
            draw();
            forward();
            double loss = 0.0;
            for (int i = 0; i < n[L]; i++) {
                const double d = Z[L][i] - teacher[i];
                loss = loss + 0.5 * (d * d);
            }
            if (lambda > 0)
                for (int l = 0; l < L; l++)
                    for (double w : W[l]) loss = loss + lambda * std::fabs(w);
            sum = sum + loss;
        }
        return sum / meanN;
    }
};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// FNV-1a over the bits of a double.
void mix(std::uint64_t& hash, double x) {
    unsigned char bytes[sizeof x];
    std::memcpy(bytes, &x, sizeof x);
    for (unsigned char b : bytes) hash = (hash ^ b) * 1099511628211u;
}

// Trains a network and its floor from one seed and compares the results;
// fingerprint receives a hash of the network's weights, biases and mean
// loss, which builds with other flags must reproduce.
bool floorMatchesNetwork(const Shape& shape, int rule, std::uint64_t& fingerprint) {
    FFNN net;
    setUp(net, shape.units, rule);
    net.mt.seed(12345u);
    Floor floor(net);
    net.trainEpochs();
    floor.train();
    const double loss = net.getMeanLossValue();
    bool same = sameBits(loss, floor.meanLoss());
    fingerprint = 14695981039346656037u;
    for (int l = 0; l < floor.L; l++)
        for (int j = 0; j < floor.n[l + 1]; j++) {
            for (int k = 0; k < floor.n[l]; k++) {
                same = same && sameBits(net.W[l][j][k], floor.W[l][j * floor.n[l] + k]);
                mix(fingerprint, net.W[l][j][k]);
            }
            same = same && sameBits(net.B[l][j][0], floor.B[l][j]);
            mix(fingerprint, net.B[l][j][0]);
        }
    mix(fingerprint, loss);
    return same;
}

void setSamples(benchmark::State& state, double perIteration) {
    state.counters["samples"] = perIteration;
}

void trainNetwork(benchmark::State& state, const Training* training) {
    FFNN net;
    setUp(net, training->shape->units, training->rule);
    for (auto _ : state) net.learnNetwork();
    setSamples(state, double(net.iterations) * net.batch_size);
}

void trainFloor(benchmark::State& state, const Training* training) {
    FFNN net;
    setUp(net, training->shape->units, training->rule);
    Floor floor(net);
    for (auto _ : state) {
        floor.train();
        benchmark::DoNotOptimize(floor.W[0][0]);
    }
    setSamples(state, double(floor.iterations) * floor.batch);
}

void evalNetwork(benchmark::State& state, const Shape* shape) {
    FFNN net;
    setUp(net, shape->units);
    for (auto _ : state) benchmark::DoNotOptimize(net.getMeanLossValue());
    setSamples(state, meanN);
}

void evalFloor(benchmark::State& state, const Shape* shape) {
    FFNN net;
    setUp(net, shape->units);
    Floor floor(net);
    for (auto _ : state) benchmark::DoNotOptimize(floor.meanLoss());
    setSamples(state, meanN);
}

const int drawsPerIteration = 1000;  // draw benchmarks: doubles per timed iteration

// The engine's doubles one call of dist(mt) at a time, as the generic path draws them.
void drawWithDist(benchmark::State& state) {
    std::mt19937 mt(12345u);
    std::uniform_real_distribution<double> dist(0.0, 1.0);
    std::vector<double> u(drawsPerIteration);
    for (auto _ : state) {
        for (double& x : u) x = dist(mt);
        benchmark::DoNotOptimize(u.data());
        benchmark::ClobberMemory();
    }
    setSamples(state, drawsPerIteration);
}

// The same doubles in blocks, as the fast path draws them; the engine is
// brought up to date at the end of every iteration, as at the end of a run.
void drawInBlocks(benchmark::State& state) {
    std::mt19937 mt(12345u);
    BlockDraws blocks;
    std::vector<double> u(drawsPerIteration);
    for (auto _ : state) {
        blocks.start(mt);
        blocks.uniforms(u.data(), drawsPerIteration, 0.0, 1.0);
        blocks.finish(mt);
        benchmark::DoNotOptimize(u.data());
        benchmark::ClobberMemory();
    }
    setSamples(state, drawsPerIteration);
}

// The block kernel alone: the engine is read once and never brought up to date.
void drawBlockKernel(benchmark::State& state) {
    std::mt19937 mt(12345u);
    BlockDraws blocks;
    blocks.start(mt);
    std::vector<double> u(drawsPerIteration);
    for (auto _ : state) {
        blocks.uniforms(u.data(), drawsPerIteration, 0.0, 1.0);
        benchmark::DoNotOptimize(u.data());
        benchmark::ClobberMemory();
    }
    setSamples(state, drawsPerIteration);
}

// The 1-10-1 chunk passes alone, as a batch of 100 samples takes them: the
// forward pass (feedForwardOneHidden) and the backward pass with its sums
// (backPropagate: delta2, the check for the short sums, the sums), on
// buffers of their own with weights and inputs as a trained network has
// them (about half the hidden units active), no draws, no update.
class OneHiddenChunk {
public:
    static constexpr int hidden = 10, batch = 100;

    OneHiddenChunk() : k(kernels()), C(k.chunkSize), store(static_cast<size_t>(5 * C + 6 * hidden + 2), 0.0) {
        double* p = store.data();
        auto take = [&p](int n) { double* q = p; p += n; return q; };
        u2 = take(C), z0 = take(C), z2 = take(C), d2 = take(C), t = take(C);
        w0 = take(hidden), b0 = take(hidden), w1 = take(hidden), sw0 = take(hidden), sb0 = take(hidden),
        sw1 = take(hidden), b1 = take(1), sb1 = take(1);
        std::mt19937 mt(12345u);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        for (int j = 0; j < hidden; j++) w0[j] = dist(mt), b0[j] = dist(mt), w1[j] = dist(mt);
        *b1 = dist(mt);
        for (int s = 0; s < C; s++) z0[s] = 1.5 * dist(mt) + 0.5, t[s] = 4 * (z0[s] - 0.5) * (z0[s] - 0.5);
        U[2] = u2, Z[0] = z0, Z[2] = z2, D[2] = d2, W[0] = w0, W[1] = w1, B[0] = b0, B[1] = b1;
        sumW[0] = sw0, sumW[1] = sw1, sumB[0] = sb0, sumB[1] = sb1;
    }
    ChunkBuffers buffers() {
        return ChunkBuffers{3, structure, C, U, Z, G, D, ZT, t, W, B, sumW, sumB};
    }
    const Kernels& k;

private:
    const int C;
    std::vector<double> store;
    int structure[3] = {1, hidden, 1};
    double *u2, *z0, *z2, *d2, *t, *w0, *b0, *w1, *sw0, *sb0, *sw1, *b1, *sb1;
    double* U[3] = {};
    double* Z[3] = {};
    double* G[3] = {};
    double* D[3] = {};
    double* ZT[2] = {};
    double* W[2] = {};
    double* B[2] = {};
    double* sumW[2] = {};
    double* sumB[2] = {};
};

void forwardPass(benchmark::State& state) {
    OneHiddenChunk chunk;
    const ChunkBuffers c = chunk.buffers();
    for (auto _ : state) {
        chunk.k.feedForwardOneHidden(c, static_cast<int>(state.range(0)));
        benchmark::ClobberMemory();
    }
    setSamples(state, static_cast<double>(state.range(0)));
}

void backwardPass(benchmark::State& state) {
    OneHiddenChunk chunk;
    const ChunkBuffers c = chunk.buffers();
    chunk.k.feedForwardOneHidden(c, OneHiddenChunk::batch);
    for (auto _ : state) {
        chunk.k.backPropagate(c, static_cast<int>(state.range(0)), 1.0 / OneHiddenChunk::batch);
        benchmark::ClobberMemory();
    }
    setSamples(state, static_cast<double>(state.range(0)));
}

// The console reporter, also keeping ns per sample of every benchmark: the
// median aggregate when there are repetitions, else the single run.
class TableReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nsPerSample;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !single) continue;
            const auto samples = run.counters.find("samples");
            if (samples == run.counters.end()) continue;
            nsPerSample[run.run_name.function_name] = run.GetAdjustedCPUTime() / samples->second.value;
        }
    }
};

// "1-10-1/rule0": a training benchmark's name after "train/" or "train_floor/".
std::string trainingName(const Training& t) { return std::string(t.shape->name) + "/rule" + std::to_string(t.rule); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<Training> trainings;
    for (const Shape& shape : shapes)
        for (int rule = 0; rule < ruleCount; rule++) trainings.push_back({&shape, rule});
    for (const Training& t : trainings) {
        const std::string name = trainingName(t);
        benchmark::RegisterBenchmark(("train/" + name).c_str(), trainNetwork, &t)->Unit(benchmark::kNanosecond);
        benchmark::RegisterBenchmark(("train_floor/" + name).c_str(), trainFloor, &t)->Unit(benchmark::kNanosecond);
    }
    for (const Shape& shape : shapes) {
        const std::string name = shape.name;
        benchmark::RegisterBenchmark(("eval/" + name).c_str(), evalNetwork, &shape)->Unit(benchmark::kNanosecond);
        benchmark::RegisterBenchmark(("eval_floor/" + name).c_str(), evalFloor, &shape)->Unit(benchmark::kNanosecond);
    }
    benchmark::RegisterBenchmark("draw/dist", drawWithDist)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("draw/blocks", drawInBlocks)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("draw/block_kernel", drawBlockKernel)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("pass/forward/1-10-1", forwardPass)->Arg(100)->Arg(32)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("pass/backward/1-10-1", backwardPass)->Arg(100)->Arg(32)->Unit(benchmark::kNanosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    bool floorsExact = true;
    for (const Training& t : trainings) {
        std::uint64_t fingerprint = 0;
        if (!floorMatchesNetwork(*t.shape, t.rule, fingerprint)) {
            std::printf("warning: the floor for %s under rule %d does not reproduce the network's results\n",
                        t.shape->name, t.rule);
            floorsExact = false;
        }
        std::printf("%s rule %d after %d epochs from seed 12345: fingerprint %016llx\n", t.shape->name, t.rule,
                    epochsPerIteration, static_cast<unsigned long long>(fingerprint));
    }

    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto ns = [&](const std::string& what) {
        const auto it = reporter.nsPerSample.find(what);
        return it == reporter.nsPerSample.end() ? NAN : it->second;
    };
    std::printf("\n%-10s %-5s %10s %10s %7s\n", "structure", "rule", "train ns", "floor ns", "ratio");
    for (const Training& t : trainings) {
        const double n = ns("train/" + trainingName(t)), f = ns("train_floor/" + trainingName(t));
        std::printf("%-10s %-5d %10.2f %10.2f %7.3f\n", t.shape->name, t.rule, n, f, n / f);
    }
    std::printf("\n%-10s %10s %10s %7s\n", "structure", "eval ns", "floor ns", "ratio");
    for (const Shape& shape : shapes) {
        const std::string name = shape.name;
        const double e = ns("eval/" + name), ef = ns("eval_floor/" + name);
        std::printf("%-10s %10.2f %10.2f %7.3f\n", shape.name, e, ef, e / ef);
    }
    std::printf("(ns per sample, one network on one thread; ratio = network / floor)\n");
    std::printf("\ndraws of dist(mt), ns a double: one call at a time %.2f; in blocks %.2f (%d a run, the engine\n"
                "brought up to date after each), the block kernel alone %.2f\n",
                ns("draw/dist"), ns("draw/blocks"), drawsPerIteration, ns("draw/block_kernel"));
    std::printf("1-10-1 chunk passes (%s kernels, a batch of 100), ns a sample: forward %.2f, backward with its\n"
                "sums %.2f\n",
                kernels().level, ns("pass/forward/1-10-1"), ns("pass/backward/1-10-1"));
    return floorsExact ? 0 : 1;
}
