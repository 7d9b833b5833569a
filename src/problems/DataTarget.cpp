#include "problems/DataTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

namespace problems {

namespace {

// The length of the UTF-8 sequence at text[i], 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF refused).
std::size_t utf8Length(const std::string& text, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    std::size_t length;
    unsigned int low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) length = 2;
    else if (c == 0xe0) length = 3, low = 0xa0;
    else if (c == 0xed) length = 3, high = 0x9f;
    else if (c >= 0xe1 && c <= 0xef) length = 3;
    else if (c == 0xf0) length = 4, low = 0x90;
    else if (c == 0xf4) length = 4, high = 0x8f;
    else if (c >= 0xf1 && c <= 0xf3) length = 4;
    else return 0;
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; k++) {
        const unsigned char d = static_cast<unsigned char>(text[i + k]);
        if (d < (k == 1 ? low : 0x80) || d > (k == 1 ? high : 0xbf)) return 0;
    }
    return length;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A value as a message shows it: in quotes, at most about 40 bytes.
std::string quoted(const std::string& text) {
    return "'" + (text.size() > 40 ? text.substr(0, 40) + "..." : text) + "'";
}

// One line of the file (without its end) at line number, read into x and y;
// false and error when it holds no point. blank: the line holds none and is fine.
bool parseLine(const std::string& line, int number, NumberParser parse, double& x, double& y, bool& blank,
               DataError& error) {
    // The column of each byte, counted in characters, and the end at '#'.
    std::vector<int> column(line.size() + 1);
    std::size_t end = line.size();
    int col = 1;
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t length = utf8Length(line, i);
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (length == 0 || (c < 0x20 && c != '\t') || c == 0x7f) {
            error = {length == 0 ? "the file is not UTF-8 text: a byte that begins no character"
                                 : "a control character where a number, a blank, a comma or '#' belongs",
                     number, col};
            return false;
        }
        for (std::size_t k = 0; k < length; k++) column[i + k] = col;
        if (line[i] == '#' && end == line.size()) end = i;
        i += length;
        col++;
    }
    column[line.size()] = col;
    auto fail = [&](std::size_t at, const std::string& message) {
        error = {message, number, column[at]};
        return false;
    };
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < end && isBlank(line[i])) i++;
    };
    auto token = [&] {
        const std::size_t start = i;
        while (i < end && !isBlank(line[i]) && line[i] != ',') i++;
        return line.substr(start, i - start);
    };
    auto read = [&](const std::string& text, std::size_t at, double& value) {
        const std::optional<double> v = parse(text);
        if (!v) return fail(at, quoted(text) + " is not a finite number in the program's number grammar (as 0.5, -2, 1e-3)");
        value = *v;
        return true;
    };
    skipBlanks();
    blank = i == end;
    if (blank) return true;
    if (line[i] == ',') return fail(i, "a comma before the first number; a line is 'x y' or 'x,y'");
    const std::size_t xAt = i;
    const std::string xText = token();
    if (!read(xText, xAt, x)) return false;
    const std::size_t afterX = i;
    skipBlanks();
    if (i < end && line[i] == ',') {
        i++;
        skipBlanks();
    } else if (i == afterX && i < end) {
        return fail(i, "expected a blank or a comma after the first number");
    }
    if (i == end) return fail(i, "one number on the line; a line is 'x y' or 'x,y'");
    if (line[i] == ',') return fail(i, "two commas; x and y are parted by blanks or one comma");
    const std::size_t yAt = i;
    const std::string yText = token();
    if (!read(yText, yAt, y)) return false;
    skipBlanks();
    if (i < end) return fail(i, "more than two values on the line; a line is 'x y' or 'x,y'");
    return true;
}

// splitmix64: the next word of the stream whose state is state.
std::uint64_t nextWord(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

// floor(a * b / 2^64), in 32-bit halves.
std::uint64_t multiplyHigh(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t aLow = a & 0xffffffffu, aHigh = a >> 32, bLow = b & 0xffffffffu, bHigh = b >> 32;
    const std::uint64_t low = aLow * bLow, cross1 = aHigh * bLow, cross2 = aLow * bHigh;
    const std::uint64_t middle = (low >> 32) + (cross1 & 0xffffffffu) + (cross2 & 0xffffffffu);
    return aHigh * bHigh + (cross1 >> 32) + (cross2 >> 32) + (middle >> 32);
}

}  // namespace

std::optional<DataPoints> parseDataPoints(const std::string& text, NumberParser parse, DataError& error) {
    DataPoints points;
    std::size_t start = 0;
    int number = 0;
    // A UTF-8 byte order mark at the start is no character of the first line.
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) start = 3;
    while (start < text.size()) {
        number++;
        std::size_t stop = text.find('\n', start);
        if (stop == std::string::npos) stop = text.size();
        std::size_t lineEnd = stop;
        if (lineEnd > start && text[lineEnd - 1] == '\r') lineEnd--;
        double x = 0, y = 0;
        bool blank = false;
        if (!parseLine(text.substr(start, lineEnd - start), number, parse, x, y, blank, error)) return std::nullopt;
        if (!blank) {
            if (points.x.size() == maxPoints) {
                error = {"more than " + std::to_string(maxPoints) + " points", number, 1};
                return std::nullopt;
            }
            points.x.push_back(x);
            points.y.push_back(y);
        }
        start = stop + 1;
    }
    if (points.x.size() < minPoints) {
        error = {std::to_string(points.x.size()) + (points.x.size() == 1 ? " point" : " points") + ", at least " +
                     std::to_string(minPoints) + " are needed",
                 0, 0};
        return std::nullopt;
    }
    return points;
}

std::string readDataFile(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot read it: ") + std::strerror(errno);
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return "cannot read it: not a regular file";
    }
    const std::string tooLarge =
        "larger than " + std::to_string(maxFileBytes / (1024 * 1024)) + " MiB, the most a data file may hold";
    if (static_cast<std::uint64_t>(info.st_size) > maxFileBytes) {
        close(fd);
        return tooLarge;
    }
    text.clear();
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            close(fd);
            return std::string("cannot read it: ") + std::strerror(e);
        }
        text.append(chunk, static_cast<std::size_t>(n));
        // A file that grows while it is read is held to the limit too.
        if (text.size() > maxFileBytes) {
            close(fd);
            return tooLarge;
        }
    }
    close(fd);
    return "";
}

std::string dataErrorText(const std::string& path, const DataError& error) {
    if (error.line == 0) return path + ": " + error.message;
    return path + ":" + std::to_string(error.line) + ":" + std::to_string(error.column) + ": " + error.message;
}

std::size_t holdoutCount(std::size_t n, double fraction) {
    const double h = fraction * static_cast<double>(n);
    return h >= static_cast<double>(n) ? n : static_cast<std::size_t>(h);
}

DataTarget::DataTarget(const DataPoints& points, double fraction, std::uint64_t splitSeed) {
    const std::size_t n = points.x.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::uint64_t state = splitSeed;
    for (std::size_t i = n; i-- > 1;) {
        const std::uint64_t z = nextWord(state);
        const std::size_t j = static_cast<std::size_t>(multiplyHigh(z, i + 1));
        std::swap(order[i], order[j]);
    }
    std::vector<bool> heldOut(n, false);
    const std::size_t h = holdoutCount(n, fraction);
    for (std::size_t k = 0; k < h; k++) heldOut[order[k]] = true;
    trainX.reserve(n - h);
    trainY.reserve(n - h);
    holdoutX.reserve(h);
    holdoutY.reserve(h);
    sortedX.reserve(n);
    sortedY.reserve(n);
    for (std::size_t i = 0; i < n; i++) {
        (heldOut[i] ? holdoutX : trainX).push_back(points.x[i]);
        (heldOut[i] ? holdoutY : trainY).push_back(points.y[i]);
    }
    std::vector<std::size_t> byX(n);
    std::iota(byX.begin(), byX.end(), std::size_t{0});
    std::stable_sort(byX.begin(), byX.end(), [&](std::size_t a, std::size_t b) { return points.x[a] < points.x[b]; });
    for (const std::size_t i : byX) {
        sortedX.push_back(points.x[i]);
        sortedY.push_back(points.y[i]);
    }
}

double DataTarget::memoryBytes() const {
    double bytes = sizeof(DataTarget);
    for (const std::vector<double>* v : {&trainX, &trainY, &holdoutX, &holdoutY, &sortedX, &sortedY})
        bytes += 16 + 8 * static_cast<double>(v->capacity());
    return bytes;
}

double DataTarget::interpolate(double x) const {
    // NaN takes the first y too.
    if (!(x >= sortedX.front())) return sortedY.front();
    if (x >= sortedX.back()) return sortedY.back();
    // The last point with sortedX <= x, and the one after it.
    const std::size_t i =
        static_cast<std::size_t>(std::upper_bound(sortedX.begin(), sortedX.end(), x) - sortedX.begin()) - 1;
    if (sortedX[i] == x) return sortedY[i];
    const double x0 = sortedX[i], x1 = sortedX[i + 1], y0 = sortedY[i], y1 = sortedY[i + 1];
    return y0 + (y1 - y0) * ((x - x0) / (x1 - x0));
}

}  // namespace problems
