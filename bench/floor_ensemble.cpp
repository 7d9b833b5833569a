// The plain scalar floor of one whole run, synchronised as the experiment
// is: ten 1-10-1 networks, 101 stages (stage 0 trains nothing, then 1000
// epochs of 100 samples), each stage an OpenMP loop over the networks
// (training and a 1000-sample mean loss), joined before the next stage.
// Plain arrays, every network on cache lines of its own, the network's
// arithmetic in the network's order, the program's compiler flags.
//
// Its time with OMP_NUM_THREADS=1 against OMP_NUM_THREADS=10 is what this
// machine allows the experiment's design to scale; bench/whole_run.sh runs
// it beside the program. Prints the thread count, seconds, ns per sample
// (training and mean-loss samples together) and the best loss.
//
// Usage: floor_ensemble [EPOCHS]  (epochs per stage, default 1000; fewer
// make the stages as short as a faster program's, to see what the joins
// between stages cost at that length)
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

constexpr int H = 10;  // hidden units

// One network with its sums, steps and engine; 128-byte aligned so that no
// written word shares a line (or an adjacent-line prefetch pair) with another's.
struct alignas(128) Net {
    double W0[H], B0[H], W1[H], B1;
    double gW0[H], gB0[H], gW1[H], gB1;
    double dW0[H], dB0[H], dW1[H], dB1;
    std::mt19937 mt;
    std::uniform_real_distribution<double> dist{0.0, 1.0};
    double loss;
};

double f(double x) { return (x - 0.5) * 4 * (x - 0.5); }

// epochs of 100 samples with the plain rule, then the 1000-sample mean loss.
void train(Net& n, int epochs) {
    const double factor = 1.0 / 100, eta = 0.01;
    for (int e = 0; e < epochs; e++) {
        for (int s = 0; s < 100; s++) {
            const double x = n.dist(n.mt), t = f(x);
            double U1[H], Z1[H];
            for (int i = 0; i < H; i++) {
                double u = 0.0;
                u += n.W0[i] * x;
                U1[i] = u + n.B0[i];
                Z1[i] = U1[i] >= 0 ? U1[i] : 0.0;
            }
            double u2 = 0.0;
            for (int k = 0; k < H; k++) u2 += n.W1[k] * Z1[k];
            u2 += n.B1;
            const double d2 = u2 - t;
            for (int j = 0; j < H; j++) {
                double d1 = 0;
                d1 += d2 * n.W1[j] * 1.0;
                const double g = U1[j] >= 0 ? 1.0 : 0.0;
                n.gW0[j] += factor * (d1 * x * g);
                n.gB0[j] += factor * (d1 * g);
            }
            for (int k = 0; k < H; k++) n.gW1[k] += factor * (d2 * Z1[k] * 1.0);
            n.gB1 += factor * (d2 * 1.0);
        }
        for (int i = 0; i < H; i++) { n.dW0[i] = (-eta) * n.gW0[i]; n.W0[i] += n.dW0[i]; n.gW0[i] = 0; }
        for (int i = 0; i < H; i++) { n.dW1[i] = (-eta) * n.gW1[i]; n.W1[i] += n.dW1[i]; n.gW1[i] = 0; }
        for (int i = 0; i < H; i++) { n.dB0[i] = (-eta) * n.gB0[i]; n.B0[i] += n.dB0[i]; n.gB0[i] = 0; }
        n.dB1 = (-eta) * n.gB1;
        n.B1 += n.dB1;
        n.gB1 = 0;
    }
    double sum = 0;
    for (int s = 0; s < 1000; s++) {
        const double x = n.dist(n.mt);
        double u2 = 0;
        for (int k = 0; k < H; k++) {
            double U = 0.0;
            U += n.W0[k] * x;
            U += n.B0[k];
            u2 += n.W1[k] * (U >= 0 ? U : 0.0);
        }
        u2 += n.B1;
        const double d = u2 - f(x);
        sum = sum + 0.5 * (d * d);
    }
    n.loss = sum / 1000;
}

Net nets[10];

}  // namespace

int main(int argc, char** argv) {
    const int epochs = argc > 1 ? std::atoi(argv[1]) : 1000;
    for (Net& n : nets) {
        n.mt.seed(5489);
        for (int i = 0; i < H; i++) n.W0[i] = ((n.dist(n.mt) - 0.5) * 2) * std::sqrt(6.0);
        for (int i = 0; i < H; i++) n.W1[i] = ((n.dist(n.mt) - 0.5) * 2) * std::sqrt(0.6);
        for (int i = 0; i < H; i++) n.B0[i] = ((n.dist(n.mt) - 0.5) * 2) * std::sqrt(6.0);
    }
    const auto t0 = std::chrono::steady_clock::now();
    double best = 1e300;
    for (int stage = 0; stage <= 100; stage++) {
#pragma omp parallel for schedule(static)
        for (int i = 0; i < 10; i++) {
            nets[i].mt.seed(static_cast<unsigned>(stage * 10 + i));
            train(nets[i], stage ? epochs : 0);
        }
        for (const Net& n : nets)
            if (n.loss < best) best = n.loss;
    }
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double samples = 10.0 * 100 * epochs * 100 + 10.0 * 101 * 1000;
    std::printf("threads %d sec %.3f ns/sample %.2f best %g\n", omp_get_max_threads(), sec, sec * 1e9 / samples, best);
}
