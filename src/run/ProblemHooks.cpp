// The problem hooks of the network: what a problem must provide (declared
// in network/FFNN.h) and the run defines, from the experiment's settings:
// the target f, the samples of defineInput/defineInputs, the mean loss
// getMeanLossValue, the teacher-signal transforms and the training seed.
// The network calls them; it includes nothing of the run.
#include <omp.h>

#include <cstdint>
#include <ctime>

#include "kernels/Kernels.h"
#include "network/FFNN.h"
#include "problems/Targets.h"
#include "run/Experiment.h"

double f(double x) { return targetKind == problems::Kind::builtin ? targetValue(targetFunction, x) : targetProblem->value(x); }

// A formula takes its one-value evaluator here, its chunk evaluator in
// defineInputs; a data target its plain draw here, the kernels' in
// defineInputs: each two give the same bits.
void FFNN::defineInput() {
    if (targetKind == problems::Kind::builtin) return defineInputs(input.get(), teacher.get(), 1);
    double* x = input.get();
    drawUniforms(x, 1);
    if (targetKind == problems::Kind::data) return targetData->samples(x, x, teacher.get(), 1);
    x[0] = x[0] * (x_max - x_min) + x_min;
    teacher[0] = targetProblem->value(x[0], targetWorkspaceFor(targetProblem->formula.get()));
}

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
    const Kernels& k = kernelSet != nullptr ? *kernelSet : kernels();
    if (targetKind == problems::Kind::data)
        return k.pointSamples(x, x, t, n, targetData->trainX.data(), targetData->trainY.data(),
                              targetData->trainX.size());
    if (targetKind == problems::Kind::formula) {
        k.inputSamples(x, n, low, width);
        return targetProblem->formulaValues(x, t, n, targetWorkspaceFor(targetProblem->formula.get()));
    }
    switch (targetFunction) {
        // In the kernels' vectors: the sine is the one target whose
        // arithmetic weighs against the network's, and the parabola is the
        // built-in experiment's.
        case Target::parabola:
            return k.parabolaSamples(x, t, n, low, width);
        case Target::sine:
            return k.sineSamples(x, t, n, low, width);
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
