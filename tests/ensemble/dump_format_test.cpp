// The dump's line grammar that the reader and ffnn_eval's check share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ensemble/DumpFormat.h"

namespace {

struct LineCase {
    const char* line;
    dump::Line kind;
    std::vector<std::string> tokens;  // of the line as classifyLine leaves it
};

TEST(DumpFormat, ClassifiesALineAndSplitsItsTokens) {
    using dump::Line;
    const LineCase cases[] = {
        {"#W", Line::weightsMarker, {"#W"}},
        {"#B\r", Line::biasesMarker, {"#B"}},         // a CRLF line end
        {"#W\r\r", Line::comment, {"#W"}},            // only one CR goes
        {"#W ", Line::comment, {"#W"}},
        {"#w", Line::comment, {"#w"}},
        {"##ab 1 2", Line::comment, {"##ab", "1", "2"}},
        {"1.5 #", Line::comment, {"1.5", "#"}},
        {"", Line::empty, {}},
        {"\r", Line::empty, {}},                      // an empty line of a CRLF dump
        {" \t", Line::values, {}},                    // blanks only: values, none of them
        {"1 -2.5e3\t+.25", Line::values, {"1", "-2.5e3", "+.25"}},
        {"\v1\f\r2\n 3  ", Line::values, {"1", "2", "3"}},  // every C white-space character separates
        {"0.5abc", Line::values, {"0.5abc"}},
    };
    for (const LineCase& c : cases) {
        std::string line = c.line;
        SCOPED_TRACE(::testing::PrintToString(line));
        EXPECT_EQ(dump::classifyLine(line), c.kind);
        std::vector<std::string> tokens;
        std::string token;
        std::size_t pos = 0;
        while (dump::nextToken(line, pos, token)) tokens.push_back(token);
        EXPECT_EQ(tokens, c.tokens);
        EXPECT_EQ(pos, line.size());
    }
}

}  // namespace
