// Commits: only written lines change, locks and merges, failures leave the old file.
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

// Checks what a commit does to the bytes on disk, to links and modes, and to the folder around the
// file. The usual path is to put a small text into a temporary folder, open it for update, hold
// some writes, and let objfile_close carry out the commit. The results are then read from the file
// itself, by bytes or through a fresh parse, and a folder listing shows whether a temporary file
// stayed behind. Fault tests swap entries of the shared table behind objfile_io() just before the
// close and reset it right after. The last test runs long series of commits beside a simple
// in-memory model.
const std::string& kData = test::kObjfileData;

// ---------------------------------------------------------------------------
// Commits

struct WriteStep {
  // The kind decides which fields count: kNumber reads number, kText reads text, and kObject reads
  // neither of them nor attribute, so those may be null or zero.
  enum Kind { kNumber, kText, kObject } kind;
  const char* object;
  const char* attribute;
  const char* text;
  double number;
};

// The assertions return from this helper only, not from the test that called it. After a failed
// step the caller still goes on to close the file, with the remaining steps left out.
void Apply(const char* p, const std::vector<WriteStep>& steps) {
  for (const WriteStep& s : steps) {
    switch (s.kind) {
      case WriteStep::kNumber:
        ASSERT_NE(objfile_write_number(p, s.object, s.attribute, s.number), 0);
        break;
      case WriteStep::kText:
        ASSERT_NE(objfile_write_text(p, s.object, s.attribute, s.text), 0);
        break;
      case WriteStep::kObject:
        ASSERT_NE(objfile_ensure_object(p, s.object, ""), 0);
        break;
    }
  }
}

// Each golden case applies all its steps within one open, so a single commit must merge them. In
// the first case LENGTH.FT is written as 1.0 and then as 3.28084 under lower-case names; both
// reach the same attribute, and the file must show the second value.
TEST(ObjectFileCommit, OnlyTheWrittenLinesChange) {
  struct Golden {
    const char* name;
    std::vector<WriteStep> steps;
  } goldens[] = {
      {"commit",
       {
           {WriteStep::kNumber, "LENGTH", "FT", nullptr, 1.0},
           {WriteStep::kNumber, "length", "ft", nullptr, 3.28084},  // the last write wins
           {WriteStep::kNumber, "LENGTH", "M", nullptr, 1.0},       // same literal: same bytes
           {WriteStep::kText, "in to mm", "IN", "1\n2\n3", 0},
           {WriteStep::kNumber, "LENGTH", "YD", nullptr, 0.9144},
           {WriteStep::kObject, "Empty", nullptr, nullptr, 0},
           {WriteStep::kText, "Empty", "NOTE", "a \"quoted\" text", 0},
           {WriteStep::kObject, "New Object", nullptr, nullptr, 0},
           {WriteStep::kNumber, "New Object", "odd = name", nullptr, 0.1},
       }},
      {"crlf",
       {
           {WriteStep::kText, "A", "Y", "2", 0},
           {WriteStep::kNumber, "A", "Z", nullptr, 3},
           {WriteStep::kText, "B", "W", "w", 0},
       }},
      {"no-final-lf",
       {
           {WriteStep::kNumber, "A", "Z", nullptr, 3},
           {WriteStep::kText, "B", "W", "w", 0},
       }},
  };
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.name);
    TempDir tmp;
    std::string file = tmp / "golden.rvx";
    WriteFile(file, ReadFile(kData + "/objfile/" + g.name + "-input.rvx"));
    ASSERT_NE(objfile_open_update(file.c_str()), 0) << objfile_last_error();
    Apply(file.c_str(), g.steps);
    ASSERT_NE(objfile_close(file.c_str()), 0) << objfile_last_error();
    EXPECT_EQ(ReadFile(file), ReadFile(kData + "/objfile/" + g.name + "-expected.rvx"));
    // The listing must hold the golden file alone, so a temporary or lock file left by the commit
    // would fail here.
    EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"golden.rvx"});
  }
}

TEST(ObjectFileCommit, OpenForUpdateWithoutWritesKeepsBytesAndMtime) {
  TempDir tmp;
  std::string file = tmp / "keep.rvx";
  // The blanks after the header and the missing ones around '=' are not what a writer would
  // produce, so a file formatted anew would differ.
  const std::string content = "[A]   \n X=1 # odd spacing\n";
  WriteFile(file, content);
  // A fixed time far in the past reveals a rewrite even when the bytes come out the same, because
  // a new file would carry the current time.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_NE(objfile_open_update(file.c_str()), 0);
  ASSERT_NE(objfile_ensure_object(file.c_str(), "a", ""), 0);  // exists already: not a write
  ASSERT_NE(objfile_close(file.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(ReadFile(file), content);
}

TEST(ObjectFileCommit, ALinkStaysALink) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "real").c_str(), 0755), 0);
  std::string target = tmp / "real/data.rvx";
  std::string link = tmp / "link.rvx";
  WriteFile(target, "[A]\nX = 1\n");
  // A relative link is resolved from the folder holding the link. Renaming a new file onto the
  // link's own path would replace the link, so the commit has to work on the target's path.
  ASSERT_EQ(symlink("real/data.rvx", link.c_str()), 0);
  ASSERT_NE(objfile_open_update(link.c_str()), 0);
  ASSERT_NE(objfile_write_number(link.c_str(), "A", "X", 2), 0);
  ASSERT_NE(objfile_close(link.c_str()), 0) << objfile_last_error();
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(target), "[A]\nX = 2\n");
  EXPECT_EQ(ListDir(tmp / "real"), std::vector<std::string>{"data.rvx"});
}

// A link whose target does not exist yet: the commit creates the target
// (through a chain of links, relative ones included) and keeps every link.
// A loop of links does not open and creates nothing.
TEST(ObjectFileCommit, ADanglingLinkGetsItsTargetCreated) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "real").c_str(), 0755), 0);
  const std::string link = tmp / "link.rvx";
  const std::string hop = tmp / "real/hop.rvx";
  ASSERT_EQ(symlink("real/hop.rvx", link.c_str()), 0);
  // This hop resolves from real/, not from the folder of the first link: link.rvx leads to
  // real/hop.rvx, and data.rvx there means real/data.rvx. Resolving it against the starting folder
  // would create the file one level too high.
  ASSERT_EQ(symlink("data.rvx", hop.c_str()), 0);
  ASSERT_NE(objfile_open_update(link.c_str()), 0);
  ASSERT_NE(objfile_write_number(link.c_str(), "A", "X", 2), 0);
  ASSERT_NE(objfile_close(link.c_str()), 0) << objfile_last_error();
  struct stat st;
  for (const std::string& l : {link, hop}) {
    ASSERT_EQ(lstat(l.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << l;
  }
  EXPECT_EQ(ReadFile(tmp / "real/data.rvx"), "[A]\nX = 2\n");
  ASSERT_NE(objfile_open_read(link.c_str()), 0);
  double x = 0;
  EXPECT_NE(objfile_read_number(link.c_str(), "A", "X", &x, ""), 0);
  EXPECT_EQ(x, 2);
  objfile_close(link.c_str());

  const std::string loop = tmp / "loop.rvx";
  // The link names itself, so following it never reaches a file and the system reports ELOOP,
  // whose text is looked for below.
  ASSERT_EQ(symlink("loop.rvx", loop.c_str()), 0);
  EXPECT_EQ(objfile_open_update(loop.c_str()), 0);
  EXPECT_NE(std::string(objfile_last_error()).find("Too many levels of symbolic links"),
            std::string::npos)
      << objfile_last_error();
  ASSERT_EQ(lstat(loop.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The three entries are real, link.rvx and loop.rvx.
  EXPECT_EQ(ListDir(tmp.path()).size(), 3u) << "no temporary left";
}

TEST(ObjectFileCommit, CommitKeepsTheFileMode) {
  TempDir tmp;
  std::string file = tmp / "mode.rvx";
  WriteFile(file, "[A]\nX = 1\n");
  // Mode 0640 differs from the 0644 that a new file commonly gets under a umask of 022, so a
  // replacement that did not take over the old mode would show.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_NE(objfile_open_update(file.c_str()), 0);
  ASSERT_NE(objfile_write_number(file.c_str(), "A", "X", 2), 0);
  ASSERT_NE(objfile_close(file.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(file), "[A]\nX = 2\n");
}

// Processes writing different attributes of one file all keep their writes,
// also when the file does not exist yet (the first commits lock the folder).
TEST(ObjectFileCommit, ProcessesWritingOneFileAllKeepTheirWrites) {
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "existing file" : "missing file");
    TempDir tmp;
    std::string file = tmp / "shared.rvx";
    if (exists) WriteFile(file, "[Shared]\n");
    constexpr int kRounds = 30;
    constexpr int kWriters = 3;
    // Reports failure through its result instead of an assertion, because it also runs in forked
    // children, where a recorded test failure would not reach the parent. Each round is a whole
    // open, write and close, so every process makes 30 commits that compete with the others.
    auto writer = [&](int id) {
      for (int i = 0; i < kRounds; ++i) {
        if (!objfile_open_update(file.c_str())) return false;
        std::string name = "w" + std::to_string(id) + "_" + std::to_string(i);
        if (!objfile_write_number(file.c_str(), "Shared", name.c_str(), i)) return false;
        if (!objfile_close(file.c_str())) return false;
      }
      return true;
    };
    std::vector<pid_t> children;
    for (int id = 1; id < kWriters; ++id) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      // _exit ends the child at once: it neither returns into the test and its cleanup nor flushes
      // output buffers copied from the parent.
      if (child == 0) _exit(writer(id) ? 0 : 1);
      children.push_back(child);
    }
    // The parent is writer 0 and runs alongside the children. Its result is checked without a
    // fatal assertion, so the children are still waited for if it fails.
    bool parent_ok = writer(0);
    EXPECT_TRUE(parent_ok) << objfile_last_error();
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ObjDocument doc;
    std::string error;
    ASSERT_TRUE(ParseObjectFile(file, &doc, &error)) << error;
    // Racing first commits must agree on one [Shared] object. A lost update would show in the
    // count below, which expects 30 * 3 = 90 attributes.
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc.object(0).attributes.size(), static_cast<std::size_t>(kRounds * kWriters));
    for (int id = 0; id < kWriters; ++id) {
      for (int i = 0; i < kRounds; ++i) {
        std::string name = "w" + std::to_string(id) + "_" + std::to_string(i);
        EXPECT_NE(doc.Find("Shared", name), nullptr) << name;
      }
    }
    EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"shared.rvx"});
  }
}

TEST(ObjectFileCommit, WritesOfAnotherProcessAfterOurOpenAreKept) {
  TempDir tmp;
  std::string file = tmp / "merge.rvx";
  WriteFile(file, "[A]\nX = 1\n");
  ASSERT_NE(objfile_open_update(file.c_str()), 0);
  ASSERT_NE(objfile_write_number(file.c_str(), "A", "Y", 2), 0);
  // Someone else changes the file while it is open here.
  WriteFile(file, "# edited\n[A]\nX = 5\n[B]\nZ = 3\n");
  ASSERT_NE(objfile_close(file.c_str()), 0);
  // Only Y was written here, so X keeps the other writer's 5. Y lands at the end of [A], before
  // [B], which shows that the held write is applied to the file as it is at the close, not to the
  // text read at the open.
  EXPECT_EQ(ReadFile(file), "# edited\n[A]\nX = 5\nY = 2\n[B]\nZ = 3\n");
}

TEST(ObjectFileCommit, AFileThatStoppedParsingIsNotOverwritten) {
  TempDir tmp;
  std::string file = tmp / "broken.rvx";
  WriteFile(file, "[A]\nX = 1\n");
  ASSERT_NE(objfile_open_update(file.c_str()), 0);
  ASSERT_NE(objfile_write_number(file.c_str(), "A", "X", 2), 0);
  const std::string broken = "[A]\nX = oops\n";
  WriteFile(file, broken);
  EXPECT_EQ(objfile_close(file.c_str()), 0);
  EXPECT_EQ(std::string(objfile_last_error()),
            file + ":2:5: expected a number, a quoted text or a list");
  EXPECT_EQ(ReadFile(file), broken);
  // A failed close still ends the open, and the held write goes with it.
  EXPECT_EQ(objfile_is_open(file.c_str()), 0);
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"broken.rvx"});
}

// Fault injection: a failing rename leaves the old file and no temporary file.
int FailingRename(const char*, const char*) {
  // EXDEV is the error rename gives when the two paths are on different file systems.
  errno = EXDEV;
  return -1;
}

TEST(ObjectFileCommit, FailedRenameKeepsTheOldFile) {
  TempDir tmp;
  std::string file = tmp / "faulty.rvx";
  const std::string content = "[A]\nX = 1\n";
  WriteFile(file, content);
  ASSERT_NE(objfile_open_update(file.c_str()), 0);
  ASSERT_NE(objfile_write_number(file.c_str(), "A", "X", 2), 0);
  // Installed after the open and the write, so only the commit meets the fault.
  objfile_io().rename = FailingRename;
  int closed = objfile_close(file.c_str());
  // The table outlives this test, so it is restored before any check; a failing assertion could
  // otherwise leave the stub in place for later tests.
  objfile_io_reset();
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(objfile_is_open(file.c_str()), 0);
  EXPECT_EQ(ReadFile(file), content);
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"faulty.rvx"});
  // The message must carry the errno of the rename itself, even though removing the temporary file
  // comes after it.
  EXPECT_EQ(std::string(objfile_last_error()),
            file + ": cannot replace: " + std::strerror(EXDEV));
  // The write is gone with the failed commit; the file still opens.
  ASSERT_NE(objfile_open_read(file.c_str()), 0);
  double x = 0;
  EXPECT_NE(objfile_read_number(file.c_str(), "A", "X", &x, ""), 0);
  EXPECT_EQ(x, 1);
  EXPECT_NE(objfile_close(file.c_str()), 0);
}

// A writer killed between creating its temporary file and the rename leaves
// that file behind; the next commit removes it, but never one of a live
// process.
TEST(ObjectFileCommit, TemporariesOfDeadWritersAreRemoved) {
  TempDir tmp;
  std::string file = tmp / "litter.rvx";
  WriteFile(file, "[A]\nX = 1\n");
  const std::string dead = ".litter.rvx.tmp2147483646-7";  // beyond any pid_max
  // The parent process is certainly another process and normally still running, so its id stands
  // for a live writer.
  const std::string live = ".litter.rvx.tmp" + std::to_string(::getppid()) + "-1";
  const std::string other = ".other.rvx.tmp2147483646-1";   // another file's
  for (const std::string& name : {dead, live, other}) WriteFile(tmp / name, "partial");
  ASSERT_NE(objfile_open_update(file.c_str()), 0);
  ASSERT_NE(objfile_write_number(file.c_str(), "A", "X", 2), 0);
  ASSERT_NE(objfile_close(file.c_str()), 0);
  // ListDir sorts by bytes and '.' comes before the letters, so the two dot files precede
  // litter.rvx.
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{live, other, "litter.rvx"}));
  EXPECT_EQ(ReadFile(file), "[A]\nX = 2\n");
}

// Every system call of a commit failing in turn: the close reports it, the
// file keeps its bytes, no temporary file stays behind.
int FailOpen(const char*, int, mode_t) {
  errno = EMFILE;
  return -1;
}
ssize_t FailWrite(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}
ssize_t ShortThenFailWrite(int fd, const void* data, std::size_t size) {
  static bool first = true;
  // The flag flips on each call and keeps its value between calls: the first call writes at most
  // three bytes, the second fails, the third would write again. A commit that took the short count
  // for success would never make the second call and would replace the file with a truncated one.
  first = !first;
  if (!first) return ::write(fd, data, size > 3 ? 3 : size);  // a short write first
  errno = ENOSPC;
  return -1;
}
int FailFsync(int) {
  errno = EIO;
  return -1;
}
// Closes the descriptor for real before reporting the error, so the fault does not leak one. A
// close can report a write error that came late, and the commit must then not go on to the rename.
int FailClose(int fd) {
  ::close(fd);
  errno = EIO;
  return -1;
}

TEST(ObjectFileCommit, EachFailingCallLeavesTheOldFile) {
  struct Fault {
    const char* name;
    // Replaces one entry of the table; the others stay real, so each case reaches exactly the step
    // it names. The lambdas capture nothing and therefore convert to plain function pointers.
    void (*install)(ObjfileIo&);
    const char* reason;
  } faults[] = {
      {"open", [](ObjfileIo& io) { io.open = FailOpen; }, "cannot open"},
      {"write", [](ObjfileIo& io) { io.write = FailWrite; }, "cannot write"},
      {"short write", [](ObjfileIo& io) { io.write = ShortThenFailWrite; }, "cannot write"},
      {"fsync", [](ObjfileIo& io) { io.fsync = FailFsync; }, "cannot sync"},
      {"close", [](ObjfileIo& io) { io.close = FailClose; }, "cannot write"},
      {"rename", [](ObjfileIo& io) { io.rename = FailingRename; }, "cannot replace"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    TempDir tmp;
    std::string file = tmp / "faulty.rvx";
    const std::string content = "[A]\nX = 1\n";
    WriteFile(file, content);
    ASSERT_NE(objfile_open_update(file.c_str()), 0);
    // The text is well over three bytes, so the short write case cannot finish in its first call.
    ASSERT_NE(
        objfile_write_text(file.c_str(), "A", "Y", "a text long enough to need several writes"), 0);
    f.install(objfile_io());
    int closed = objfile_close(file.c_str());
    objfile_io_reset();
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(ReadFile(file), content);
    EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"faulty.rvx"});
    EXPECT_NE(std::string(objfile_last_error()).find(f.reason), std::string::npos)
        << objfile_last_error();
    // Nothing is left half done: the next commit works.
    ASSERT_NE(objfile_open_update(file.c_str()), 0);
    ASSERT_NE(objfile_write_number(file.c_str(), "A", "X", 2), 0);
    ASSERT_NE(objfile_close(file.c_str()), 0) << objfile_last_error();
    // Y is absent: the write of the failed commit must not come back with the next one.
    EXPECT_EQ(ReadFile(file), "[A]\nX = 2\n");
  }
}

TEST(ObjectFileCommit, ReadOnlyFileIsNotReplaced) {
  // Root passes permission checks, so the refusal tested here would not happen.
  if (geteuid() == 0) GTEST_SKIP() << "root may write anything";
  TempDir tmp;
  std::string file = tmp / "ro.rvx";
  WriteFile(file, "[A]\nX = 1\n");
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  ASSERT_NE(objfile_open_update(file.c_str()), 0);
  ASSERT_NE(objfile_write_number(file.c_str(), "A", "X", 2), 0);
  // Renaming needs write permission on the folder, not on the file, so the system alone would let
  // a commit replace a 0444 file. The open for update and the held write succeed; the refusal
  // comes at the close.
  EXPECT_EQ(objfile_close(file.c_str()), 0);
  EXPECT_EQ(ReadFile(file), "[A]\nX = 1\n");
}

// Many commits in a row, each building on the positions the previous one
// left (no parse in between), checked against a plain model of the file.
struct ModelAttribute {
  std::string name;
  // 'r' is a number, 'c' a text without line feeds here, and 'x' a text with line feeds, which the
  // parser yields from a list.
  char type;
  std::string text;
};
struct ModelObject {
  std::string name;
  std::vector<ModelAttribute> attributes;
};

// Returns null when no object matches. The pointer goes into the vector, so it is valid only until
// an object is added.
ModelObject* FindModelObject(std::vector<ModelObject>& model, const std::string& name) {
  for (ModelObject& o : model) {
    if (EqualsIgnoreCase(o.name, name)) return &o;
  }
  return nullptr;
}

// Compares by position, so the order of objects and attributes counts as well as their content.
// Names must match in case too: the spelling that first created an entry stays. The sizes are
// asserted before the indexing that relies on them.
void ExpectFileMatches(const std::string& file, const std::vector<ModelObject>& model) {
  ObjDocument doc;
  std::string error;
  ASSERT_TRUE(ParseObjectFile(file, &doc, &error)) << error << "\n" << ReadFile(file);
  ASSERT_EQ(doc.size(), model.size()) << ReadFile(file);
  for (std::size_t o = 0; o < model.size(); ++o) {
    const ObjObject& got = doc.object(o);
    EXPECT_EQ(got.name, model[o].name);
    ASSERT_EQ(got.attributes.size(), model[o].attributes.size()) << ReadFile(file);
    for (std::size_t a = 0; a < got.attributes.size(); ++a) {
      EXPECT_EQ(got.attributes[a].name, model[o].attributes[a].name);
      EXPECT_EQ(got.attributes[a].type, model[o].attributes[a].type);
      EXPECT_EQ(got.attributes[a].text, model[o].attributes[a].text);
    }
  }
}

TEST(ObjectFileCommit, ManyCommitsInARowMatchAModel) {
  const char* starts[] = {
      "",
      "[A]\nX = 1",                                  // no line feed at the end
      "# head\r\n[A]\r\nX = 1 # one\r\n\r\n[B]\r\n",  // CRLF, an empty last object
      "[A]\n  X = [1,\n    2]   # list\n# tail comment\n[B]\n\tY = \"y\"\n",
      "[b]",                    // a header without a line feed, no attributes
      "[A]\nX = 1\n# the end",  // a comment without a line feed
  };
  // A fixed seed makes each run repeat the same commits, so a failure can be reproduced. It is not
  // reset between starts, so each start text gets its own sequence.
  unsigned seed = 12345;
  auto next = [&seed](unsigned n) {
    // Unsigned arithmetic wraps by definition. The high half is used because the low bits of such
    // a generator repeat after short periods; the result lies in 0 to n - 1.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  // Some names hold characters with a meaning in the format, such as ']', '=' and a leading '#',
  // so the commit has to quote them in a way the parser reads back.
  const char* object_names[] = {"A", "b", "New one", "odd ] name", "C"};
  const char* attribute_names[] = {"X", "y", "Z", "with = sign", "#b", "w w"};
  for (const char* start : starts) {
    SCOPED_TRACE(start);
    TempDir tmp;
    std::string file = tmp / "model.rvx";
    WriteFile(file, start);
    std::vector<ModelObject> model;
    {
      ObjDocument doc;
      std::string error;
      ASSERT_TRUE(ParseObjectText(start, "start", &doc, &error)) << error;
      for (const ObjObject& o : doc.objects()) {
        // str() gives strings of the model's own, which are needed after the parsed document goes
        // out of scope.
        ModelObject m{o.name.str(), {}};
        for (const ObjAttribute& a : o.attributes)
          m.attributes.push_back({a.name.str(), a.type, a.text.str()});
        model.push_back(m);
      }
    }
    for (int round = 0; round < 60; ++round) {
      ASSERT_NE(objfile_open_update(file.c_str()), 0) << objfile_last_error();
      int writes = 1 + static_cast<int>(next(4));
      for (int w = 0; w < writes; ++w) {
        std::string object = object_names[next(5)];
        // Changing the case of half the names checks that "b" and "B" reach one object, while the
        // file keeps the spelling it had first.
        if (next(2)) std::transform(object.begin(), object.end(), object.begin(), ::toupper);
        ModelObject* mo = FindModelObject(model, object);
        if (next(6) == 0) {
          ASSERT_NE(objfile_ensure_object(file.c_str(), object.c_str(), ""), 0);
          // Ensuring an object that exists changes nothing, so the model grows only when the
          // lookup found none.
          if (!mo) model.push_back({object, {}});
          continue;
        }
        std::string attribute = attribute_names[next(6)];
        if (next(2)) std::transform(attribute.begin(), attribute.end(), attribute.begin(), ::tolower);
        char type;
        std::string text;
        switch (next(3)) {
          case 0: {
            // Dividing by 7 mostly gives values whose shortest form needs many digits, while
            // multiples give whole numbers: 14 / 7 is written as 2.
            double v = static_cast<double>(next(100000)) / 7.0;
            ASSERT_NE(objfile_write_number(file.c_str(), object.c_str(), attribute.c_str(), v), 0);
            char literal[32];
            text.assign(literal, format_shortest(v, literal));
            type = 'r';
            break;
          }
          case 1:
            // Half of these texts add quotes, a tab, a control byte and a byte that is not valid
            // UTF-8, all of which must read back unchanged.
            text = "text " + std::to_string(next(1000)) + (next(2) ? " \"q\" \t\x01\xff" : "");
            ASSERT_NE(
                objfile_write_text(file.c_str(), object.c_str(), attribute.c_str(), text.c_str()),
                0);
            type = 'c';
            break;
          default:
            // Without the "x" the text ends in a line feed, as in "42\nFT\n". List elements are
            // joined by line feeds, so its last element is empty and must not be lost.
            text = std::to_string(next(100)) + "\nFT\n" + (next(2) ? "x" : "");
            ASSERT_NE(
                objfile_write_text(file.c_str(), object.c_str(), attribute.c_str(), text.c_str()),
                0);
            type = 'x';
        }
        if (!mo) {
          model.push_back({object, {}});
          // Taken again after the push_back, which may have moved the whole vector.
          mo = &model.back();
        }
        bool found = false;
        for (ModelAttribute& ma : mo->attributes) {
          if (EqualsIgnoreCase(ma.name, attribute)) {
            // An overwrite keeps the attribute's place and its first spelling; only type and text
            // change, and a number may become a list.
            ma.type = type;
            ma.text = text;
            found = true;
          }
        }
        if (!found) mo->attributes.push_back({attribute, type, text});
      }
      ASSERT_NE(objfile_close(file.c_str()), 0) << objfile_last_error();
      ExpectFileMatches(file, model);
      // Assertions inside ExpectFileMatches return only from that function, so the test checks for
      // failure here. Later rounds build on this state and would only repeat the first mismatch.
      if (HasFatalFailure() || HasFailure()) return;
      // Now and then someone else rewrites the file (same content, other bytes).
      if (next(10) == 0) {
        ObjDocument doc;
        std::string error;
        ASSERT_TRUE(ParseObjectFile(file, &doc, &error));
        // The added line shifts everything by at least 12 bytes compared with the same text
        // without it, so positions kept from the last commit no longer fit and the next open must
        // parse again. The model stays as it is, because the content is the same.
        WriteFile(file, "# rewritten\n" + WriteObjectText(doc));
      }
    }
  }
}

}  // namespace
}  // namespace mensura
