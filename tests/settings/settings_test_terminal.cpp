// A terminal at either end: the closing prompt, the status line and the
// console's encoding.
#include "settings_test_run.h"

namespace {

TEST(Terminal, PromptsOnStandardErrorForTheExitStatus) {
    const int probe = posix_openpt(O_RDWR | O_NOCTTY);
    if (probe < 0) GTEST_SKIP() << "no pseudo-terminals here";
    close(probe);
    const Outcome o = runShort({{}, {}, "4\n", "2", true});
    EXPECT_EQ(o.status, 4);
    EXPECT_NE(o.err.find("enter the exit status"), std::string::npos) << o.err;
    EXPECT_EQ(lines(o.err).size(), 1u) << "the prompt and no line naming the files (no arguments, no terminal): "
                                       << o.err;
    EXPECT_EQ(o.out.find("enter"), std::string::npos);
    EXPECT_TRUE(o.out.size() > 7 && o.out.compare(o.out.size() - 7, 7, "finish\n") == 0);
}

// The status line: drawn on a terminal after the stages, each draw from the
// line's start, erased before the line naming the files; under --quiet too,
// and never on a file.
TEST(Terminal, StatusLineShowsTheStagesOnlyOnATerminal) {
    const int probe = posix_openpt(O_RDWR | O_NOCTTY);
    if (probe < 0) GTEST_SKIP() << "no pseudo-terminals here";
    close(probe);
    for (const bool quiet : {true, false}) {
        RunOptions options({"--seed", "3"});
        if (quiet) options.args.push_back("--quiet");
        options.terminalError = true;
        const Outcome o = runShort(options);
        ASSERT_EQ(o.status, 0) << o.err;
        const std::string first = "\rffnn: stage 0 of 100, 0 epochs, best loss ";
        const std::string last = "\rffnn: stage 100 of 100, 1000 epochs, best loss ";
        const size_t wrote = o.err.find("\r\033[Kffnn: wrote ");
        EXPECT_EQ(o.err.find(first), 0u) << o.err;
        ASSERT_NE(o.err.find(last), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(" elapsed, 0:00 left\033[K", o.err.find(last)), std::string::npos) << o.err;
        EXPECT_NE(wrote, std::string::npos) << "erased before the next line: " << o.err;
        EXPECT_EQ(o.err.find("stage", wrote), std::string::npos) << o.err;
        // The best loss it shows is the run's.
        const Outcome summary = runShort({{"--seed", "3", "--quiet", "--summary", "s.json"}});
        ASSERT_EQ(summary.status, 0) << summary.err;
        std::ostringstream best;
        best << json::parse(summary.after.at("s.json"))["best_loss"].get<double>();
        EXPECT_NE(o.err.find(last + best.str() + ","), std::string::npos) << best.str() << " in " << o.err;
        EXPECT_EQ(o.out.find("ffnn: stage"), std::string::npos) << "nothing of it on standard output";
        EXPECT_EQ(summary.err.find("stage"), std::string::npos) << "no status line on a file: " << summary.err;
        EXPECT_EQ(summary.err.find('\r'), std::string::npos) << summary.err;
    }
}

// --- The console in UTF-8 --------------------------------------------------------------------

// The console's texts in UTF-8, the rest of its lines and every file as in
// Shift_JIS.
TEST(ConsoleEncoding, Utf8WritesTheConsoleInUtf8AndTheFilesInShiftJis) {
    const std::vector<std::string> args = {"--seed", "2", "--delta-iterations", "1"};
    std::vector<std::string> utf8Args = args;
    utf8Args.insert(utf8Args.end(), {"--console-encoding", "utf-8"});
    const Outcome sjis = runShort({args}), utf8 = runShort({utf8Args});
    ASSERT_EQ(sjis.status, 0) << sjis.err;
    ASSERT_EQ(utf8.status, 0) << utf8.err;
    EXPECT_EQ(utf8.after, sjis.after) << "the files are the same";
    const std::vector<std::string> a = lines(sjis.out), b = lines(utf8.out);
    ASSERT_EQ(a.size(), b.size());
    const std::string sjisTime = "\x8c\x76\x8e\x5a\x8e\x9e\x8a\xd4\x81\x46";  // 計算時間：
    const std::string utf8Time = "\u8a08\u7b97\u6642\u9593\uff1a";              // 計算時間：
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].rfind(sjisTime, 0) != 0) {
            EXPECT_EQ(b[i], a[i]) << i;
            continue;
        }
        ASSERT_EQ(b[i].rfind(utf8Time, 0), 0u) << b[i];
        EXPECT_EQ(b[i].substr(b[i].find("  Loss=")), a[i].substr(a[i].find("  Loss="))) << "the same table loss";
    }
    const Outcome refused = runShort({{"--console-encoding", "UTF8"}});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("expected shift_jis or utf-8"), std::string::npos) << refused.err;
}

}  // namespace
