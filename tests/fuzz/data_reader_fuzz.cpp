// libFuzzer harness of the data reader (--target data:FILE).
//
// Each input is the text of a data file. The harness aborts unless
//   - a refusal says where: a message, and a line and column inside the text
//     (line 0 only for a fault of the whole file: too few points); and
//   - the points of a text that is taken number from 2 to 1,000,000, every
//     value finite, and written back one "x y" a line with 17 significant
//     digits they read back to the same points, bit for bit; split with a
//     held-out share, the training and held-out points are all of them.
//
//   data_reader_fuzz -max_total_time=60 CORPUS_DIR   (see docs/development.md)
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "problems/DataTarget.h"
#include "settings/Settings.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "data_reader_fuzz: %s\n", what);
        std::abort();
    }
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    problems::DataError error;
    const auto points = problems::parseDataPoints(text, parseDecimal, error);
    if (!points) {
        check(!error.message.empty(), "a refusal without a message");
        std::size_t lines = 1;
        for (const char c : text) lines += c == '\n';
        check(error.line >= 0 && static_cast<std::size_t>(error.line) <= lines, "a refusal's line is not in the text");
        check(error.line == 0 ? error.column == 0 : error.column >= 1, "a refusal's column is not on its line");
        if (error.line > 0 && error.column > 1) {
            // The column counts characters: the line holds at least column - 1 of them.
            std::size_t start = 0;
            for (int l = 1; l < error.line; l++) start = text.find('\n', start) + 1;
            const std::size_t end = std::min(text.find('\n', start), text.size());
            check(end - start + 1 >= static_cast<std::size_t>(error.column), "a refusal's column is past its line");
        }
        return 0;
    }
    const std::size_t n = points->x.size();
    check(n >= problems::minPoints && n <= problems::maxPoints && points->y.size() == n, "a count out of bounds");
    std::string written;
    char buffer[64];
    for (std::size_t i = 0; i < n; i++) {
        check(std::isfinite(points->x[i]) && std::isfinite(points->y[i]), "a value that is not finite");
        std::snprintf(buffer, sizeof buffer, "%.17g %.17g\n", points->x[i], points->y[i]);
        written += buffer;
    }
    problems::DataError again;
    const auto reread = problems::parseDataPoints(written, parseDecimal, again);
    check(reread.has_value() && reread->x.size() == n, "the points written back are refused");
    for (std::size_t i = 0; i < n; i++)
        check(sameBits(reread->x[i], points->x[i]) && sameBits(reread->y[i], points->y[i]),
              "the points written back read back otherwise");
    const std::size_t held = problems::holdoutCount(n, 0.375);
    if (held > 0 && held < n) {
        const problems::DataTarget split(*points, 0.375, size);
        check(split.holdoutX.size() == held && split.trainX.size() == n - held, "the split lost a point");
        split.interpolate(split.lowestX());
        split.interpolate(0.5 * split.lowestX() + 0.5 * split.highestX());
    }
    return 0;
}
