// The settings table as --list-settings gives it, against --help, config
// files, the summary and the bounds each row states; --dry-run's config
// text; config files that are not ordinary; the messages' quoting.
#include "settings_test_run.h"

namespace {

// The bounds of an "an integer from L to H" or "a number >= L and < H" row.
struct Bounds {
    std::string low, high;  // empty when none
    bool highIncluded;
};

std::optional<Bounds> boundsOf(const std::string& accepted) {
    std::istringstream in(accepted);
    std::string a, b, c, low, d, high;
    if (accepted.rfind("an integer from ", 0) == 0 && (in >> a >> b >> c >> low >> d >> high)) return Bounds{low, high, true};
    if (accepted.rfind("a number >= ", 0) == 0) {
        std::istringstream r(accepted.substr(12));
        std::string word;
        r >> low >> word >> c >> high;
        return Bounds{low, high, false};
    }
    if (accepted.rfind("a finite number >= ", 0) == 0) return Bounds{accepted.substr(19), "", false};
    return std::nullopt;
}

std::string plusOne(const std::string& integer) { return std::to_string(std::stoll(integer) + 1); }
std::string minusOne(const std::string& integer) { return std::to_string(std::stoll(integer) - 1); }

std::string numberText17(double v) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// Every row of --list-settings is an option of --help with its help line, a
// config-file name in both spellings, and (for the experiment's settings) a
// key of the summary in the same order; nothing is in one and not the others.
TEST(SettingsTable, AgreesWithHelpConfigNamesAndTheSummary) {
    const json table = listSettings();
    ASSERT_TRUE(table.is_array());
    ASSERT_FALSE(table.empty());
    const Outcome help = runShort({{"--help"}});
    ASSERT_EQ(help.status, 0);
    std::vector<std::string> summaryNames;
    std::string config, dashed;
    for (const json& row : table) {
        const std::string name = row["name"], option = row["option"];
        SCOPED_TRACE(name);
        for (const char* field : {"name", "option", "type", "default", "accepted", "help", "header", "summary"})
            EXPECT_TRUE(row.contains(field)) << field;
        std::string spelled = name;
        std::replace(spelled.begin(), spelled.end(), '_', '-');
        EXPECT_EQ(option, "--" + spelled);
        EXPECT_NE(help.out.find(option + " "), std::string::npos) << "--help lacks " << option;
        EXPECT_NE(help.out.find(row["help"].get<std::string>()), std::string::npos) << "--help lacks the help line";
        if (row["summary"].get<bool>()) summaryNames.push_back(name);
        if (row["default"].is_null()) continue;
        const std::string value = row["default"].is_string() ? "\"" + row["default"].get<std::string>() + "\""
                                                             : row["default"].dump();
        config += name + " = " + value + "\n";
        dashed += spelled + " = " + value + "\n";
    }
    // Every named setting in a config file, in both spellings, gives the defaults back.
    const Outcome defaults = runShort({{"--dry-run"}});
    ASSERT_EQ(defaults.status, 0) << defaults.err;
    for (const std::string& text : {config, dashed}) {
        const Outcome o = runShort({{"--config", "all.cfg", "--dry-run"}, [&](const fs::path& w) {
                                        writeFile(w / "all.cfg", text);
                                    }});
        EXPECT_EQ(o.status, 0) << o.err << text;
        EXPECT_EQ(o.out, defaults.out);
    }
    const Outcome run = runShort({{"--seed", "1", "--delta-iterations", "1", "--summary", "s.json"}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> keys;
    const json summary = json::parse(run.after.at("s.json"));
    for (const auto& item : summary["settings"].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, summaryNames);
    // The header labels of the settings every header shows.
    const std::vector<std::string> header = headerOf(run.after.at("output/" + defaultBase + ".txt"));
    EXPECT_EQ(header.size(), 12u + 2u) << "the twelve, the seed and delta_iterations";
}

// The update rules: the choices, --help's rule line and the values --rule
// takes are the same list.
TEST(SettingsTable, RulesAgreeWithHelpAndAcceptedValues) {
    const json table = listSettings();
    const auto rule = std::find_if(table.begin(), table.end(), [](const json& r) { return r["name"] == "rule"; });
    ASSERT_NE(rule, table.end());
    EXPECT_EQ((*rule)["type"], "choice");
    const json& choices = (*rule)["choices"];
    ASSERT_GE(choices.size(), 4u);
    const char* const first[] = {"plain", "momentum", "accumulated-square", "decaying-square"};
    for (size_t v = 0; v < 4; v++) EXPECT_EQ(choices[v]["name"], first[v]) << "rule " << v << " keeps its number";
    const Outcome help = runShort({{"--help"}});
    std::string helpLine = (*rule)["help"];
    for (size_t v = 0; v < choices.size(); v++) {
        EXPECT_EQ(choices[v]["value"], static_cast<int>(v));
        const std::string name = choices[v]["name"];
        EXPECT_NE(helpLine.find(std::to_string(v) + " " + name), std::string::npos) << helpLine;
        const Outcome o = runShort({{"--rule", std::to_string(v), "--dry-run"}});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find("rule = " + std::to_string(v) + "\n"), std::string::npos) << o.out;
    }
    EXPECT_NE(help.out.find(helpLine), std::string::npos);
    for (const std::string& bad : {std::to_string(choices.size()), std::string("-1")}) {
        const Outcome o = runShort({{"--rule", bad, "--dry-run"}});
        EXPECT_EQ(o.status, 2) << bad;
        EXPECT_NE(o.err.find((*rule)["accepted"].get<std::string>()), std::string::npos) << o.err;
    }
}

// Every bounded setting takes its bounds and refuses the first value past each.
TEST(SettingsTable, EveryBoundHoldsToTheLastValue) {
    for (const json& row : listSettings()) {
        const auto bounds = boundsOf(row["accepted"].get<std::string>());
        if (!bounds) continue;
        const std::string option = row["option"], type = row["type"];
        SCOPED_TRACE(option);
        std::vector<std::pair<std::string, bool>> cases;  // value, accepted
        if (type == "real") {
            // Below 0 the first value refused is the largest negative normal double.
            const double low = std::stod(bounds->low);
            cases.push_back({bounds->low, true});
            cases.push_back({numberText17(low == 0 ? -2.2250738585072014e-308 : std::nextafter(low, -HUGE_VAL)), false});
            if (!bounds->high.empty()) {
                const double high = std::stod(bounds->high);
                cases.push_back({numberText17(std::nextafter(high, 0.0)), true});
                cases.push_back({bounds->high, false});
            }
        } else {
            cases = {{bounds->low, true}, {minusOne(bounds->low), false}, {bounds->high, true}, {plusOne(bounds->high), false}};
        }
        // The held-out share needs points to hold out.
        const std::vector<std::string> needs =
            option == "--holdout"
                ? std::vector<std::string>{"--target", "data:" FFNN_SOURCE_DIR "/tests/problems/points.txt"}
                : std::vector<std::string>{};
        for (const auto& [value, accepted] : cases) {
            std::vector<std::string> args{option, value, "--dry-run"};
            args.insert(args.end(), needs.begin(), needs.end());
            const Outcome o = runShort(RunOptions(args));
            EXPECT_EQ(o.status, accepted ? 0 : 2) << value << ": " << o.err;
            if (!accepted) {
                EXPECT_NE(o.err.find(row["accepted"].get<std::string>()), std::string::npos) << o.err;
            }
            EXPECT_EQ(o.after, o.before);
        }
    }
}

// The bounds that give the decays and the momentum their meaning, stated
// here and not read from --list-settings, so that a row that lost one fails:
// a decay or a momentum of 1 never forgets.
TEST(SettingsTable, TheDecaysAndTheMomentumStayBelowOne) {
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"--beta1", "1"}, 2},      {{"--beta2", "1"}, 2},      {{"--mu", "1"}, 2},
        {{"--rho", "1"}, 2},        {{"--beta2", "0.9999"}, 0}, {{"--beta1", "0.9999"}, 0},
        {{"--mu", "0.9999"}, 0},    {{"--rho", "0.9999"}, 0},
    };
    for (const auto& [args, status] : cases) {
        std::vector<std::string> dry = args;
        dry.push_back("--dry-run");
        const Outcome o = runShort({dry});
        EXPECT_EQ(o.status, status) << args[0] << " " << args[1] << ": " << o.err;
        if (status != 0) {
            EXPECT_NE(o.err.find(args[0] + " '1' is not accepted"), std::string::npos) << o.err;
        }
    }
}

// --- --dry-run -------------------------------------------------------------------------------------

TEST(DryRun, PrintsTheSettingsAsAConfigThatReadsBack) {
    const std::vector<std::string> args = {"--eta", "0.1", "--mu", "0.3333333333333333", "--rule", "2",
                                           "--structure", "1-4-3-1", "--x-min", "-1e-05", "--seed", "9",
                                           "--post-filename", "_a b#\"c\\d\t\x01", "--output", "runs/x/",
                                           "--summary", "s.json", "--quiet"};
    std::vector<std::string> first = args;
    first.push_back("--dry-run");
    const Outcome o = runShort({first});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.after, o.before) << "a dry run creates nothing";
    for (const char* line : {"eta = 0.1\n", "mu = 0.3333333333333333\n", "rule = 2\n", "structure = 1-4-3-1\n",
                             "x_min = -1e-05\n", "seed = 9\n", "output = \"runs/x\"\n", "quiet = true\n",
                             "delta_iterations = 10\n"})
        EXPECT_NE(o.out.find(line), std::string::npos) << line << " in\n" << o.out;
    // Read back, it gives the same settings, and so the same text.
    const Outcome again = runShort({{"--config", "dry.cfg", "--dry-run"}, [&](const fs::path& w) {
                                        writeFile(w / "dry.cfg", o.out);
                                    }});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, o.out);
    // A run from that file is the run of the options.
    const Outcome fromFile = runShort({{"--config", "dry.cfg", "--delta-iterations", "1", "--output", "out"},
                                       [&](const fs::path& w) { writeFile(w / "dry.cfg", o.out); }});
    std::vector<std::string> direct = args;
    *std::find(direct.begin(), direct.end(), "runs/x/") = "out";
    direct.insert(direct.end(), {"--delta-iterations", "1"});
    const Outcome fromOptions = runShort({direct});
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    ASSERT_EQ(fromOptions.status, 0) << fromOptions.err;
    EXPECT_EQ(fromFile.after.size(), 6u) << "dry.cfg, out/, its three files and the summary";
    for (const auto& [name, text] : fromOptions.after)
        if (name != "s.json") {
            EXPECT_TRUE(fromFile.after.count(name) && fromFile.after.at(name) == text) << name;
        }
}

TEST(DryRun, RefusesWhatARunRefuses) {
    const Outcome o = runShort({{"--dry-run", "--x-min", "2"}});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
    EXPECT_NE(o.err.find("below x-max"), std::string::npos) << o.err;
    EXPECT_EQ(o.after, o.before);
}

// --- Config files that are not ordinary --------------------------------------------------------------

TEST(ConfigFile, OnlyARegularFileOfAtMostOneMebibyte) {
    struct Case {
        const char* name;
        std::string path;
        std::function<void(const fs::path&)> prepare;
        const char* reason;
    };
    const Case cases[] = {
        // Beside the working directory, whose files the harness reads.
        {"fifo", "../fifo.cfg", [](const fs::path& w) { mkfifo((w / ".." / "fifo.cfg").c_str(), 0600); },
         "not a regular file"},
        {"urandom", "/dev/urandom", {}, "not a regular file"},
        {"zero", "/dev/zero", {}, "not a regular file"},
        {"folder", ".", {}, "not a regular file"},
        {"large", "large.cfg", [](const fs::path& w) { writeFile(w / "large.cfg", std::string((1 << 20) + 1, '#')); },
         "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A program that waited on the FIFO would hang here (the suite's
        // timeout fails it); one that read a device would meet its size limit
        // and give another reason.
        const Outcome o = runShort({{"--config", c.path, "--dry-run"}, c.prepare});
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(lines(o.err).size(), 1u) << o.err;
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
    }
    // One mebibyte exactly is read.
    const Outcome full = runShort({{"--config", "full.cfg", "--dry-run"}, [](const fs::path& w) {
                                       writeFile(w / "full.cfg", "eta = 0.5\n" + std::string((1 << 20) - 10, '#'));
                                   }});
    EXPECT_EQ(full.status, 0) << full.err;
}

TEST(ConfigFile, SkipsAByteOrderMarkAndRefusesASettingTwice) {
    const Outcome bom = runShort({{"--config", "bom.cfg", "--dry-run"}, [](const fs::path& w) {
                                      writeFile(w / "bom.cfg", "\xef\xbb\xbf" "eta = 0.5\r\n");
                                  }});
    EXPECT_EQ(bom.status, 0) << bom.err;
    EXPECT_NE(bom.out.find("eta = 0.5\n"), std::string::npos);
    for (const char* text : {"batch_size = 2\nbatch-size = 3\n", "eta = 1\n\neta = 1\n", "quiet\nquiet = false\n"}) {
        const Outcome o = runShort({{"--config", "twice.cfg", "--dry-run"}, [&](const fs::path& w) {
                                        writeFile(w / "twice.cfg", text);
                                    }});
        EXPECT_EQ(o.status, 2) << text;
        EXPECT_NE(o.err.find("twice"), std::string::npos) << o.err;
    }
}

TEST(Messages, ShowAShortValueWithControlCharactersEscaped) {
    const std::string huge(100000, '7');
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--eta", huge + "x"}, std::vector<std::string>{"--eta", "1\x1b[2J\n2"},
          std::vector<std::string>{"--config", "c.cfg"}}) {
        const Outcome o = runShort({args, [&](const fs::path& w) { writeFile(w / "c.cfg", "eta = " + huge + "\n"); }});
        EXPECT_EQ(o.status, 2);
        ASSERT_EQ(lines(o.err).size(), 1u) << o.err.substr(0, 300);
        EXPECT_LT(o.err.size(), 250u) << o.err.substr(0, 300);
        for (const char c : o.err.substr(0, o.err.size() - 1))
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << "a control character in " << o.err;
    }
    const Outcome escaped = runShort({{"--eta", "1\x1b"}});
    EXPECT_NE(escaped.err.find("'1\\x1b'"), std::string::npos) << escaped.err;
}

}  // namespace
