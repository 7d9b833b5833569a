// The reference pages name what the program has: every option (of --help,
// every row of --list-settings among them) in docs/running.md's option
// table, every key of a run summary in its field table, and every update
// rule where the pages list the rules. The lists come from the program, so
// a new setting, key or rule without its docs row fails here.
#include <cctype>

#include "settings_test_run.h"

namespace {

const fs::path docs = fs::path(FFNN_SOURCE_DIR) / "docs";

// The rows of the Markdown table whose header row begins with "| first |",
// each row's cells without their padding.
std::vector<std::vector<std::string>> tableOf(const std::string& page, const std::string& first) {
    std::vector<std::vector<std::string>> rows;
    bool inside = false;
    for (const std::string& line : lines(page)) {
        if (!inside) {
            inside = line.rfind("| " + first + " |", 0) == 0;
            continue;
        }
        if (line.empty() || line[0] != '|') break;
        if (line.rfind("| ---", 0) == 0) continue;
        std::vector<std::string> cells;
        // A cell ends at a '|' that is not escaped ("on\|off").
        std::string cell;
        for (size_t i = 1; i < line.size(); i++) {
            if (line[i] == '|' && line[i - 1] != '\\') {
                const size_t start = cell.find_first_not_of(' '), end = cell.find_last_not_of(' ');
                cells.push_back(start == std::string::npos ? "" : cell.substr(start, end - start + 1));
                cell.clear();
            } else {
                cell += line[i];
            }
        }
        rows.push_back(cells);
    }
    return rows;
}

// The long option a --help line lists ("  -h,--help ...", "  --eta X ..."), or "".
// (Parsed by hand: GCC 12's <regex> warns in the sanitizer build.)
std::string listedOption(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    if (i == 0) return "";
    if (i + 2 < line.size() && line[i] == '-' && line[i + 1] != '-' && line[i + 2] == ',') i += 3;
    if (line.compare(i, 2, "--") != 0) return "";
    size_t end = i + 2;
    while (end < line.size() && (std::islower(static_cast<unsigned char>(line[end])) ||
                                 std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '-'))
        end++;
    return end > i + 2 ? line.substr(i, end - i) : "";
}

// Whether text names `name` as code: "`name`", "`name X`" or "`name,".
bool namesInCode(const std::string& text, const std::string& name) {
    for (const char* end : {"`", " ", ","})
        if (text.find("`" + name + end) != std::string::npos) return true;
    return false;
}

TEST(Docs, RunningNamesEveryOptionInItsTable) {
    const std::string page = readFile(docs / "running.md");
    const auto table = tableOf(page, "Option");
    ASSERT_FALSE(table.empty()) << "docs/running.md has no option table";
    std::vector<std::string> options;
    for (const json& row : listSettings()) options.push_back(row["option"]);
    // The program's own options, as --help lists them ("  -h,--help", "  --eta X").
    const Outcome help = runShort({{"--help"}});
    ASSERT_EQ(help.status, 0);
    for (const std::string& line : lines(help.out)) {
        const std::string option = listedOption(line);
        if (!option.empty()) options.push_back(option);
    }
    std::sort(options.begin(), options.end());
    options.erase(std::unique(options.begin(), options.end()), options.end());
    ASSERT_GT(options.size(), 5u);
    for (const std::string& option : options) {
        const bool documented = std::any_of(table.begin(), table.end(), [&](const std::vector<std::string>& row) {
            return !row.empty() && namesInCode(row[0], option);
        });
        EXPECT_TRUE(documented) << option << " has no row in docs/running.md's option table";
    }
}

TEST(Docs, RunningNamesEverySummaryKey) {
    const Outcome o = runShort({{"--seed", "1", "--delta-iterations", "1", "--summary", "s.json"}});
    ASSERT_EQ(o.status, 0) << o.err;
    const json summary = json::parse(o.after.at("s.json"));
    const auto table = tableOf(readFile(docs / "running.md"), "Field");
    ASSERT_FALSE(table.empty()) << "docs/running.md has no table of the summary's fields";
    std::map<std::string, std::string> described;  // key -> its row's text
    for (const auto& row : table)
        if (row.size() >= 2 && row[0].size() > 2 && row[0].front() == '`' && row[0].back() == '`')
            described[row[0].substr(1, row[0].size() - 2)] = row[1];
    for (const auto& item : summary.items())
        EXPECT_EQ(described.count(item.key()), 1u) << "the summary's " << item.key() << " has no row";
    // The settings' and the build's keys are named in their rows.
    for (const std::string& name : summarySettingNames())
        EXPECT_TRUE(namesInCode(described["settings"], name)) << "the settings row lacks " << name;
    for (const auto& item : summary["build"].items())
        EXPECT_TRUE(namesInCode(described["build"], item.key())) << "the build row lacks " << item.key();
}

TEST(Docs, NameEveryRule) {
    const json table = listSettings();
    const auto rule = std::find_if(table.begin(), table.end(), [](const json& r) { return r["name"] == "rule"; });
    ASSERT_NE(rule, table.end());
    const json& choices = (*rule)["choices"];
    ASSERT_FALSE(choices.empty());
    const auto options = tableOf(readFile(docs / "running.md"), "Option");
    const auto row = std::find_if(options.begin(), options.end(),
                                  [](const std::vector<std::string>& r) { return !r.empty() && namesInCode(r[0], "--rule"); });
    ASSERT_NE(row, options.end()) << "docs/running.md has no --rule row";
    std::string meaning = row->size() > 2 ? (*row)[2] : "", accepted = row->size() > 3 ? (*row)[3] : "";
    std::transform(meaning.begin(), meaning.end(), meaning.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string formulas = readFile(docs / "rules.md");
    for (const json& choice : choices) {
        const std::string value = std::to_string(choice["value"].get<int>()), name = choice["name"];
        EXPECT_NE(meaning.find(value + " " + name), std::string::npos) << "running.md's --rule row lacks " << value
                                                                         << " " << name;
        EXPECT_NE(formulas.find("**Rule " + value + ","), std::string::npos) << "rules.md has no paragraph of rule "
                                                                               << value;
    }
    EXPECT_EQ(accepted, "0 .. " + std::to_string(choices.back()["value"].get<int>()));
}

}  // namespace
