// The fast path's vector kernels, compiled once per instruction-set level
// (sse2, avx2, avx512; FastKernels.cpp and DrawKernels.cpp, each level in a
// namespace of its own), and the choice among them, made once at start-up
// (Kernels.cpp): the widest level built that the processor supports, or
// the one the environment variable FFNN_FORCE_ISA names. Results do not
// depend on the level; only their speed does.
//
// Everything else is compiled for the baseline, and nothing here but plain
// data and function pointers crosses between the two.
#pragma once

#include <cstddef>
#include <cstdint>

// What the chunk passes read and write of one network: its chunk buffers
// and parameter blocks as FFNN.h describes them.
struct ChunkBuffers {
    int layerNum;
    const int* structure;
    int chunkSize;
    double** U;     // chunkU
    double** Z;     // chunkZ
    double** G;     // chunkG
    double** D;     // chunkD
    double** ZT;    // chunkZT
    double* T;      // chunkT
    double** W;     // fastW
    double** B;     // fastB
    double** sumW;
    double** sumB;
};

struct Kernels {
    const char* level;  // "sse2", "avx2" or "avx512"
    int lanes;          // doubles in one vector
    int chunkSize;      // samples per chunk, whole tiles of four vectors
    // Chunk passes (FastKernels.cpp); n samples, n <= chunkSize.
    void (*feedForward)(const ChunkBuffers& c, int n);
    void (*feedForwardOneHidden)(const ChunkBuffers& c, int n);
    void (*backPropagate)(const ChunkBuffers& c, int n, double factor);
    void (*hiddenDeltas)(const ChunkBuffers& c, int n);
    // Block draws (DrawKernels.cpp), over the engine's 624 words.
    void (*untemperBlock)(const std::uint32_t* output, std::uint32_t* state);
    void (*nextBlock)(std::uint32_t* state, std::uint32_t* output);
    void (*previousBlock)(const std::uint32_t* block, std::uint32_t* previous);
    void (*fromWords)(const std::uint32_t* words, double* u, int n, double a, double b);
    // The sine target's samples (FastKernels.cpp), for the experiment's
    // defineInputs: x[s] = x[s] * width + low, then t[s] = targets::sine(x[s]),
    // for s < n; the same bits at every level.
    void (*sineSamples)(double* x, double* t, int n, double low, double width);
    // The same for the parabola (targets::parabola).
    void (*parabolaSamples)(double* x, double* t, int n, double low, double width);
    // The inputs alone, for a target the kernels do not know (a formula):
    // x[s] = x[s] * width + low for s < n.
    void (*inputSamples)(double* x, int n, double low, double width);
    // A data target's samples: for s < n the point i = min(floor(u[s] *
    // count), count - 1) of the arrays px and py, x[s] = px[i], t[s] = py[i]
    // (u may be x; count >= 1). The same index as the plain path's.
    void (*pointSamples)(const double* u, double* x, double* t, int n, const double* px, const double* py,
                         std::size_t count);
};

// The kernels a network takes when it is set up: the level chosen at
// start-up, unless useKernelLevel has named another since.
const Kernels& kernels();
// The name of the level chosen at start-up ("sse2", "avx2", "avx512").
const char* kernelLevel();
// Networks set up from now on take the named level; false (and nothing
// changes) when the build lacks it or the processor does not support it.
// For tests that compare the levels in one process.
bool useKernelLevel(const char* level);

#ifdef FFNN_KERNEL_NAMESPACE
// The definitions inside one level's files.
namespace FFNN_KERNEL_NAMESPACE {
void feedForward(const ChunkBuffers& c, int n);
void feedForwardOneHidden(const ChunkBuffers& c, int n);
void backPropagate(const ChunkBuffers& c, int n, double factor);
void hiddenDeltas(const ChunkBuffers& c, int n);
void untemperBlock(const std::uint32_t* output, std::uint32_t* state);
void nextBlock(std::uint32_t* state, std::uint32_t* output);
void previousBlock(const std::uint32_t* block, std::uint32_t* previous);
void fromWords(const std::uint32_t* words, double* u, int n, double a, double b);
void sineSamples(double* x, double* t, int n, double low, double width);
void parabolaSamples(double* x, double* t, int n, double low, double width);
void inputSamples(double* x, int n, double low, double width);
void pointSamples(const double* u, double* x, double* t, int n, const double* px, const double* py, std::size_t count);
extern const Kernels table;
}  // namespace FFNN_KERNEL_NAMESPACE
#endif
