// The draws of a std::mt19937 through std::uniform_real_distribution<double>,
// made a block at a time in SIMD code (the kernels of the level chosen at
// start-up, DrawKernels.cpp, taken by start()): the Mersenne Twister's state update
// over its 624 words and the tempering run over vectors of words, and the
// doubles are formed from pairs of words as this standard library forms
// them (generate_canonical: (first + second * 2^32) / 2^64, a result that
// rounds to 1.0 replaced by the largest double below 1.0). The numbers are
// those of the engine itself, in the same order; tests/blockdraws_test.cpp
// checks them against the engine and the distribution.
//
// The engine stays the authority: start() reads its coming words from a
// copy, finish() brings the engine past the words taken, so it ends in
// exactly the state that as many calls of dist(mt) would leave. When the
// engine stood at the end of one of its blocks at start() (as it does after
// seed()), the blocks here are its blocks, and finish() sets the engine to
// the block before the current one through seed(seed sequence), then
// discards the words of the current block taken: one state update. Else it
// discards every word taken, one state update per 624 words. A start()
// with the engine as the last such finish() left it simply carries on.
#pragma once

#include <cstdint>
#include <random>

#include "kernels/Kernels.h"

class BlockDraws {
public:
    static constexpr int stateWords = 624;  // words of the engine's state and of one block

    // Continues mt's sequence from its current state; mt is only read.
    void start(const std::mt19937& mt);
    // u[s] for s < n: the next n values of dist(mt), dist over [a, b).
    void uniforms(double* u, int n, double a, double b);
    // Brings mt, unchanged since start(), past every word taken since.
    void finish(std::mt19937& mt);
    // True when start() found the engine at the end of one of its blocks.
    bool onEngineBlocks() const { return engineBlocks; }
    // u[s] for s < n: the value of dist over [a, b) made from the engine
    // words words[2s] and words[2s + 1], drawn in that order.
    static void fromWords(const std::uint32_t* words, double* u, int n, double a, double b);

private:
    void nextBlock();  // previous = state, state = the next 624 words, output = them tempered

    alignas(32) std::uint32_t state[stateWords];   // untempered words of the current block
    alignas(32) std::uint32_t output[stateWords];  // the same words tempered: the engine's outputs
    alignas(32) std::uint32_t previous[stateWords];  // the block before state (low bits of word 0 aside)
    int next = stateWords;           // index of the next output word
    unsigned long long taken = 0;    // output words taken since start()
    bool engineBlocks = false;       // the blocks are the engine's own (see above)
    bool resumable = false;          // finishedAt is the engine as finish() left it, on these blocks
    std::mt19937 finishedAt;
    const Kernels* kernelSet = &kernels();  // the vector work, as start() found it
};
