// Changes to a cached file are seen at the next open, whether the file is
// watched (no stat per open) or checked by stat: each kind of change once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "object_file_support.h"
#include "platform/objfile.h"
#include "platform/objfile_io.h"

namespace mensura {
namespace {

using test::Backdate;
using test::TempDir;
using test::WriteFile;

// Every version of the file has the same size, and the same times: only a
// look at the content (or an event) tells them apart.
std::string Version(const char* value) { return std::string("[A]\nX = \"") + value + "\"\n"; }
const time_t kWhen = std::time(nullptr) - 1000;

std::string Read(const std::string& file) {
  if (!objfile_open_read(file.c_str())) return "(no open)";
  char text[64] = "";
  int ok = objfile_read_text(file.c_str(), "A", "X", text, sizeof text, "");
  objfile_close(file.c_str());
  return ok ? text : "(no read)";
}

void Put(const std::string& file, const char* value) {
  WriteFile(file, Version(value));
  Backdate(file, kWhen);
}

struct Change {
  const char* name;
  std::function<void(const std::string& dir, const std::string& file)> apply;
};

TEST(ChangeWatch, EveryKindOfChangeIsSeenAtTheNextOpen) {
  const Change changes[] = {
      {"written in place, times put back",
       [](const std::string&, const std::string& file) { Put(file, "two"); }},
      {"replaced by a rename",
       [](const std::string& dir, const std::string& file) {
         Put(dir + "/sub/new.rvx", "two");
         ASSERT_EQ(std::rename((dir + "/sub/new.rvx").c_str(), file.c_str()), 0);
       }},
      {"deleted and made again",
       [](const std::string&, const std::string& file) {
         ASSERT_EQ(std::remove(file.c_str()), 0);
         Put(file, "two");
       }},
      {"its folder moved away and another put in its place",
       [](const std::string& dir, const std::string& file) {
         ASSERT_EQ(std::rename((dir + "/sub").c_str(), (dir + "/old").c_str()), 0);
         ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
         Put(file, "two");
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.path();
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    const std::string file = dir + "/sub/f.rvx";
    Put(file, "one");
    ASSERT_EQ(Read(file), "one");
    ASSERT_EQ(Read(file), "one");
    const bool watched = objfile_watched(file.c_str());
    c.apply(dir, file);
    EXPECT_EQ(Read(file), "two") << (watched ? "watched" : "checked by stat");
    // Read again and watched again: a second change in place is seen too.
    if (watched) {
      EXPECT_TRUE(objfile_watched(file.c_str()));
      Put(file, "six");
      EXPECT_EQ(Read(file), "six");
    }
  }
}

// A symbolic link in the path could change where no watch looks: such a
// path is checked by stat, and swapping the link is seen.
TEST(ChangeWatch, ASwappedLinkInThePathIsSeen) {
  TempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_EQ(mkdir((dir + "/a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/b").c_str(), 0700), 0);
  Put(dir + "/a/f.rvx", "one");
  Put(dir + "/b/f.rvx", "two");
  ASSERT_EQ(symlink("a", (dir + "/link").c_str()), 0);
  const std::string file = dir + "/link/f.rvx";
  ASSERT_EQ(Read(file), "one");
  EXPECT_FALSE(objfile_watched(file.c_str()));
  ASSERT_EQ(std::remove((dir + "/link").c_str()), 0);
  ASSERT_EQ(symlink("b", (dir + "/link").c_str()), 0);
  EXPECT_EQ(Read(file), "two");
}

// A child shares the parent's queue of events: reading files of its own, it
// must not take the events the parent needs.
TEST(ChangeWatch, AForkedChildLeavesTheParentItsEvents) {
  TempDir tmp;
  const std::string file = tmp.path() + "/f.rvx";
  Put(file, "one");
  ASSERT_EQ(Read(file), "one");
  ASSERT_EQ(Read(file), "one");
  if (!objfile_watched(file.c_str())) GTEST_SKIP() << "no watches on this file system";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Put(tmp.path() + "/new.rvx", "two");
    bool ok = std::rename((tmp.path() + "/new.rvx").c_str(), file.c_str()) == 0;
    // The child's own reads see the change, by its own checks.
    ok = ok && Read(file) == "two" && Read(file) == "two";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Read(file), "two");
}

}  // namespace
}  // namespace mensura
