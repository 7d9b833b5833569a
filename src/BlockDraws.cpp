#include "BlockDraws.h"

#include <cmath>
#include <cstring>

namespace {

// The vectors, GCC's generic vector types: 256 bits with AVX2, else 128
// (SSE2; where neither exists the compiler writes scalar code). Everything
// specific to the instruction set is these lines.
#ifdef __AVX2__
constexpr int vectorBytes = 32;
#else
constexpr int vectorBytes = 16;
#endif
typedef std::uint32_t Words __attribute__((vector_size(vectorBytes)));  // engine words
typedef std::uint64_t Pairs __attribute__((vector_size(vectorBytes)));  // pairs of words, first word low
typedef double Doubles __attribute__((vector_size(vectorBytes)));       // draws
constexpr int wordsPerVector = vectorBytes / 4;
constexpr int drawsPerVector = vectorBytes / 8;
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a pair of words is read as one 64-bit lane, first word low");

template <typename V>
V load(const void* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
void store(void* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// std::mt19937's parameters.
constexpr int shift = 397;  // the recurrence's middle term, words ahead
constexpr std::uint32_t upperBit = 0x80000000u, lowerBits = 0x7fffffffu, twistMatrix = 0x9908b0dfu;

// The next word from the words at i, i + 1 and i + 397 of the state; the
// same expression for one word or a vector of them.
template <typename W>
W twist(W current, W following, W ahead) {
    const W y = (current & upperBit) | (following & lowerBits);
    return ahead ^ (y >> 1) ^ ((W{} - (y & 1u)) & twistMatrix);
}

template <typename W>
W temper(W y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

// The state word that temper turns into y.
template <typename W>
W untemper(W y) {
    y ^= y >> 18;
    y ^= (y << 15) & 0xefc60000u;
    W x = y;
    for (int round = 0; round < 4; round++) x = y ^ ((x << 7) & 0x9d2c5680u);
    y = x;
    x = y ^ (y >> 11);
    return y ^ (x >> 11);
}

// generate_canonical's double of a pair of words: (first + second * 2^32)
// / 2^64, the sum rounded once; a 1.0 becomes the largest double below it.
// Each word becomes a double exactly through the bits of 2^52 + word.
Doubles canonical(Pairs w) {
    const Pairs exponent = Pairs{} + 0x4330000000000000u;  // the bits of 2^52
    Doubles first, second;
    const Pairs firstBits = (w & 0xffffffffu) | exponent, secondBits = (w >> 32) | exponent;
    std::memcpy(&first, &firstBits, sizeof first);
    std::memcpy(&second, &secondBits, sizeof second);
    first -= 0x1p52;
    second -= 0x1p52;
    const Doubles r = (first + second * 4294967296.0) * 0x1p-64;
    return r >= 1.0 ? Doubles{} + std::nextafter(1.0, 0.0) : r;
}

double canonical(std::uint32_t first, std::uint32_t second) {
    const double r = (static_cast<double>(first) + static_cast<double>(second) * 4294967296.0) * 0x1p-64;
    return r >= 1.0 ? std::nextafter(1.0, 0.0) : r;
}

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
    resumable = false;
    std::mt19937 copy(mt);
    for (int i = 0; i < stateWords; i++) output[i] = static_cast<std::uint32_t>(copy());
    for (int i = 0; i < stateWords; i += wordsPerVector) store(state + i, untemper(load<Words>(output + i)));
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

// The state updated in place, as the engine does it: words below 624 - 397
// take the word 397 ahead from the old state, the later ones from the new.
void BlockDraws::nextBlock() {
    constexpr int V = wordsPerVector, n = stateWords, early = n - shift;
    std::memcpy(previous, state, sizeof state);
    int i = 0;
    for (; i + V <= early; i += V)
        store(state + i, twist(load<Words>(state + i), load<Words>(state + i + 1), load<Words>(state + i + shift)));
    for (; i < early; i++) state[i] = twist(state[i], state[i + 1], state[i + shift]);
    for (; i + V <= n - 1; i += V)
        store(state + i, twist(load<Words>(state + i), load<Words>(state + i + 1), load<Words>(state + i - early)));
    for (; i < n - 1; i++) state[i] = twist(state[i], state[i + 1], state[i - early]);
    state[n - 1] = twist(state[n - 1], state[0], state[n - 1 - early]);
    static_assert(stateWords % wordsPerVector == 0, "the tempering takes whole vectors");
    for (i = 0; i < n; i += V) store(output + i, temper(load<Words>(state + i)));
    next = 0;
}

void BlockDraws::fromWords(const std::uint32_t* words, double* u, int n, double a, double b) {
    const double width = b - a;
    int s = 0;
    for (; s + drawsPerVector <= n; s += drawsPerVector)
        store(u + s, canonical(load<Pairs>(words + 2 * s)) * width + a);
    for (; s < n; s++) u[s] = canonical(words[2 * s], words[2 * s + 1]) * width + a;
}

// Blocks have an even number of words and next starts even, so a draw's
// two words always lie in one block.
void BlockDraws::uniforms(double* u, int n, double a, double b) {
    int s = 0;
    while (s < n) {
        if (next == stateWords) nextBlock();
        const int inBlock = (stateWords - next) / 2;
        const int m = n - s < inBlock ? n - s : inBlock;
        fromWords(output + next, u + s, m, a, b);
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
