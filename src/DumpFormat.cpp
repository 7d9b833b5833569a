#include "DumpFormat.h"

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

}  // namespace dump
