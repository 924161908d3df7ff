// Crash test: a child process commits writes in a loop and is killed with
// SIGKILL at random moments. After every kill the file parses, holds either
// the old or the new value of every attribute (all of one commit, since a
// commit replaces the file at once), never goes back to an older commit, and
// keeps the lines nobody wrote byte for byte.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "platform/objfile.h"
#include "platform/objfile_text.h"
#include "test_support.h"

namespace mensura {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kData = MENSURA_TEST_DATA_DIR;
constexpr int kAttributes = 8;
constexpr int kKills = 200;

std::string Name(const char* prefix, int i) { return prefix + std::to_string(i); }
std::string ListText(long generation) {
  return "generation " + std::to_string(generation) + "\nof the \"list\"";
}

// The generation the file holds: every A<i> and L<i> of one commit, or -1
// (with a failure recorded) when the file is torn or mixed.
long Generation(const std::string& file, const std::string& prefix) {
  std::string content = ReadFile(file);
  ObjDocument doc;
  std::string error;
  EXPECT_TRUE(ParseObjectText(content, file, &doc, &error)) << error;
  EXPECT_EQ(content.compare(0, prefix.size(), prefix), 0) << "unwritten lines changed";
  const ObjAttribute* first = doc.Find("DATA", "A0");
  if (!first) return 0;  // no commit reached the file yet
  long generation = static_cast<long>(first->number());
  for (int i = 0; i < kAttributes; ++i) {
    const ObjAttribute* a = doc.Find("DATA", Name("A", i));
    const ObjAttribute* l = doc.Find("DATA", Name("L", i));
    if (!a || !l || a->number() != static_cast<double>(generation) || l->text != ListText(generation)) {
      ADD_FAILURE() << "attribute " << i << " is not of generation " << generation;
      return -1;
    }
  }
  return generation;
}

// The child: from the generation in the file on, commit the next one, for ever.
[[noreturn]] void WriteForever(const std::string& path, long generation) {
  const char* p = path.c_str();
  for (;;) {
    ++generation;
    if (!objfile_open_update(p)) _exit(2);
    for (int i = 0; i < kAttributes; ++i) {
      std::string a = Name("A", i), l = Name("L", i);
      if (!objfile_write_number(p, "DATA", a.c_str(), static_cast<double>(generation))) _exit(3);
      if (!objfile_write_text(p, "DATA", l.c_str(), ListText(generation).c_str())) _exit(3);
    }
    if (!objfile_close(p)) _exit(4);
  }
}

TEST(CrashTest, KilledWritersLeaveTheOldOrTheNewCommit) {
  TempDir dir;
  const std::string path = dir / "crash";
  const std::string file = path + ".rvx";
  const std::string base = ReadFile(kData + "/reliability/crash-base.rvx");
  ASSERT_FALSE(base.empty());
  WriteFile(file, base);
  // Everything up to the DATA header stays as it is.
  const std::string prefix = base.substr(0, base.find("[DATA]"));

  std::mt19937 rng(20261222);
  // Mostly short lives (a kill inside the first commits, often inside a
  // commit), some longer ones that get many commits done.
  std::uniform_int_distribution<int> short_life(0, 4000), long_life(4000, 40000);
  long generation = 0;
  int advanced = 0;
  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) WriteForever(path, generation);
    usleep(static_cast<useconds_t>(kill_no % 4 == 3 ? long_life(rng) : short_life(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer stopped by itself with status " << status;

    long now = Generation(file, prefix);
    ASSERT_GE(now, generation) << "after kill " << kill_no << " the file went back";
    if (now > generation) ++advanced;
    generation = now;
  }
  // The kills must have hit a writer at work, not only before its first commit.
  EXPECT_GT(advanced, kKills / 10);
  EXPECT_GT(generation, 0);
  // A writer killed between creating its temporary file and the rename
  // leaves that file behind until the next commit removes it: at most the
  // last writer's can remain, and nothing else may appear.
  int leftovers = 0;
  if (DIR* d = opendir(dir.path().c_str())) {
    while (dirent* ent = readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == ".." || name == "crash.rvx") continue;
      EXPECT_EQ(name.rfind(".crash.rvx.tmp", 0), 0u) << name;
      ++leftovers;
    }
    closedir(d);
  }
  EXPECT_LE(leftovers, 1);
  std::printf("kills survived: %d (%d of them after new commits), last generation %ld, "
              "temporary files left by killed writers: %d\n",
              kKills, advanced, generation, leftovers);
}

}  // namespace
}  // namespace mensura
