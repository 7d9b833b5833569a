#include "BlockDraws.h"

#include <cstring>

namespace {

// std::mt19937's parameters, for the way back to the previous block (the
// vector work is the kernels', DrawKernels.cpp).
constexpr int shift = 397;  // the recurrence's middle term, words ahead
constexpr std::uint32_t upperBit = 0x80000000u, lowerBits = 0x7fffffffu, twistMatrix = 0x9908b0dfu;

// A seed sequence that hands the engine 624 given words as its state.
struct StateWords {
    using result_type = std::uint32_t;
    const std::uint32_t* words;
    template <typename It>
    void generate(It begin, It end) const {
        for (const std::uint32_t* w = words; begin != end; ++begin, ++w) *begin = *w;
    }
    static constexpr std::size_t size() { return BlockDraws::stateWords; }
};

}  // namespace

// Each word of block is the previous word i, the low bits of word i + 1 and
// word i + 397 (of previous or, from i = 227, of block) in twist: the top
// bit of the xor with word i + 397 says whether the matrix was added, the
// rest gives the top bit of word i and the low bits of word i + 1. Going
// down from i = 623, every word i + 397 needed is known.
void BlockDraws::previousBlock(const std::uint32_t* block, std::uint32_t* previous) {
    constexpr int n = stateWords, early = n - shift;
    for (int i = 0; i < n; i++) previous[i] = 0;
    for (int i = n - 1; i >= 0; i--) {
        std::uint32_t t = block[i] ^ (i >= early ? block[i - early] : previous[i + shift]);
        const std::uint32_t odd = t >> 31;
        if (odd) t ^= twistMatrix;
        const std::uint32_t y = (t << 1) | odd;
        previous[i] |= y & upperBit;
        if (i + 1 < n) previous[i + 1] |= y & lowerBits;
    }
}

void BlockDraws::start(const std::mt19937& mt) {
    taken = 0;
    if (resumable && mt == finishedAt) return;
    kernelSet = &kernels();
    resumable = false;
    std::mt19937 copy(mt);
    for (int i = 0; i < stateWords; i++) output[i] = static_cast<std::uint32_t>(copy());
    kernelSet->untemperBlock(output, state);
    next = 0;
    // The engine's blocks are these if the engine set to the block before,
    // at its end, is the engine itself: both must take one draw to compare,
    // as the unread low bits of word 0 differ until the update.
    previousBlock(state, previous);
    std::mt19937 atEnd;
    StateWords words{previous};
    atEnd.seed(words);
    atEnd.discard(1);
    std::mt19937 engine(mt);
    engine.discard(1);
    engineBlocks = atEnd == engine;
}

// The state updated in place as the engine does it, and tempered.
void BlockDraws::nextBlock() {
    std::memcpy(previous, state, sizeof state);
    kernelSet->nextBlock(state, output);
    next = 0;
}

void BlockDraws::fromWords(const std::uint32_t* words, double* u, int n, double a, double b) {
    kernels().fromWords(words, u, n, a, b);
}

// Blocks have an even number of words and next starts even, so a draw's
// two words always lie in one block.
void BlockDraws::uniforms(double* u, int n, double a, double b) {
    int s = 0;
    while (s < n) {
        if (next == stateWords) nextBlock();
        const int inBlock = (stateWords - next) / 2;
        const int m = n - s < inBlock ? n - s : inBlock;
        kernelSet->fromWords(output + next, u + s, m, a, b);
        next += 2 * m;
        taken += 2 * static_cast<unsigned long long>(m);
        s += m;
    }
}

void BlockDraws::finish(std::mt19937& mt) {
    if (taken == 0) return;
    if (engineBlocks) {
        StateWords words{previous};
        mt.seed(words);
        mt.discard(static_cast<unsigned long long>(next));
        finishedAt = mt;
        resumable = true;
    } else {
        mt.discard(taken);
    }
    taken = 0;
}
