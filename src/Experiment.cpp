#include "Experiment.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "BuildInfo.h"
#include "EventLog.h"
#include "FFNN.h"
#include "FFNNs.h"
#include "OutputFiles.h"
#include "RunSummary.h"
#include "Texts.h"

// ---------------------------------------------------------------------------
// Settings: the build's values until applySettings()

namespace {
const Settings built = builtSettings();
}

#define FFNN_EXPERIMENT_GLOBAL(kind, member, name, value, builtText, low, high, check, help, header, place, shown, \
                               scope, learn)                                                                     \
    FFNN_IF_EXPERIMENT_##scope(FFNN_SETTING_TYPE_##kind member = built.member;)
FFNN_SETTINGS_TABLE(FFNN_EXPERIMENT_GLOBAL)
#undef FFNN_EXPERIMENT_GLOBAL
int layerCount = static_cast<int>(built.structure.size());
std::optional<std::uint32_t> fixedSeed = built.seed;
Target targetFunction = *targetNamed(built.target);

void applySettings(const Settings& s) {
#define FFNN_EXPERIMENT_COPY(kind, member, name, value, builtText, low, high, check, help, header, place, shown, \
                             scope, learn)                                                                     \
    FFNN_IF_EXPERIMENT_##scope(member = s.member;)
    FFNN_SETTINGS_TABLE(FFNN_EXPERIMENT_COPY)
#undef FFNN_EXPERIMENT_COPY
    layerCount = static_cast<int>(s.structure.size());
    fixedSeed = s.seed;
    targetFunction = targetNamed(s.target).value_or(Target::parabola);
}

Settings appliedSettings() {
    Settings s = built;
#define FFNN_EXPERIMENT_COPY(kind, member, name, value, builtText, low, high, check, help, header, place, shown, \
                             scope, learn)                                                                     \
    FFNN_IF_EXPERIMENT_##scope(s.member = member;)
    FFNN_SETTINGS_TABLE(FFNN_EXPERIMENT_COPY)
#undef FFNN_EXPERIMENT_COPY
    s.seed = fixedSeed;
    return s;
}

void handSettingsTo(FFNNs& ensemble) {
#define FFNN_LEARN_X(member) ensemble.member = member;
    FFNN_SETTINGS_TABLE(FFNN_LEARN_ROW)
#undef FFNN_LEARN_X
    ensemble.adoptFactor(weightFactor, biasFactor);
}

// ---------------------------------------------------------------------------
// Problem hooks of the network

double f(double x) { return targetValue(targetFunction, x); }

void FFNN::defineInput() { defineInputs(input.get(), teacher.get(), 1); }

namespace {

// x[s] = u[s] * width + low, t[s] = target(x[s]) for s < n, the target inlined.
template <double (*target)(double)>
void makeSamples(double* x, double* t, int n, double low, double width) {
    for (int s = 0; s < n; s++) {
        x[s] = x[s] * width + low;
        t[s] = target(x[s]);
    }
}

}  // namespace

// x[s] holds the draw of dist(mt) (drawUniforms), then the input made from
// it. The range and the target are read once: the stores to x and t could
// otherwise alias the settings, and the compiler would load them again for
// every sample. The target is chosen here, once per chunk of samples.
void FFNN::defineInputs(double* x, double* t, int n) {
    const double low = x_min, width = x_max - x_min;
    drawUniforms(x, n);
    switch (targetFunction) {
        case Target::parabola:
            return makeSamples<targets::parabola>(x, t, n, low, width);
        case Target::sine:
            return makeSamples<targets::sine>(x, t, n, low, width);
        case Target::abs:
            return makeSamples<targets::abs>(x, t, n, low, width);
        case Target::step:
            return makeSamples<targets::step>(x, t, n, low, width);
        case Target::gauss:
            return makeSamples<targets::gauss>(x, t, n, low, width);
    }
}

double FFNN::getMeanLossValue() { return sumOfLosses(meanN) / meanN; }

void FFNN::calculateTeacherSignal(double*, double*) {}
void FFNN::calculateTeacherSignal_inverse(double*, double*) {}

namespace {

// The splitmix64 finaliser: a bijection of 64-bit words that spreads every
// input bit over the whole result, so nearby inputs give unrelated seeds.
std::uint64_t splitmix64(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

// True when path names the same file as one of others (whether it exists or not).
bool sameFile(const std::string& path, const std::vector<std::string>& others) {
    std::error_code error;
    const auto normal = [&error](const std::string& p) {
        return std::filesystem::weakly_canonical(std::filesystem::absolute(p, error), error);
    };
    const std::filesystem::path mine = normal(path);
    for (const std::string& other : others)
        if (normal(other) == mine) return true;
    return false;
}

}  // namespace

// With a fixed seed: that seed, this network's number and its call count,
// hashed in turn, so a run is a function of its settings alone, whatever
// thread trains it. Without: calendar seconds + clock ticks + thread
// number, wrapped to 32 bits.
std::uint32_t FFNN::trainingSeed() {
    if (fixedSeed) {
        std::uint64_t h = splitmix64(*fixedSeed);
        h = splitmix64(h ^ static_cast<std::uint32_t>(networkNumber));
        h = splitmix64(h ^ static_cast<std::uint32_t>(learnCount));
        return static_cast<std::uint32_t>(h >> 32);
    }
    return static_cast<std::uint32_t>(std::time(nullptr)) + static_cast<std::uint32_t>(std::clock()) +
           static_cast<std::uint32_t>(omp_get_thread_num());
}

// ---------------------------------------------------------------------------
// Parameter header and output naming

std::string structureText() { return structureText(structure); }

double tablePoint(int k) { return x_min + ((x_max - x_min) * k) / 100; }

std::string parameterHeader() {
    const std::string rule(29, '#');
    std::ostringstream h;
    h << rule << '\n' << texts::headerTitle << '\n' << rule << '\n';
    // Comment lines like the rest after the twelve, so every reader of the files skips them.
    h << parameterHeaderLines(appliedSettings(), built);
    return h.str();
}

std::string baseName() {
    std::ostringstream s;
    s << "FFNN_F_type" << typeOfLearning << '_' << structureText() << post_filename;
    return s.str();
}

// ---------------------------------------------------------------------------
// The run

int runExperiment(const Settings& settings, bool reportFiles) {
    applySettings(settings);
    const std::string header = parameterHeader();
    const std::string base = baseName();
    // The files are written under temporary names and published together
    // at the end; a run that stops early leaves the folder as it found it.
    OutputFolder folder(settings.output);
    OutputFile& table = folder.add(base + ".txt");
    OutputFile& epochLog = folder.add(base + "_epoch.txt");
    OutputFile& weights = folder.add(base + "_weight.txt");
    if (!settings.events.empty() && sameFile(settings.events, {table.path, epochLog.path, weights.path})) {
        std::cerr << "ffnn: --events '" << settings.events
                  << "' is not accepted: expected a file other than the run's three files (ffnn --help lists the "
                     "options)"
                  << std::endl;
        return 2;
    }
    const std::time_t started = std::time(nullptr);
    if (!folder.lock()) return 1;
    for (OutputFile* file : {&table, &epochLog, &weights})
        if (!file->open() || !file->write(header)) return 1;
    // A stream beside the published files, created before the first stage.
    EventLog events;
    if (!settings.events.empty() && !events.open(settings.events)) {
        reportError("create", settings.events, errno);
        return 1;
    }
    Console console;

    const std::clock_t start = std::clock();
    const auto wallStart = std::chrono::steady_clock::now();
    FFNNs ensemble(networks, layerCount, structure.data());
    ensemble.printProgress = !settings.quiet;
    handSettingsTo(ensemble);
    const auto ensembleBuilt = std::chrono::steady_clock::now();

    const bool logHeaderWritten =
        epochLog.line("####################") && epochLog.line(texts::epochAxisX) &&
        epochLog.line(texts::epochAxisY) && epochLog.line("#showLines: false false false false false") &&
        epochLog.line("#showMarkers: true true true true true") && epochLog.line("#set logscale y") &&
        epochLog.line("#xrange:0 ", static_cast<long long>(stages) * delta_iterations, ' ',
                      static_cast<long long>(std::max(1, stages / 10)) * delta_iterations);
    if (!logHeaderWritten) return 1;

    // The best loss after every stage; none while no stage's loss was finite.
    std::vector<std::optional<double>> stageBest;
    bool anyFinite = false;
    for (int s = 0; s <= stages; s++) {
        const long long epochs = static_cast<long long>(s) * delta_iterations;
        ensemble.iterations = s == 0 ? 0 : delta_iterations;
        ensemble.learnNetworks();
        if (copyHalf == "on") ensemble.updateLowerToHigher();
        const double* loss = ensemble.lossValue.get();
        const int* rank = ensemble.ranking.get();
        if (!epochLog.line(epochs, ' ', loss[rank[0]], ' ', loss[rank[1]], ' ', loss[rank[2]], ' ', loss[rank[3]],
                           ' ', loss[rank[4]]))
            return 1;
        anyFinite = anyFinite || std::isfinite(loss[rank[0]]);
        stageBest.push_back(anyFinite ? std::optional<double>(ensemble.bestLossValue) : std::nullopt);
        if (!settings.events.empty()) {
            const std::chrono::duration<double> sinceBuilt = std::chrono::steady_clock::now() - ensembleBuilt;
            StageEvent e;
            e.stage = s;
            e.epochs = epochs;
            e.losses.assign({loss[rank[0]], loss[rank[1]], loss[rank[2]], loss[rank[3]], loss[rank[4]]});
            e.bestLoss = stageBest.back();
            e.wallSeconds = sinceBuilt.count();
            if (!events.write(e)) {
                reportError("write", settings.events, errno);
                return 1;
            }
        }
        if (!settings.quiet) console.line("t = ", epochs);
    }
    if (!epochLog.finish()) return 1;
    if (!events.close()) {
        reportError("write", settings.events, errno);
        return 1;
    }

    const bool tableHeaderWritten =
        table.line("####################") && table.line("#x:x") && table.line("#y:f(x)") &&
        table.line("#showLines: true false true false true false") &&
        table.line("#showMarkers: false true false true false true") && table.line("#xrange:0 1 0.1");
    if (!tableHeaderWritten) return 1;

    const int last = layerCount - 1;
    std::unique_ptr<double[]> in(new double[static_cast<size_t>(structure[0])]());
    std::unique_ptr<double[]> out(new double[static_cast<size_t>(structure[last])]());
    double tableLoss = 0;
    for (int k = 0; k <= 100; k++) {
        const double x = tablePoint(k);
        in[0] = x;
        ensemble.calculateByBestNeuralNetwork(in.get(), out.get());
        const double y = out[0];
        if (!table.line(x, ' ', f(x), ' ', y)) return 1;
        const double d = f(x) - y;
        tableLoss += (d * d) * 0.5 / 100;
    }
    if (!table.finish()) return 1;

    const std::clock_t end = std::clock();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallStart;
    console.line(texts::computationTime, static_cast<long long>(end - start), "  Loss=", tableLoss);
    console.line("finish");

    errno = 0;
    ensemble.dumpNetwork(weights.stream);
    if (!weights.check() || !weights.finish()) return 1;
    if (!folder.publish()) return 1;
    // The console is the run's record too: a failed write to it fails the run.
    if (!console.finish()) return 1;

    if (!settings.summary.empty()) {
        RunSummary summary;
        summary.settings = settings;
        summary.bestLoss = ensemble.bestLossValue;
        summary.tableLoss = tableLoss;
        for (int j = 0; j < 5; j++) summary.lastStageLosses.push_back(ensemble.lossValue[ensemble.ranking[j]]);
        summary.wallSeconds = wall.count();
        summary.clockTicks = static_cast<long long>(end - start);
        summary.threads = ensemble.threadsUsed;
        summary.files = {table.path, epochLog.path, weights.path};
        summary.stageBestLosses = stageBest;
        summary.host = hostName();
        summary.started = utcTimestamp(started);
        // Written whole once the three files are published.
        if (!writeFileWhole(settings.summary, runSummaryJson(summary) + '\n')) return 1;
    }
    if (reportFiles) {
        std::cerr << "ffnn: wrote " << table.path << ", " << epochLog.path << " and " << weights.path;
        if (!settings.summary.empty()) std::cerr << "; summary " << settings.summary;
        std::cerr << std::endl;
    }

    // The exit status the user types; 0 for a word or for input that ends first.
    if (isatty(0)) std::cerr << "ffnn: enter the exit status (an integer) and press Enter: " << std::flush;
    int status = 0;
    std::cin >> status;
    return status;
}
