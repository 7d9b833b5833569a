// The vectors of the kernels compiled per instruction-set level
// (FastKernels.cpp, DrawKernels.cpp): GCC's generic vector types, as wide
// as the widest vector the file is compiled for. Everything specific to
// the instruction set is this header; the kernels are written once over
// these types, and every lane computes exactly what a scalar would.
//
//   level    compiled with            doubles a vector   engine words a vector
//   sse2     the x86-64 baseline      2                  4
//   avx2     -march=x86-64-v3         4                  8
//   avx512   -march=x86-64-v4         8                  16
//
// Everything here has internal linkage: a kernel file compiled three times
// shares no inline function with the others or with the baseline code, so
// the linker can never hand code of one level to another.
#pragma once

#include <cstdint>
#include <cstring>

#include <immintrin.h>

namespace {

#if defined(__AVX512F__)
constexpr int vectorBytes = 64;
constexpr const char* levelName = "avx512";
#elif defined(__AVX2__)
constexpr int vectorBytes = 32;
constexpr const char* levelName = "avx2";
#elif defined(__AVX__)
constexpr int vectorBytes = 32;
constexpr const char* levelName = "avx";
#else
constexpr int vectorBytes = 16;
constexpr const char* levelName = "sse2";
#endif

// Doubles, W of them; Lanes is the widest.
template <int W>
struct DoublesOf {
    typedef double type __attribute__((vector_size(W * sizeof(double))));
};
constexpr int lanes = vectorBytes / static_cast<int>(sizeof(double));
// Vector registers the level has: 32 with AVX-512, else 16.
#if defined(__AVX512F__)
constexpr int vectorRegisters = 32;
#else
constexpr int vectorRegisters = 16;
#endif
typedef DoublesOf<lanes>::type Lanes;

// The block draws' vectors: engine words, pairs of them (first word low),
// and the doubles made of the pairs. The words take 256-bit vectors only
// with AVX2 (AVX alone has no integer operations that wide).
#if defined(__AVX__) && !defined(__AVX2__)
constexpr int wordBytes = 16;
#else
constexpr int wordBytes = vectorBytes;
#endif
typedef std::uint32_t Words __attribute__((vector_size(wordBytes)));
typedef std::uint64_t Pairs __attribute__((vector_size(wordBytes)));
typedef double Doubles __attribute__((vector_size(wordBytes)));
constexpr int wordsPerVector = wordBytes / 4;

// a < b ? a : b in every lane: the min instruction, whose result is its
// second operand unless the first is less.
inline Doubles lesser(Doubles a, Doubles b) {
#if defined(__AVX512F__)
    return _mm512_maskz_min_pd(static_cast<__mmask8>(0xff), a, b);
#elif defined(__AVX2__)
    return _mm256_min_pd(a, b);
#else
    return _mm_min_pd(a, b);
#endif
}
constexpr int drawsPerVector = wordBytes / 8;

template <typename V>
inline V load(const void* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
inline void store(void* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// x > 0 ? x : 0.0 in every lane (NaN and -0.0 give +0.0): the max
// instruction, whose result is its second operand unless the first is
// greater. The compiler makes the expression itself a comparison and a
// selection, two operations where this is one.
inline Lanes positivePart(Lanes x) {
#if defined(__AVX512F__)
    return _mm512_maskz_max_pd(static_cast<__mmask8>(0xff), x, Lanes{});
#elif defined(__AVX__)
    return _mm256_max_pd(x, Lanes{});
#else
    return _mm_max_pd(x, Lanes{});
#endif
}

// p[0], p[1], p[0], p[1], ... : the pair repeated across the lanes.
inline Lanes repeatedPair(const double* p) {
#if defined(__AVX512F__)
    return _mm512_maskz_broadcast_f64x2(static_cast<__mmask8>(0xff), _mm_loadu_pd(p));
#elif defined(__AVX__)
    return _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(p));
#else
    return _mm_loadu_pd(p);
#endif
}

// The two lanes of every pair swapped: lane 2i takes lane 2i + 1 and the
// other way round.
inline Lanes swappedPairs(Lanes v) {
#if defined(__AVX512F__)
    return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
#elif defined(__AVX__)
    return __builtin_shufflevector(v, v, 1, 0, 3, 2);
#else
    return __builtin_shufflevector(v, v, 1, 0);
#endif
}

inline Lanes loadLanes(const double* p) { return load<Lanes>(p); }
inline void storeLanes(double* p, Lanes v) { store(p, v); }

// The first count < drawsPerVector pairs of words at p, and the first
// count doubles of v stored at p, touching nothing past them (masked loads
// and stores; two lanes take one pair or double alone, without these).
constexpr bool partialVectors = drawsPerVector > 2;
inline Pairs loadPairs(const std::uint32_t* p, int count) {
#if defined(__AVX512F__)
    return reinterpret_cast<Pairs>(_mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << count) - 1), p));
#elif defined(__AVX2__)
    const __m256i on = _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3));
    return reinterpret_cast<Pairs>(_mm256_maskload_epi64(reinterpret_cast<const long long*>(p), on));
#else
    (void)count;
    return load<Pairs>(p);
#endif
}
inline void storeDoubles(double* p, Doubles v, int count) {
#if defined(__AVX512F__)
    _mm512_mask_storeu_pd(p, static_cast<__mmask8>((1u << count) - 1), v);
#elif defined(__AVX2__)
    const __m256i on = _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3));
    _mm256_maskstore_pd(p, on, v);
#else
    (void)count;
    store(p, v);
#endif
}

}  // namespace
