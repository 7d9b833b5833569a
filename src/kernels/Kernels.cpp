// The choice of the kernel level, once at start-up: the widest level this
// build has (FFNN_KERNELS_<LEVEL> say which, from the cache option
// FFNN_ISA) that the processor supports, or the one FFNN_FORCE_ISA names.
// Compiled for the baseline, like everything but the kernels.
#include "kernels/Kernels.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef FFNN_KERNELS_SSE2
namespace kernels_sse2 { extern const Kernels table; }
#endif
#ifdef FFNN_KERNELS_AVX2
namespace kernels_avx2 { extern const Kernels table; }
#endif
#ifdef FFNN_KERNELS_AVX512
namespace kernels_avx512 { extern const Kernels table; }
#endif
#ifdef FFNN_KERNELS_NATIVE
namespace kernels_native { extern const Kernels table; }
#endif

namespace {

// The levels built, widest first.
const Kernels* const built[] = {
#ifdef FFNN_KERNELS_NATIVE
    &kernels_native::table,
#endif
#ifdef FFNN_KERNELS_AVX512
    &kernels_avx512::table,
#endif
#ifdef FFNN_KERNELS_AVX2
    &kernels_avx2::table,
#endif
#ifdef FFNN_KERNELS_SSE2
    &kernels_sse2::table,
#endif
};

// Whether the processor runs code compiled for the level. The avx2 and
// avx512 kernels are compiled for x86-64-v3 and x86-64-v4; GCC asks for
// those levels whole, clang (before it knew their names) for their vector
// features and the BMI that v3 adds.
bool supports(const Kernels& k) {
#ifdef FFNN_KERNELS_NATIVE
    if (&k == &kernels_native::table) return true;  // built for this machine
#endif
    __builtin_cpu_init();
    const std::string level = k.level;
#if defined(__clang__)
    const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
                    __builtin_cpu_supports("bmi2");
    const bool v4 = v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
                    __builtin_cpu_supports("avx512vl");
#else
    const bool v3 = __builtin_cpu_supports("x86-64-v3");
    const bool v4 = __builtin_cpu_supports("x86-64-v4");
#endif
    if (level == "avx512") return v4;
    if (level == "avx2") return v3;
    return level == "sse2";
}

std::string builtNames() {
    std::string names;
    for (const Kernels* k : built) names += std::string(names.empty() ? "" : ", ") + k->level;
    return names;
}

const Kernels* find(const char* level) {
    for (const Kernels* k : built)
        if (std::strcmp(k->level, level) == 0) return k;
    return nullptr;
}

// FFNN_FORCE_ISA names a level to take in place of the widest; a level
// the build lacks or the processor cannot run ends the program here.
const Kernels* chooseAtStartUp() {
    if (const char* forced = std::getenv("FFNN_FORCE_ISA"); forced && *forced) {
        const Kernels* k = find(forced);
        if (!k) {
            std::fprintf(stderr, "FFNN_FORCE_ISA=%s: this build has no such kernel level (it has %s)\n", forced,
                         builtNames().c_str());
            std::exit(2);
        }
        if (!supports(*k)) {
            std::fprintf(stderr, "FFNN_FORCE_ISA=%s: this processor lacks that level\n", forced);
            std::exit(2);
        }
        return k;
    }
    for (const Kernels* k : built)
        if (supports(*k)) return k;
    std::fprintf(stderr, "this build's kernels (%s) need a processor this one is not\n", builtNames().c_str());
    std::exit(2);
}

const Kernels& startUp() {
    static const Kernels* const chosen = chooseAtStartUp();
    return *chosen;
}

std::atomic<const Kernels*> replaced{nullptr};

}  // namespace

const Kernels& kernels() {
    const Kernels* k = replaced.load(std::memory_order_acquire);
    return k ? *k : startUp();
}

const char* kernelLevel() { return startUp().level; }

bool useKernelLevel(const char* level) {
    const Kernels* k = find(level);
    if (!k || !supports(*k)) return false;
    startUp();
    replaced.store(k, std::memory_order_release);
    return true;
}
