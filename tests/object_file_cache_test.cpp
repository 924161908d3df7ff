// The parse cache: reused while a file is unchanged, read again on any change.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "object_file_support.h"
#include "platform/limits.h"
#include "platform/objfile.h"
#include "platform/objfile_io.h"
#include "platform/objfile_text.h"
#include "platform/slottree.h"
#include "platform/util.h"

namespace mensura {
namespace {

using test::Backdate;
using test::FileExists;
using test::ListDir;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string& kData = test::kObjfileData;

// ---------------------------------------------------------------------------
// The parse cache

TEST(ObjectFileCache, UnchangedFileIsParsedOnce) {
  TempDir tmp;
  std::string file = tmp / "cached.rvx";
  WriteFile(file, "[A]\nX = 1\n");
  Backdate(file, time(nullptr) - 100);
  ASSERT_NE(objfile_open_read(file.c_str()), 0);
  ASSERT_NE(objfile_close(file.c_str()), 0);
  unsigned long parsed = objfile_parse_count();
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(objfile_open_read(file.c_str()), 0);
    ASSERT_NE(objfile_close(file.c_str()), 0);
  }
  EXPECT_EQ(objfile_parse_count(), parsed);
}

TEST(ObjectFileCache, ClosedFilesBeyondTheBudgetAreDropped) {
  TempDir tmp;
  std::vector<std::string> files;
  for (int i = 0; i < 70; ++i) {
    std::string number = std::to_string(i);
    files.push_back(tmp / ("f" + number + ".rvx"));
    WriteFile(files.back(), "[A]\nX = " + number + "\n");
    Backdate(files.back(), time(nullptr) - 100);
    ASSERT_NE(objfile_open_read(files.back().c_str()), 0);
    ASSERT_NE(objfile_close(files.back().c_str()), 0);
  }
  unsigned long parsed = objfile_parse_count();
  ASSERT_NE(objfile_open_read(files.back().c_str()), 0);  // recent: still cached
  ASSERT_NE(objfile_close(files.back().c_str()), 0);
  EXPECT_EQ(objfile_parse_count(), parsed);
  ASSERT_NE(objfile_open_read(files.front().c_str()), 0);  // oldest: read again
  double x = -1;
  EXPECT_NE(objfile_read_number(files.front().c_str(), "A", "X", &x, ""), 0);
  ASSERT_NE(objfile_close(files.front().c_str()), 0);
  EXPECT_EQ(objfile_parse_count(), parsed + 1);
  EXPECT_EQ(x, 0);
}

TEST(ObjectFileCache, ChangeOfSameSizeInTheSameSecondIsSeen) {
  TempDir tmp;
  std::string file = tmp / "racy.rvx";
  double x = 0;
  WriteFile(file, "[A]\nX = 1\n");
  ASSERT_NE(objfile_open_read(file.c_str()), 0);
  ASSERT_NE(objfile_read_number(file.c_str(), "A", "X", &x, ""), 0);
  ASSERT_NE(objfile_close(file.c_str()), 0);
  EXPECT_EQ(x, 1);
  // Same size, and the mtime put back: only the racy-clean rule can tell.
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  WriteFile(file, "[A]\nX = 2\n");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_NE(objfile_open_read(file.c_str()), 0);
  ASSERT_NE(objfile_read_number(file.c_str(), "A", "X", &x, ""), 0);
  ASSERT_NE(objfile_close(file.c_str()), 0);
  EXPECT_EQ(x, 2);
}

TEST(ObjectFileCache, ChangedFileIsReadAgain) {
  TempDir tmp;
  std::string file = tmp / "changed.rvx";
  WriteFile(file, "[A]\nX = 1\n");
  Backdate(file, time(nullptr) - 100);
  double x = 0;
  ASSERT_NE(objfile_open_read(file.c_str()), 0);
  ASSERT_NE(objfile_close(file.c_str()), 0);
  // Same size, another mtime (even an older one).
  WriteFile(file, "[A]\nX = 3\n");
  Backdate(file, time(nullptr) - 200);
  ASSERT_NE(objfile_open_read(file.c_str()), 0);
  ASSERT_NE(objfile_read_number(file.c_str(), "A", "X", &x, ""), 0);
  ASSERT_NE(objfile_close(file.c_str()), 0);
  EXPECT_EQ(x, 3);
  // Replaced by another file (new inode), same size and mtime.
  std::string other = tmp / "other.rvx";
  WriteFile(other, "[A]\nX = 4\n");
  Backdate(other, time(nullptr) - 200);
  ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
  ASSERT_NE(objfile_open_read(file.c_str()), 0);
  ASSERT_NE(objfile_read_number(file.c_str(), "A", "X", &x, ""), 0);
  ASSERT_NE(objfile_close(file.c_str()), 0);
  EXPECT_EQ(x, 4);
  // Removed: no longer opens for reading.
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_EQ(objfile_open_read(file.c_str()), 0);
}

}  // namespace
}  // namespace mensura
