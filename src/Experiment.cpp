#include "Experiment.h"

#include <omp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "ExperimentConfig.h"
#include "FFNN.h"
#include "FFNNs.h"
#include "Texts.h"

// ---------------------------------------------------------------------------
// Settings, as configured at build time (ExperimentConfig.h)

const int delta_iterations = FFNN_DELTA_ITERATIONS;
const int batch_size = FFNN_BATCH_SIZE;
const double eta = FFNN_ETA;
const double mu = FFNN_MU;
const double rho = FFNN_RHO;
const double lambda = FFNN_LAMBDA;
const int typeOfLearning = FFNN_TYPE_OF_LEARNING;
const double weightFactor = FFNN_WEIGHT_FACTOR;
const double biasFactor = FFNN_BIAS_FACTOR;
const int structure[] = {FFNN_STRUCTURE};
const int layerCount = static_cast<int>(sizeof(structure) / sizeof(structure[0]));
const int meanN = FFNN_MEAN_N;
const double x_min = FFNN_X_MIN;
const double x_max = FFNN_X_MAX;
std::string post_filename = FFNN_POST_FILENAME;

// ---------------------------------------------------------------------------
// Problem hooks of the network

double f(double x) { return (x - 0.5) * 4 * (x - 0.5); }

void FFNN::defineInput() { defineInputs(input.get(), teacher.get(), 1); }

// x[s] holds the draw of dist(mt), then the input made from it.
void FFNN::defineInputs(double* x, double* t, int n) {
    drawUniforms(x, n);
    for (int s = 0; s < n; s++) {
        x[s] = x[s] * (x_max - x_min) + x_min;
        t[s] = f(x[s]);
    }
}

double FFNN::getMeanLossValue() { return sumOfLosses(meanN) / meanN; }

void FFNN::calculateTeacherSignal(double*, double*) {}
void FFNN::calculateTeacherSignal_inverse(double*, double*) {}

#ifdef FFNN_SEED
namespace {

// The splitmix64 finaliser: a bijection of 64-bit words that spreads every
// input bit over the whole result, so nearby inputs give unrelated seeds.
std::uint64_t splitmix64(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

}  // namespace

// The build's seed, this network's number and its call count, hashed in
// turn: a run is a function of the build alone, whatever thread trains it.
std::uint32_t FFNN::trainingSeed() {
    std::uint64_t h = splitmix64(FFNN_SEED);
    h = splitmix64(h ^ static_cast<std::uint32_t>(networkNumber));
    h = splitmix64(h ^ static_cast<std::uint32_t>(learnCount));
    return static_cast<std::uint32_t>(h >> 32);
}
#else
// Calendar seconds + clock ticks + thread number, wrapped to 32 bits.
std::uint32_t FFNN::trainingSeed() {
    return static_cast<std::uint32_t>(std::time(nullptr)) + static_cast<std::uint32_t>(std::clock()) +
           static_cast<std::uint32_t>(omp_get_thread_num());
}
#endif

// ---------------------------------------------------------------------------
// Parameter header and output naming

std::string structureText() {
    std::ostringstream s;
    for (int l = 0; l < layerCount; l++) s << (l > 0 ? "-" : "") << structure[l];
    return s.str();
}

double tablePoint(int k) { return x_min + ((x_max - x_min) * k) / 100; }

std::string parameterHeader() {
    const std::string rule(29, '#');
    std::ostringstream h;
    h << rule << '\n'
      << texts::headerTitle << '\n'
      << rule << '\n'
      << texts::headerUnits << structureText() << '\n'
      << texts::headerLearning << typeOfLearning << '\n'
      << texts::headerBatch << batch_size << '\n'
      << texts::headerEta << eta << '\n'
      << texts::headerMu << mu << '\n'
      << texts::headerRho << rho << '\n'
      << texts::headerLambda << lambda << '\n'
      << texts::headerWeightFactor << weightFactor << '\n'
      << texts::headerBiasFactor << biasFactor << '\n';
#ifdef FFNN_SEED
    // A comment line like the rest, so every reader of the files skips it.
    h << texts::headerSeed << FFNN_SEED << '\n';
#endif
    return h.str();
}

std::string baseName() {
    std::ostringstream s;
    s << "FFNN_F_type" << typeOfLearning << '_' << structureText() << post_filename;
    return s.str();
}

// ---------------------------------------------------------------------------
// Output files

namespace {

const char* const outputDirectory = "output";

void reportError(const std::string& what, const std::string& path, int error) {
    std::cerr << "ffnn: cannot " << what << " '" << path << "': "
              << (error != 0 ? std::strerror(error) : "I/O error") << std::endl;
}

// Creates "output" unless it already is a directory; reports a failure.
bool createOutputDirectory() {
    if (mkdir(outputDirectory, 0777) == 0) return true;
    const int error = errno;
    struct stat info;
    if (error == EEXIST && stat(outputDirectory, &info) == 0 && S_ISDIR(info.st_mode)) return true;
    reportError("create directory", outputDirectory, error == EEXIST ? ENOTDIR : error);
    return false;
}

// An output file whose every line is flushed and checked: a failed open,
// write or close is reported on standard error with the path.
class OutputFile {
public:
    explicit OutputFile(std::string path) : path(std::move(path)) {}

    bool open() {
        errno = 0;
        stream.open(path, std::ios::out | std::ios::trunc);
        if (stream.is_open()) return true;
        reportError("open for writing", path, errno);
        return false;
    }

    // Writes the values in the default number format, then a line end and a flush.
    template <typename... Values>
    bool line(const Values&... values) {
        errno = 0;
        (stream << ... << values) << std::endl;
        return check();
    }

    // Writes text as it stands and flushes.
    bool write(const std::string& text) {
        errno = 0;
        stream << text << std::flush;
        return check();
    }

    // True while every write so far succeeded; reports the first failure.
    bool check() {
        if (stream) return true;
        reportError("write", path, errno);
        return false;
    }

    bool close() {
        errno = 0;
        stream.close();
        if (!stream.fail()) return true;
        reportError("close", path, errno);
        return false;
    }

    const std::string path;
    std::ofstream stream;
};

}  // namespace

// ---------------------------------------------------------------------------
// The run

int runExperiment() {
    const std::string header = parameterHeader();
    const std::string base = baseName();
    if (!createOutputDirectory()) return 1;
    const std::string prefix = std::string(outputDirectory) + "/" + base;
    OutputFile table(prefix + ".txt");
    OutputFile epochLog(prefix + "_epoch.txt");
    OutputFile weights(prefix + "_weight.txt");
    for (OutputFile* file : {&table, &epochLog, &weights})
        if (!file->open() || !file->write(header)) return 1;

    const std::clock_t start = std::clock();
    FFNNs ensemble(10, layerCount, structure);
    ensemble.batch_size = batch_size;
    ensemble.eta = eta;
    ensemble.typeOfLearning = typeOfLearning;
    ensemble.mu = mu;
    ensemble.rho = rho;
    ensemble.lambda = lambda;
    ensemble.adoptFactor(weightFactor, biasFactor);

    const bool logHeaderWritten =
        epochLog.line("####################") && epochLog.line(texts::epochAxisX) &&
        epochLog.line(texts::epochAxisY) && epochLog.line("#showLines: false false false false false") &&
        epochLog.line("#showMarkers: true true true true true") && epochLog.line("#set logscale y") &&
        epochLog.line("#xrange:0 ", 100 * delta_iterations, ' ', 10 * delta_iterations);
    if (!logHeaderWritten) return 1;

    for (int s = 0; s <= 100; s++) {
        ensemble.iterations = s == 0 ? 0 : delta_iterations;
        ensemble.learnNetworks();
        ensemble.updateLowerToHigher();
        const double* loss = ensemble.lossValue.get();
        const int* rank = ensemble.ranking.get();
        if (!epochLog.line(s * delta_iterations, ' ', loss[rank[0]], ' ', loss[rank[1]], ' ', loss[rank[2]], ' ',
                           loss[rank[3]], ' ', loss[rank[4]]))
            return 1;
        std::cout << "t = " << s * delta_iterations << std::endl;
    }
    if (!epochLog.close()) return 1;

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
    if (!table.close()) return 1;

    const std::clock_t end = std::clock();
    std::cout << texts::computationTime << static_cast<long long>(end - start) << "  Loss=" << tableLoss
              << std::endl;
    std::cout << "finish" << std::endl;

    errno = 0;
    ensemble.dumpNetwork(weights.stream);
    if (!weights.check() || !weights.close()) return 1;

    // The exit status the user types; 0 for a word or for input that ends first.
    int status = 0;
    std::cin >> status;
    return status;
}
