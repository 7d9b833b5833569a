// The kernel levels a test walks, and a scope in which networks and block
// draws set up take one of them (the tests that compare the levels in one
// process: fastpath_test, blockdraws_test).
#pragma once

#include "kernels/Kernels.h"

inline const char* const kernelLevels[] = {"sse2", "avx2", "avx512"};

// Networks and block draws set up in its scope take the kernels of the
// level; taken is false when the build lacks it or the processor cannot run it.
class AtLevel {
public:
    explicit AtLevel(const char* level) : taken(useKernelLevel(level)) {}
    ~AtLevel() { useKernelLevel(kernelLevel()); }
    AtLevel(const AtLevel&) = delete;
    AtLevel& operator=(const AtLevel&) = delete;
    const bool taken;
};
