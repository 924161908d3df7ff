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

#include "mensura.h"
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

// The properties file for the conversions below: FT in LENGTH with factor
// FACTOR (a text of fixed width), after PADDING bytes of comment lines.
std::string PropsText(const char* factor, std::size_t padding = 0) {
  std::string text;
  const std::string line = "#" + std::string(1022, '-') + "\n";
  while (text.size() < padding) text += line;
  return text +
         "[Equivalent Units ip]\nFT = \"M\"\n[Equivalent Units metric]\nM = \"FT\"\n"
         "[Units and dimensions]\n[BaseDimenUnitMap]\nFT = \"LENGTH\"\nM = \"LENGTH\"\n"
         "[LENGTH]\nM = 1\nFT = " +
         factor + "\n";
}

double FeetToMetres(double feet) {
  double metres = 0;
  char unit[MENSURA_NAME_MAX];
  EXPECT_EQ(units_adjust("FT", "M", &feet, &metres, unit, nullptr, "b"), 1);
  return metres;
}

// An edit in place that keeps the size and puts the modification time back
// (as cp -p, rsync -t and touch -r do) changes the change time: it is seen,
// by single conversions and across units_open.
TEST(ObjectFileCache, EditThatPutsTheTimesBackIsSeen) {
  TempDir tmp;
  const std::string props = tmp / "props";
  const std::string file = props + ".rvx";
  const time_t old = time(nullptr) - 100;
  WriteFile(file, PropsText("3.280839895013123"));
  Backdate(file, old);
  ASSERT_EQ(units_initialize(props.c_str()), 1);
  const char* factors[] = {"3.280839895013123", "6.561679790026246", "9.842519685039370"};
  for (int step = 1; step < 3; ++step) {
    const bool held = step == 2;
    SCOPED_TRACE(held ? "held open" : "single conversions");
    if (held) {
      ASSERT_EQ(units_open(), 1);
    }
    EXPECT_DOUBLE_EQ(FeetToMetres(1), 1 / std::strtod(factors[step - 1], nullptr));
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    const std::string edited = PropsText(factors[step]);
    int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, edited.data(), edited.size(), 0), static_cast<ssize_t>(edited.size()));
    close(fd);
    Backdate(file, old);
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    ASSERT_TRUE(after.st_ino == before.st_ino && after.st_size == before.st_size &&
                after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                after.st_mtim.tv_nsec == before.st_mtim.tv_nsec);
    if (held) {
      ASSERT_EQ(units_close(), 1);
      ASSERT_EQ(units_open(), 1);
    }
    EXPECT_DOUBLE_EQ(FeetToMetres(1), 1 / std::strtod(factors[step], nullptr));
    if (held) {
      ASSERT_EQ(units_close(), 1);
    }
  }
  units_terminate();
}

// A properties file larger than the cache's budget for closed files keeps
// its parse: conversions without units_open do not parse it again, and
// other files going through the cache do not push it out.
TEST(ObjectFileCache, PropertiesOverTheBudgetStayParsed) {
  TempDir tmp;
  const std::string props = tmp / "props";
  const std::string file = props + ".rvx";
  WriteFile(file, PropsText("3.280839895013123", (64u << 20) + (1u << 20)));
  Backdate(file, time(nullptr) - 100);
  ASSERT_EQ(units_initialize(props.c_str()), 1);
  EXPECT_DOUBLE_EQ(FeetToMetres(10), 3.048);
  const unsigned long parsed = objfile_parse_count();
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(FeetToMetres(10), 3.048);
  for (int i = 0; i < 70; ++i) {
    std::string other = tmp / ("other" + std::to_string(i) + ".rvx");
    WriteFile(other, "[A]\nX = 1\n");
    ASSERT_NE(objfile_open_read(other.c_str()), 0);
    ASSERT_NE(objfile_close(other.c_str()), 0);
  }
  const unsigned long others = objfile_parse_count() - parsed;
  EXPECT_DOUBLE_EQ(FeetToMetres(10), 3.048);
  EXPECT_EQ(objfile_parse_count(), parsed + others);
  units_terminate();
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
