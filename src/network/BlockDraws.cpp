#include "network/BlockDraws.h"

#include <cstring>

namespace {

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

void BlockDraws::start(const std::mt19937& mt) {
    taken = 0;
    if (resumable && mt == finishedAt) return;
    kernelSet = &kernels();
    resumable = false;
    std::mt19937 copy(mt);
    output[0] = static_cast<std::uint32_t>(copy());
    // The engine after one draw, to compare below (a copy costs less than
    // the state update that a second draw from mt's copy would make).
    const std::mt19937 afterOne(copy);
    for (int i = 1; i < stateWords; i++) output[i] = static_cast<std::uint32_t>(copy());
    kernelSet->untemperBlock(output, state);
    next = 0;
    // The engine's blocks are these if the engine set to the block before,
    // at its end, is the engine itself: both must take one draw to compare,
    // as the unread low bits of word 0 differ until the update.
    kernelSet->previousBlock(state, previous);
    std::mt19937 atEnd;
    StateWords words{previous};
    atEnd.seed(words);
    atEnd.discard(1);
    engineBlocks = atEnd == afterOne;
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
