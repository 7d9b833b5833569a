#include "settings/BuildInfo.h"

#include <unistd.h>

#include <climits>

#include "BuildRecord.h"
#include "kernels/Kernels.h"

// The version, the compiler and the flags come from the build as
// definitions of this file (CMakeLists.txt, ffnn_add_core); the commit from
// BuildRecord.h, rewritten by every build.
BuildInfo buildInfo() { return {FFNN_BUILD_VERSION, FFNN_BUILD_COMMIT, FFNN_BUILD_DIRTY, FFNN_BUILD_COMPILER, FFNN_BUILD_FLAGS, kernelLevel()}; }

std::string versionLine() {
    const BuildInfo b = buildInfo();
    std::string dirty = std::string(b.dirty) == "true" ? ", with uncommitted changes" : "";
    return std::string("ffnn ") + b.version + " (commit " + std::string(b.commit).substr(0, 12) + dirty + ", " + b.isa + ")";
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
    return name;
}

std::string utcTimestamp(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}
