// The line grammar of the network dump, written once for the two that read
// it: the ensemble's lenient reader (FFNNs::readDumpNetwork), which stores
// what it can and passes over the rest, and ffnn_eval's strict check of a
// weight file, which refuses anything the reader would not take as the
// writer meant it. Both classify a line with classifyLine and split its
// values with nextToken, so they cannot disagree about what a line is.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace dump {

// The marker lines that open the two sections, as the writer puts them.
constexpr char weightsMarker[] = "#W";
constexpr char biasesMarker[] = "#B";

// What a line of a dump is.
enum class Line {
    weightsMarker,  // exactly "#W": weight rows follow
    biasesMarker,   // exactly "#B": bias lines follow
    comment,        // any other line holding a '#', such as the parameter header
    empty,          // no characters at all; in the weights it ends a layer
    values,         // anything else: white-space separated numbers, perhaps none
};

// Removes the carriage return that a CRLF line end leaves at the end of
// line, so that such a dump reads like one with LF, and says what the line is.
Line classifyLine(std::string& line);

// Copies the next white-space separated token of line at or after pos into
// token and moves pos past it; false, with pos at the end, when none is left.
bool nextToken(const std::string& line, std::size_t& pos, std::string& token);

// Reads one token as a number, nothing when the token is not one (the
// program's decimal grammar, parseDecimal of Settings.h).
using NumberParser = std::optional<double> (*)(const std::string&);

// Splits line into its tokens as numbers into values; returns what is wrong
// with the first token that parse refuses ("that is not finite: inf" for one
// that strtod reads whole as an infinity or a NaN, else "that is not a
// number"), or an empty string.
std::string parseNumbers(const std::string& line, std::vector<double>& values, NumberParser parse);

// The strict check of a weight file (a parameter header, then the dump) for
// the structure units[0 .. layers-1]: the header's structure line (the one
// beginning with unitsLabel, "##ユニット数：" in the files' encoding) names
// that structure, and the dump holds every row and value it calls for, all
// finite numbers that parse accepts, its lines classified as the lenient reader classifies them.
// Returns what is wrong ("line N: ..." where a line is to blame), or an
// empty string.
std::string checkWeightFile(std::istream& in, const int* units, int layers, const std::string& unitsLabel,
                            NumberParser parse);

}  // namespace dump
