// The program's number grammar (options, config files, ffnn_eval), the
// network structure's text and amounts of memory.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "settings/Settings.h"
#include "settings/SettingsRows.h"

std::string structureText(const std::vector<int>& structure) {
    std::ostringstream s;
    for (size_t l = 0; l < structure.size(); l++) s << (l > 0 ? "-" : "") << structure[l];
    return s.str();
}

std::optional<long long> parseInteger(const std::string& text, long long low, long long high) {
    const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || value < low || value > high) return std::nullopt;
    return value;
}

std::optional<double> parseDecimal(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    auto digits = [&] {
        const size_t start = i;
        while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) i++;
        return i - start;
    };
    if (i < n && (text[i] == '+' || text[i] == '-')) i++;
    size_t mantissa = digits();
    if (i < n && text[i] == '.') {
        i++;
        mantissa += digits();
    }
    if (mantissa == 0) return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        if (i < n && (text[i] == '+' || text[i] == '-')) i++;
        if (digits() == 0) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    errno = 0;
    const double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value) || errno == ERANGE) return std::nullopt;
    // A nonzero text that gives 0 or a subnormal has underflowed.
    const bool zeroText = text.find_first_of("123456789") == std::string::npos ||
                          text.find_first_of("123456789") > text.find_first_of("eE");
    if (std::fabs(value) < DBL_MIN && !zeroText) return std::nullopt;
    return value;
}

std::optional<std::vector<int>> parseStructure(const std::string& text) {
    std::vector<int> units;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('-', start);
        const std::string entry = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        const auto v = parseInteger(entry, 1, INT_MAX);
        if (!v) return std::nullopt;
        units.push_back(static_cast<int>(*v));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (units.size() < 3 || units.front() != 1 || units.back() != 1) return std::nullopt;
    return units;
}

namespace settings_detail {

// An amount of memory: a decimal count of bytes, or of KiB, MiB, GiB or TiB
// with the suffix K, M, G or T; at least 1 and below 2^63.
std::optional<std::uint64_t> parseMemory(const std::string& text) {
    const std::string units = "KMGT";
    std::string digits = text;
    int shift = 0;
    if (!digits.empty()) {
        const size_t unit = units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back()))));
        if (unit != std::string::npos) {
            shift = 10 * static_cast<int>(unit + 1);
            digits.pop_back();
        }
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const auto count = parseInteger(digits, 1, LLONG_MAX >> shift);
    if (!count) return std::nullopt;
    return static_cast<std::uint64_t>(*count) << shift;
}

// Half the machine's physical memory.
std::uint64_t halfThePhysicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return std::uint64_t(1) << 32;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2;
}

}  // namespace settings_detail

std::uint64_t maxMemoryBytes(const Settings& s) {
    const auto given = settings_detail::parseMemory(s.max_memory);
    return given ? *given : settings_detail::halfThePhysicalMemory();
}
