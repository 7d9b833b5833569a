#include "ensemble/DumpFormat.h"

#include <cmath>
#include <cstdlib>
#include <istream>
#include <vector>

namespace dump {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

Line classifyLine(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == weightsMarker) return Line::weightsMarker;
    if (line == biasesMarker) return Line::biasesMarker;
    if (line.find('#') != std::string::npos) return Line::comment;
    if (line.empty()) return Line::empty;
    return Line::values;
}

bool nextToken(const std::string& line, std::size_t& pos, std::string& token) {
    while (pos < line.size() && isBlank(line[pos])) pos++;
    if (pos == line.size()) return false;
    const std::size_t start = pos;
    while (pos < line.size() && !isBlank(line[pos])) pos++;
    token.assign(line, start, pos - start);
    return true;
}

std::string parseNumbers(const std::string& line, std::vector<double>& values, NumberParser parse) {
    values.clear();
    std::string token;
    size_t pos = 0;
    while (nextToken(line, pos, token)) {
        const std::optional<double> value = parse(token);
        if (!value) {
            char* end = nullptr;
            const double read = std::strtod(token.c_str(), &end);
            if (end == token.c_str() + token.size() && !std::isfinite(read)) return "that is not finite: " + token;
            return "that is not a number";
        }
        values.push_back(*value);
    }
    return "";
}

// Checks the header's structure line and that the dump has every row and
// value that the structure calls for, lines classified as the reader does.
// Returns what is wrong, or an empty string.
std::string checkWeightFile(std::istream& in, const int* units, int layers, const std::string& unitsLabel,
                            NumberParser parse) {
    std::string expected;
    for (int l = 0; l < layers; l++) expected += (l > 0 ? "-" : "") + std::to_string(units[l]);
    enum class Mode { header, weights, biases } mode = Mode::header;
    bool sawStructure = false;
    int weightLayer = 0, weightRow = 0, biasLayer = 0, lineNumber = 0;
    std::vector<double> values;
    std::string line;
    auto at = [&](const std::string& what) {
        return "line " + std::to_string(lineNumber) + ": " + what;
    };
    while (std::getline(in, line)) {
        lineNumber++;
        const Line kind = classifyLine(line);
        // The reader passes over any line holding a '#'; here only a line
        // that begins with one is a comment, so that a row with a '#' in it
        // is not silently dropped and the rows after it shifted.
        if (kind == Line::comment && line[0] != '#')
            return at("a '#' inside a line of numbers (only a line that begins with '#' is a comment)");
        if (kind == Line::comment && line.compare(0, unitsLabel.size(), unitsLabel) == 0) {
            const std::string found = line.substr(unitsLabel.size());
            if (found != expected)
                return at("the network structure is " + found + ", an earlier line gives " + expected);
            sawStructure = true;
        } else if (kind == Line::weightsMarker) {
            if (mode != Mode::header) return at("a second \"#W\"");
            mode = Mode::weights;
        } else if (kind == Line::biasesMarker) {
            if (mode != Mode::weights) return at(mode == Mode::biases ? "a second \"#B\"" : "\"#B\" before \"#W\"");
            // The last layer needs no closing blank line.
            const bool complete =
                weightLayer >= layers - 1 || (weightLayer == layers - 2 && weightRow == units[layers - 1]);
            if (!complete)
                return at("the weights end in layer " + std::to_string(weightLayer) + " of " +
                          std::to_string(layers - 1) + " after " + std::to_string(weightRow) + " rows");
            mode = Mode::biases;
        } else if (kind == Line::comment) {
            // a comment line
        } else if (mode == Mode::weights) {
            // Every empty line ends a layer, to the reader too, so a stray
            // one would shift the rows that follow into another layer.
            if (kind == Line::empty) {
                if (weightLayer < layers - 1 && weightRow != units[weightLayer + 1])
                    return at("weight layer " + std::to_string(weightLayer) + " has " + std::to_string(weightRow) +
                              " rows, expected " + std::to_string(units[weightLayer + 1]));
                weightLayer++;
                weightRow = 0;
                continue;
            }
            if (weightLayer >= layers - 1) return at("more weight layers than the structure has");
            if (const std::string bad = parseNumbers(line, values, parse); !bad.empty()) return at("a weight " + bad);
            if (static_cast<int>(values.size()) != units[weightLayer])
                return at("a weight row of " + std::to_string(values.size()) + " values, expected " +
                          std::to_string(units[weightLayer]));
            if (weightRow >= units[weightLayer + 1])
                return at("weight layer " + std::to_string(weightLayer) + " has more than " +
                          std::to_string(units[weightLayer + 1]) + " rows");
            weightRow++;
        } else if (mode == Mode::biases) {
            // Every line, an empty one too, is one layer's biases to the reader.
            if (biasLayer >= layers - 1) {
                if (kind == Line::empty) continue;
                return at("more bias lines than the structure has");
            }
            if (const std::string bad = parseNumbers(line, values, parse); !bad.empty()) return at("a bias " + bad);
            if (static_cast<int>(values.size()) != units[biasLayer + 1])
                return at("a bias line of " + std::to_string(values.size()) + " values, expected " +
                          std::to_string(units[biasLayer + 1]));
            biasLayer++;
        } else if (kind != Line::empty) {
            return at("text before the dump that is neither a comment nor \"#W\"");
        }
    }
    if (in.bad()) return "read error";
    if (!sawStructure) return "no structure line (\"##ユニット数：\" in Shift_JIS) in the header";
    if (mode == Mode::header) return "no network dump (\"#W\" line) in the file";
    if (mode == Mode::weights) return "the dump has no biases (\"#B\" line)";
    if (biasLayer < layers - 1)
        return "the dump ends after " + std::to_string(biasLayer) + " of " + std::to_string(layers - 1) +
               " bias lines";
    return "";
}

}  // namespace dump
