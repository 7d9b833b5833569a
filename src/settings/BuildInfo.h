// What this program is and how it was built, for --version and the run
// summary's "build" record: the version, the commit and whether the tree had
// uncommitted changes when it was built ("unknown" outside a git checkout),
// the compiler, the flags that decide the arithmetic and the instruction
// set, and the instruction set of the fast path.
#pragma once

#include <ctime>
#include <string>

struct BuildInfo {
    const char* version;   // "1.1.0"
    const char* commit;    // the checkout's HEAD at build time, or "unknown"
    const char* dirty;     // "true", "false" or "unknown"
    const char* compiler;  // as "GNU 12.2.0"
    const char* flags;     // as "-O3 -DNDEBUG -ffp-contract=off -fno-fast-math -march=native"
    const char* isa;       // the fast path's kernel level chosen at start-up: "sse2", "avx2" or "avx512"
};

// This build's record.
BuildInfo buildInfo();
// "ffnn 1.1.0 (commit 0123abc..., avx2)": what --version prints.
std::string versionLine();
// The machine's host name; "unknown" when it has none.
std::string hostName();
// t as ISO 8601 in UTC, "2024-05-01T12:34:56Z".
std::string utcTimestamp(std::time_t t);
