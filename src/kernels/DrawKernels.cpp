// The vector parts of the block draws (BlockDraws.cpp): the Mersenne
// Twister's state update, its tempering and untempering over vectors of
// engine words, and the doubles formed from pairs of words. Compiled once
// per instruction-set level in the namespace FFNN_KERNEL_NAMESPACE, the
// width from Lanes.h; tests/blockdraws_test.cpp checks every level the
// build has against std::mt19937 and std::uniform_real_distribution.
#include "kernels/Kernels.h"
#include "kernels/Lanes.h"

namespace FFNN_KERNEL_NAMESPACE {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a pair of words is read as one 64-bit lane, first word low");

// std::mt19937's parameters.
constexpr int stateWords = 624;
constexpr int shift = 397;  // the recurrence's middle term, words ahead
constexpr std::uint32_t upperBit = 0x80000000u, lowerBits = 0x7fffffffu, twistMatrix = 0x9908b0dfu;
static_assert(stateWords % wordsPerVector == 0, "the tempering takes whole vectors");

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

// The largest double below 1.0.
constexpr double belowOne = 0x1.fffffffffffffp-1;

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
    // r is at most 1.0, so the lesser of r and belowOne is r >= 1.0 ?
    // belowOne : r.
    const Doubles r = (first + second * 4294967296.0) * 0x1p-64;
    return lesser(r, Doubles{} + belowOne);
}

double canonical(std::uint32_t first, std::uint32_t second) {
    const double r = (static_cast<double>(first) + static_cast<double>(second) * 4294967296.0) * 0x1p-64;
    return r >= 1.0 ? belowOne : r;
}

}  // namespace

void untemperBlock(const std::uint32_t* output, std::uint32_t* state) {
    for (int i = 0; i < stateWords; i += wordsPerVector) store(state + i, untemper(load<Words>(output + i)));
}

// The state updated in place, as the engine does it: words below 624 - 397
// take the word 397 ahead from the old state, the later ones from the new;
// then output = the new state tempered.
void nextBlock(std::uint32_t* state, std::uint32_t* output) {
    constexpr int V = wordsPerVector, n = stateWords, early = n - shift;
    int i = 0;
    for (; i + V <= early; i += V)
        store(state + i, twist(load<Words>(state + i), load<Words>(state + i + 1), load<Words>(state + i + shift)));
    for (; i < early; i++) state[i] = twist(state[i], state[i + 1], state[i + shift]);
    for (; i + V <= n - 1; i += V)
        store(state + i, twist(load<Words>(state + i), load<Words>(state + i + 1), load<Words>(state + i - early)));
    for (; i < n - 1; i++) state[i] = twist(state[i], state[i + 1], state[i - early]);
    state[n - 1] = twist(state[n - 1], state[0], state[n - 1 - early]);
    for (i = 0; i < n; i += V) store(output + i, temper(load<Words>(state + i)));
}

// The word y that twist took apart: its top bit, and the low bits of the
// word after it, from t = new word ^ the word 397 ahead (the top bit of t
// says whether the matrix was added; the same expression for one word or a
// vector of them).
template <typename W>
W untwist(W t) {
    const W odd = t >> 31;
    t ^= (W{} - odd) & twistMatrix;
    return (t << 1) | odd;
}

// previous[j] for From <= j < To from the untwisted words y (From >= 1).
template <int From, int To>
void join(const std::uint32_t* y, std::uint32_t* previous) {
    constexpr int V = wordsPerVector, vectorsEnd = From + (To - From) / V * V;
    for (int j = From; j < vectorsEnd; j += V)
        store(previous + j, (load<Words>(y + j) & upperBit) | (load<Words>(y + j - 1) & lowerBits));
    for (int j = vectorsEnd; j < To; j++) previous[j] = (y[j] & upperBit) | (y[j - 1] & lowerBits);
}

// The block whose state update gives block (up to the low 31 bits of word
// 0, which the update does not read). Each word i of block is twist of the
// previous words i and i + 1 and word i + 397 (of previous or, from i =
// 227, of block): the top bit of the xor with word i + 397 says whether the
// matrix was added, the rest gives the top bit of word i and the low bits
// of word i + 1. So first the words from 227 on, whose partners are in
// block itself, then the earlier ones, whose partners are the later words
// of previous, all known by then.
void previousBlock(const std::uint32_t* block, std::uint32_t* previous) {
    constexpr int V = wordsPerVector, n = stateWords, early = n - shift;
    alignas(64) std::uint32_t y[stateWords];
    int i = early;
    for (; i + V <= n; i += V) store(y + i, untwist(load<Words>(block + i) ^ load<Words>(block + i - early)));
    for (; i < n; i++) y[i] = untwist(block[i] ^ block[i - early]);
    join<early + 1, n>(y, previous);
    for (i = 0; i + V <= early; i += V)
        store(y + i, untwist(load<Words>(block + i) ^ load<Words>(previous + i + shift)));
    for (; i < early; i++) y[i] = untwist(block[i] ^ previous[i + shift]);
    join<1, early + 1>(y, previous);
    previous[0] = y[0] & upperBit;
}

void fromWords(const std::uint32_t* words, double* u, int n, double a, double b) {
    const double width = b - a;
    int s = 0;
    for (; s + drawsPerVector <= n; s += drawsPerVector)
        store(u + s, canonical(load<Pairs>(words + 2 * s)) * width + a);
    // The rest in one vector of masked lanes where there are more than two.
    if (partialVectors && s < n) {
        storeDoubles(u + s, canonical(loadPairs(words + 2 * s, n - s)) * width + a, n - s);
        return;
    }
    for (; s < n; s++) u[s] = canonical(words[2 * s], words[2 * s + 1]) * width + a;
}

}  // namespace FFNN_KERNEL_NAMESPACE
