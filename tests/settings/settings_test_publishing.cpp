// How a run ends on disk and what it computes from its options: every file
// synced before its rename and the folder after the last, memory running
// out, --seed against the seed built in, and stage 0.
#include "settings_test_run.h"

namespace {

// --- Every file is synced before its rename, its folder after ------------------------------------

// The program name's path on PATH; empty when there is none.
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && access((fs::path(folder) / name).c_str(), X_OK) == 0) return fs::path(folder) / name;
    return "";
}


// One argument of a call as strace -y prints it: a quoted path (text, with
// its escapes undone), or a descriptor with the path it names (named; empty
// for AT_FDCWD and anything else).
struct TracedArgument {
    bool quoted = false;
    std::string text;
    fs::path named;
};

// The arguments from position at of line up to the call's closing ')'.
std::vector<TracedArgument> tracedArguments(const std::string& line, size_t at) {
    std::vector<TracedArgument> args;
    while (at < line.size() && line[at] != ')') {
        TracedArgument a;
        if (line[at] == '"') {
            a.quoted = true;
            for (at++; at < line.size() && line[at] != '"'; at++) {
                if (line[at] == '\\' && at + 1 < line.size()) at++;
                a.text += line[at];
            }
            at++;
        } else {
            const size_t end = line.find_first_of(",)", at);
            const std::string word = line.substr(at, end - at);
            const size_t lt = word.find('<');
            if (lt != std::string::npos && word.back() == '>') a.named = word.substr(lt + 1, word.size() - lt - 2);
            at = end == std::string::npos ? line.size() : end;
        }
        args.push_back(a);
        while (at < line.size() && (line[at] == ',' || line[at] == ' ')) at++;
    }
    return args;
}

TEST(Publishing, SyncsEachTemporaryBeforeItsRenameAndTheFolderAfterTheLast) {
    // A crash right after a rename must not leave an empty or short file
    // under the final name, nor lose the rename itself, nor leave a rename
    // on disk without the kept link of the file it replaced (one sync of
    // the folder after every link and before the first rename).
    const std::string strace = onPath("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (tests group of tools/packages.txt)";
    // LeakSanitizer cannot work under ptrace and would fail the traced run.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    fs::path work;
    const Outcome o = run(strace.c_str(),
                          {{"-f", "-qq", "-y", "-o", "trace", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,linkat",
                            FFNN_SHORT_PROGRAM, "--seed", "1", "--delta-iterations", "1", "--summary", "s.json"},
                           [&](const fs::path& w) { work = fs::canonical(w); }});
    if (o.status != 0 && o.after.count("trace") == 0) GTEST_SKIP() << "strace cannot trace here: " << o.err;
    ASSERT_EQ(o.status, 0) << o.err;

    // The calls in order: {"sync", path} and {"rename", from, to}, paths absolute.
    std::vector<std::vector<fs::path>> calls;
    for (const std::string& line : lines(o.after.at("trace"))) {
        const size_t open = line.find('(');
        if (open == std::string::npos) continue;
        const size_t nameStart = line.find_last_of(" \t", open) + 1;  // after the pid, if any
        const std::string name = line.substr(nameStart, open - nameStart);
        const std::vector<TracedArgument> args = tracedArguments(line, open + 1);
        if (name == "fsync" || name == "fdatasync") {
            ASSERT_FALSE(args.empty()) << line;
            calls.push_back({"sync", args[0].named});
        } else if (name == "linkat") {
            // linkat(folder, name, folder, new name, flags): the link's folder.
            ASSERT_GE(args.size(), 3u) << line;
            calls.push_back({"link", args[2].named.empty() ? work : fs::path(args[2].named)});
        } else if (name == "rename" || name == "renameat" || name == "renameat2") {
            // A path argument, after its folder's descriptor for renameat.
            std::vector<fs::path> call{"rename"};
            fs::path folder = work;
            for (const TracedArgument& a : args) {
                if (call.size() == 3) break;
                if (!a.quoted) {
                    folder = a.named.empty() ? work : a.named;
                    continue;
                }
                call.push_back((folder / a.text).lexically_normal());
                folder = work;
            }
            ASSERT_EQ(call.size(), 3u) << line;
            calls.push_back(call);
        }
    }
    auto syncedBetween = [&](const fs::path& path, size_t from, size_t to) {
        for (size_t k = from; k < to; k++)
            if (calls[k][0] == "sync" && calls[k][1] == path) return true;
        return false;
    };
    std::vector<std::string> renamed;
    std::map<fs::path, size_t> lastRenameInto;
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i][0] != "rename") continue;
        renamed.push_back(calls[i][2].lexically_relative(work).string());
        lastRenameInto[calls[i][2].parent_path()] = i;
        EXPECT_TRUE(syncedBetween(calls[i][1], 0, i)) << calls[i][1] << " is renamed before it is synced";
    }
    std::vector<std::string> expected = {"s.json"};
    for (const std::string& name : fileNames(defaultBase)) expected.push_back("output/" + name);
    std::sort(renamed.begin(), renamed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(renamed, expected) << "each file published by one rename";
    for (const auto& [folder, last] : lastRenameInto)
        EXPECT_TRUE(syncedBetween(folder, last + 1, calls.size())) << folder << " is not synced after its last rename";
    // The three files' links (to keep the earlier set) all come before the
    // first rename into their folder, with a sync of it in between.
    const fs::path output = (work / "output").lexically_normal();
    size_t lastLink = 0, firstRename = calls.size(), links = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i][0] == "link" && calls[i][1].lexically_normal() == output) lastLink = i, links++;
        if (calls[i][0] == "rename" && calls[i][2].parent_path() == output && firstRename == calls.size())
            firstRename = i;
    }
    EXPECT_EQ(links, 3u) << "each earlier file of the three is linked (or found absent) once";
    EXPECT_LT(lastLink, firstRename) << "a file is renamed before every earlier file is kept";
    EXPECT_TRUE(syncedBetween(output, lastLink + 1, firstRename)) << "no sync between the links and the renames";
}

// --- Memory ------------------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;  // the sanitizers reserve far more address space than any limit here
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Past the check (--max-memory raised), a run that cannot allocate its
// buffers says so in one line and leaves no temporary file.
TEST(Memory, RunningOutIsOneLineAndLeavesNoTemporary) {
    if (sanitized) GTEST_SKIP() << "an address-space limit does not work under a sanitizer";
    RunOptions r({"--seed", "1", "--structure", "1-20000-1", "--max-memory", "1T"});
    r.addressSpace = rlim_t(400) << 20;  // the structure needs about 660 MiB
    const Outcome o = runShort(r);
    EXPECT_EQ(o.status, 1);
    const std::vector<std::string> err = lines(o.err);
    ASSERT_EQ(err.size(), 1u) << o.err;
    EXPECT_NE(err[0].find("memory"), std::string::npos) << err[0];
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(namesOf(o.after), std::vector<std::string>{"output"}) << "the folder, empty";
}

// --- --seed against the build-time seed ---------------------------------------------------------

TEST(Seed, GivesTheFilesOfTheProgramBuiltWithThatSeed) {
    // Both programs are built with 5 epochs per stage, one with FFNN_SEED=42
    // and one without: the seed given wins over the built one.
    const struct {
        const char* program;
        std::vector<std::string> args;
        const char* other;
        std::vector<std::string> otherArgs;
    } cases[] = {{FFNN_UNSEEDED_PROGRAM, {"--seed", "42"}, FFNN_SEED42_PROGRAM, {}},
                 {FFNN_SEED42_PROGRAM, {"--seed", "7"}, FFNN_UNSEEDED_PROGRAM, {"--seed", "7"}}};
    for (const auto& c : cases) {
        const Outcome given = run(c.program, {c.args}), built = run(c.other, {c.otherArgs});
        ASSERT_EQ(given.status, 0) << given.err;
        ASSERT_EQ(built.status, 0) << built.err;
        EXPECT_EQ(given.after.size(), 4u);
        EXPECT_EQ(given.after, built.after) << c.args[1] << ": the files differ from the other build's";
        EXPECT_EQ(given.out.substr(given.out.find("finish")), "finish\n");
    }
}

// --- Stage 0 ------------------------------------------------------------------------------------

TEST(Stages, StageZeroTrainsNothing) {
    // Stage 0 logs the networks as built and scaled: its line is the same
    // whatever the training settings, and only the initial factors change it.
    auto stages = [](std::vector<std::string> args) {
        args.insert(args.end(), {"--seed", "5", "--mean-n", "50"});
        const Outcome o = runShort({args});
        EXPECT_EQ(o.status, 0) << o.err;
        for (const auto& [name, text] : o.after)
            if (name.size() > 10 && name.compare(name.size() - 10, 10, "_epoch.txt") == 0) return dataOf(text);
        ADD_FAILURE() << "no epoch log";
        return std::vector<std::vector<double>>{};
    };
    const auto reference = stages({"--delta-iterations", "1"});
    ASSERT_EQ(reference.size(), 101u);
    const std::vector<std::vector<std::string>> trained = {
        {"--delta-iterations", "3"}, {"--eta", "0.2"}, {"--batch-size", "9"}, {"--rule", "2"}, {"--mu", "0.9"}};
    for (const auto& args : trained) {
        const auto other = stages(args);
        ASSERT_EQ(other.size(), 101u);
        EXPECT_EQ(std::vector<double>(other[0].begin() + 1, other[0].end()),
                  std::vector<double>(reference[0].begin() + 1, reference[0].end()))
            << args[0] << " changed stage 0";
        EXPECT_NE(other[1], reference[1]) << args[0] << " did not change stage 1";
    }
    const auto scaled = stages({"--delta-iterations", "1", "--weight-factor", "0.5"});
    ASSERT_EQ(scaled.size(), 101u);
    EXPECT_NE(scaled[0], reference[0]) << "stage 0 does not show the initial weights";
}

}  // namespace
