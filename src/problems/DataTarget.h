// A target given as data: the points of a text file (--target data:FILE),
// learnt by drawing a training point for every sample, with a seeded share
// of the points held out of training (--holdout) to measure how the best
// network generalises.
//
// The file: UTF-8 text, one point a line, "x y" with blanks (spaces or tabs)
// or one comma between them (blanks may stand around the comma); blanks
// before and after; '#' starts a comment to the end of the line; blank and
// comment-only lines are skipped; "\r\n" endings are taken. Each value is in
// the program's number grammar (the parser is the caller's, as for the
// weight dump) and finite. From minPoints to maxPoints points; a regular
// file of at most maxFileBytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace problems {

// The program's number grammar: the value of a whole text, nothing when refused.
using NumberParser = std::optional<double> (*)(const std::string& text);

constexpr std::size_t minPoints = 2;
constexpr std::size_t maxPoints = 1000000;
constexpr std::uint64_t maxFileBytes = 64ull * 1024 * 1024;

// What is wrong with a data file, and where (1-based; the column counts
// characters, 0 when the fault is the whole file's).
struct DataError {
    std::string message;
    int line = 0;
    int column = 0;
};

struct DataPoints {
    std::vector<double> x, y;  // in file order
};

// The points of a file's text; nothing and error when it is refused.
std::optional<DataPoints> parseDataPoints(const std::string& text, NumberParser parse, DataError& error);

// The whole text of the data file at path, read through one descriptor
// (a link is followed, as for every file the program reads): refused when
// it cannot be opened, is not a regular file or is larger than
// maxFileBytes. Returns what is wrong, or "".
std::string readDataFile(const std::string& path, std::string& text);

// "FILE:LINE:COL: message" (":LINE:COL" left out when line is 0).
std::string dataErrorText(const std::string& path, const DataError& error);

// The held-out count of n points for a fraction in [0, 1): floor(fraction * n).
std::size_t holdoutCount(std::size_t n, double fraction);

// The points split into training and held-out ones, and the points sorted
// by x for the function table's interpolation.
class DataTarget {
public:
    // Splits points: a Fisher-Yates shuffle of the indices 0 .. n-1, from the
    // last down, index i swapped with j = floor(z * (i + 1) / 2^64), z the
    // next word of a splitmix64 stream started at splitSeed; the first
    // holdoutCount(n, fraction) indices of the shuffled order are held out.
    // Both sets keep file order. fraction must leave a point of each kind
    // (holdoutCount > 0 when fraction > 0, and below n).
    DataTarget(const DataPoints& points, double fraction, std::uint64_t splitSeed);

    // Sample s for s < n from u[s] in [0, 1): training point
    // i = min(floor(u[s] * count), count - 1); x[s] and t[s] its x and y.
    // u and x may be the same array.
    void samples(const double* u, double* x, double* t, int n) const {
        const double count = static_cast<double>(trainX.size());
        const std::size_t last = trainX.size() - 1;
        const double* px = trainX.data();
        const double* py = trainY.data();
        for (int s = 0; s < n; s++) {
            std::size_t i = static_cast<std::size_t>(u[s] * count);
            i = i < last ? i : last;
            x[s] = px[i];
            t[s] = py[i];
        }
    }

    // The points linearly interpolated at x: held-out ones included, sorted
    // by x (ties in file order). Below the first x the first y, from the last
    // x on the last y; at a point's x exactly the y of the last point with
    // that x; between two xs, y0 + (y1 - y0) * ((x - x0) / (x1 - x0)).
    double interpolate(double x) const;

    double lowestX() const { return sortedX.front(); }
    double highestX() const { return sortedX.back(); }
    std::size_t pointCount() const { return sortedX.size(); }
    // The bytes the points take while a run holds them: the training, the
    // held-out and the sorted copies, each array's allocation header included.
    double memoryBytes() const;

    std::vector<double> trainX, trainY;      // training points, in file order
    std::vector<double> holdoutX, holdoutY;  // held-out points, in file order

private:
    std::vector<double> sortedX, sortedY;
};

}  // namespace problems
