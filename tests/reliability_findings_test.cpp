// Faults the fuzz targets found, each as a readable case. The inputs that
// found them are also in the fuzz corpus, replayed by CTest.
#include <string>
#include <vector>

#include "platform/objfile.h"
#include "platform/objfile_text.h"
#include "test_support.h"

namespace mensura {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

struct CommitCase {
  const char* name;
  const char* before;
  const char* expected;  // the file after writing T = "x" into [A]
};

// A last line ending in a lone CR reads as a complete line; a commit that
// appended after it used to add a second CR ("\r\r\n"), and the file then
// no longer parsed.
const std::vector<CommitCase> kCommitCases = {
    {"LoneCrAfterTheLastAttribute", "[A]\r\nX = 1\r", "[A]\r\nX = 1\r\nT = \"x\"\r\n"},
    // No line feed to learn the file's line end from: new lines get a bare LF.
    {"LoneCrAfterTheHeader", "[A]\r", "[A]\r\nT = \"x\"\n"},
    {"LoneCrBeforeANewObject", "[B]\r\nY = 2\r", "[B]\r\nY = 2\r\n\r\n[A]\r\nT = \"x\"\r\n"},
    {"NoLineEndAtAll", "[A]\nX = 1", "[A]\nX = 1\nT = \"x\"\n"},
};

TEST(FuzzFindings, CommitAfterALastLineWithoutLineFeedKeepsTheFileReadable) {
  for (const CommitCase& c : kCommitCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "f";
    WriteFile(path + ".rvx", c.before);
    ASSERT_NE(objfile_open_update(path.c_str()), 0) << objfile_last_error();
    ASSERT_NE(objfile_write_text(path.c_str(), "A", "T", "x"), 0);
    ASSERT_EQ(objfile_close(path.c_str()), 1) << objfile_last_error();
    std::string after = ReadFile(path + ".rvx");
    EXPECT_EQ(after, c.expected);
    ObjDocument doc;
    std::string error;
    EXPECT_TRUE(ParseObjectText(after, "f.rvx", &doc, &error)) << error;
  }
}

}  // namespace
}  // namespace mensura
