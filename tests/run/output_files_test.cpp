// writeFileWhole: the text lands at the path whole, replacing what was
// there, and a failure leaves the path and its folder as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program_run.h"
#include "run/OutputFiles.h"

namespace fs = std::filesystem;

namespace {

class WriteFileWhole : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ffnn_output_files_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // The names in the folder, sorted.
    std::string names() const {
        std::vector<std::string> all;
        for (const auto& entry : fs::directory_iterator(folder)) all.push_back(entry.path().filename().string());
        std::sort(all.begin(), all.end());
        std::string joined;
        for (const std::string& name : all) joined += name + ";";
        return joined;
    }

    fs::path folder;
};

TEST_F(WriteFileWhole, ReplacesTheFileAndALinkAtItsName) {
    const fs::path path = folder / "summary.json";
    ASSERT_TRUE(writeFileWhole(path.string(), "first\n"));
    EXPECT_EQ(readFile(path), "first\n");
    ASSERT_TRUE(writeFileWhole(path.string(), std::string(100000, 'x')));
    EXPECT_EQ(readFile(path), std::string(100000, 'x'));

    const fs::path target = folder / "target.txt", link = folder / "link.txt";
    std::ofstream(target) << "target\n";
    fs::create_symlink(target, link);
    ASSERT_TRUE(writeFileWhole(link.string(), "new\n"));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(readFile(link), "new\n");
    EXPECT_EQ(readFile(target), "target\n") << "the link is replaced, not written through";
    EXPECT_EQ(names(), "link.txt;summary.json;target.txt;") << "no temporary file is left";
}

TEST_F(WriteFileWhole, FailsLeavingThePathAndFolderAsTheyWere) {
    testing::internal::CaptureStderr();
    const fs::path inMissingFolder = folder / "missing" / "summary.json";
    EXPECT_FALSE(writeFileWhole(inMissingFolder.string(), "text\n"));
    const fs::path directory = folder / "summary.json";
    fs::create_directory(directory);
    EXPECT_FALSE(writeFileWhole(directory.string(), "text\n"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ffnn: cannot create '" + (folder / "missing" / ".summary.json.partial").string()),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("ffnn: cannot replace '" + directory.string() + "': Is a directory"), std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_EQ(names(), "summary.json;") << "no temporary file is left";
}

}  // namespace
