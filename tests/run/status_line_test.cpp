// The status line's text on a terminal of a given width.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "run/StatusLine.h"

namespace {

// Cut to one column less than the terminal has: a line that fills the last
// column leaves the cursor on the next line, and every redraw then stacks
// under the last instead of replacing it. A line that fits is left whole.
TEST(StatusLine, TextIsCutToOneColumnLessThanTheWidth) {
    auto text = [](int width) { return StatusLine::text(7, 100, 70, true, 0.00123, 65, 3599.5, width); };
    const std::string full = text(0);
    ASSERT_EQ(full, "ffnn: stage 7 of 100, 70 epochs, best loss 0.00123, 1:05 elapsed, 1:00:00 left");
    for (const size_t width : {size_t{2}, size_t{20}, full.size(), full.size() + 1, size_t{200}})
        EXPECT_EQ(text(static_cast<int>(width)), full.substr(0, std::min(full.size(), width - 1))) << width;
}

}  // namespace
