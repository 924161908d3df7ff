// Fault injection into commits: every open, write, fsync, rename and close
// a commit makes is failed in turn. A commit that meets a fault before its
// rename reports failure and leaves the old file byte for byte (or no file,
// when there was none) and no temporary file; a fault after the rename
// cannot undo it, and the commit then reports success with the new file.
#include <fcntl.h>
#include <unistd.h>

#include <ostream>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/objfile.h"
#include "platform/objfile_io.h"
#include "platform/objfile_text.h"
#include "object_file_support.h"

namespace mensura {
namespace {

using test::FileExists;
using test::ListDir;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kData = MENSURA_TEST_DATA_DIR;

enum Op { kOpen, kWrite, kFsync, kRename, kClose, kOpCount };
const char* const kOpNames[kOpCount] = {"open", "write", "fsync", "rename", "close"};

// Counts the calls of each kind and fails the FAIL_AT-th call of kind
// TARGET (counted from 1; 0 fails nothing). Writes can be cut short to
// CHUNK bytes, so that one commit makes many write calls.
struct Injector {
  Op target = kOpen;
  int fail_at = 0;
  int err = EIO;
  bool interrupt = false;  // fail with EINTR (a retryable failure)
  std::size_t chunk = 0;
  int calls[kOpCount] = {};
  bool renamed = false;       // a rename has succeeded
  bool fired = false;         // the fault was injected
  bool fired_after_rename = false;

  bool Hit(Op op) {
    ++calls[op];
    if (op != target || calls[op] != fail_at) return false;
    fired = true;
    fired_after_rename = renamed;
    errno = interrupt ? EINTR : err;
    return true;
  }
};

Injector* g_injector = nullptr;

int FaultOpen(const char* path, int flags, mode_t mode) {
  if (g_injector->Hit(kOpen)) return -1;
  return ::open(path, flags, mode);
}
ssize_t FaultWrite(int fd, const void* data, std::size_t size) {
  if (g_injector->Hit(kWrite)) return -1;
  if (g_injector->chunk > 0) size = std::min(size, g_injector->chunk);
  return ::write(fd, data, size);
}
int FaultFsync(int fd) {
  if (g_injector->Hit(kFsync)) return -1;
  return ::fsync(fd);
}
int FaultRename(const char* from, const char* to) {
  if (g_injector->Hit(kRename)) return -1;
  int rc = ::rename(from, to);
  if (rc == 0) g_injector->renamed = true;
  return rc;
}
int FaultClose(int fd) {
  if (g_injector->Hit(kClose)) {
    ::close(fd);  // Linux releases the descriptor even when close fails
    return -1;
  }
  return ::close(fd);
}

// Installs the injector for the lifetime of the object: only the commit
// (the last close) runs under it.
class Armed {
 public:
  explicit Armed(Injector* injector) {
    g_injector = injector;
    ObjfileIo& io = objfile_io();
    io.open = FaultOpen;
    io.write = FaultWrite;
    io.fsync = FaultFsync;
    io.rename = FaultRename;
    io.close = FaultClose;
  }
  ~Armed() {
    objfile_io_reset();
    g_injector = nullptr;
  }
};

// One commit scenario: a starting file (or none) and the writes to commit.
struct Scenario {
  const char* name;
  bool file_exists;
  std::size_t chunk;  // short writes of this many bytes (0: whole writes)
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Applies the scenario's writes to the open file PATH.
void Write(const std::string& path) {
  const char* p = path.c_str();
  ASSERT_NE(objfile_write_number(p, "LENGTH", "FT", 0.30480000000000002), 0);  // an existing line
  ASSERT_NE(objfile_write_text(p, "LENGTH", "YD", "0.9144\nM"), 0);            // a new attribute
  ASSERT_NE(objfile_write_text(p, "New Object", "Note", "written \"under\" faults"),
            0);  // a new object
}

class FaultInjection : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    path_ = dir_ / "f";
    file_ = path_ + ".rvx";
    original_ = ReadFile(kData + "/reliability/fault-base.rvx");
    ASSERT_FALSE(original_.empty());
  }

  void Restore() {
    ::unlink(file_.c_str());
    if (GetParam().file_exists) WriteFile(file_, original_);
  }

  // Opens, writes and closes under INJECTOR; returns the close's result.
  int Commit(Injector* injector) {
    Restore();
    EXPECT_NE(objfile_open_update(path_.c_str()), 0) << objfile_last_error();
    Write(path_);
    injector->chunk = GetParam().chunk;
    Armed armed(injector);
    return objfile_close(path_.c_str());
  }

  TempDir dir_;
  std::string path_, file_, original_;
};

TEST_P(FaultInjection, EveryFailedCallLeavesTheOldFileOrTheWholeNewOne) {
  // A clean run gives the call counts and the new content.
  Injector clean;
  ASSERT_EQ(Commit(&clean), 1) << objfile_last_error();
  const std::string expected = ReadFile(file_);
  ObjDocument doc;
  std::string error;
  ASSERT_TRUE(ParseObjectText(expected, file_, &doc, &error)) << error;
  ASSERT_NE(doc.Find("New Object", "Note"), nullptr);
  ASSERT_EQ(ListDir(dir_.path()), std::vector<std::string>{"f.rvx"});
  if (GetParam().chunk > 0) {
    ASSERT_GT(clean.calls[kWrite], 10);
  }

  int injected = 0, before_rename = 0;
  for (int op = 0; op < kOpCount; ++op) {
    ASSERT_GT(clean.calls[op], 0) << kOpNames[op];
    for (int n = 1; n <= clean.calls[op]; ++n) {
      SCOPED_TRACE(std::string(kOpNames[op]) + " call " + std::to_string(n));
      Injector inj;
      inj.target = static_cast<Op>(op);
      inj.fail_at = n;
      inj.err = op == kWrite ? ENOSPC : EIO;
      int rc = Commit(&inj);
      ASSERT_TRUE(inj.fired);
      ++injected;
      if (!inj.fired_after_rename) {
        ++before_rename;
        EXPECT_EQ(rc, 0);
        EXPECT_NE(std::string(objfile_last_error()), "");
        if (GetParam().file_exists) {
          EXPECT_EQ(ReadFile(file_), original_);
        } else {
          EXPECT_FALSE(FileExists(file_));
        }
      } else {
        // Only the folder's sync and closes remain after the rename.
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(ReadFile(file_), expected);
      }
      std::vector<std::string> want;
      if (FileExists(file_)) want.push_back("f.rvx");
      EXPECT_EQ(ListDir(dir_.path()), want) << "a temporary file was left behind";
      if (FileExists(file_)) {
        ObjDocument after;
        std::string why;
        EXPECT_TRUE(ParseObjectFile(file_, &after, &why)) << why;
      }
    }
  }
  EXPECT_GT(before_rename, 0);
  std::printf("faults injected: %d (%d before the rename)\n", injected, before_rename);
}

TEST_P(FaultInjection, InterruptedWritesAreRetried) {
  // EINTR from any one write is retried: the commit still succeeds whole.
  Injector clean;
  ASSERT_EQ(Commit(&clean), 1);
  const std::string expected = ReadFile(file_);
  for (int n = 1; n <= clean.calls[kWrite]; ++n) {
    SCOPED_TRACE("write call " + std::to_string(n));
    Injector inj;
    inj.target = kWrite;
    inj.fail_at = n;
    inj.interrupt = true;
    ASSERT_EQ(Commit(&inj), 1) << objfile_last_error();
    EXPECT_EQ(ReadFile(file_), expected);
    EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"f.rvx"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commits, FaultInjection,
    ::testing::Values(Scenario{"ExistingFile", true, 0}, Scenario{"MissingFile", false, 0},
                      Scenario{"ExistingFileShortWrites", true, 7},
                      Scenario{"MissingFileShortWrites", false, 7}),
    [](const ::testing::TestParamInfo<Scenario>& p) { return p.param.name; });

// The writing exports commit as they return: every fault before the rename
// makes them give 0 and keeps the old file.
struct ExportCase {
  const char* name;
  int (*call)(const char* path);
};

const ExportCase kExports[] = {
    {"ob_add_number_and_units",
     [](const char* p) { return ob_add_number_and_units(p, "LENGTH", "FT", 12.5, "FT"); }},
    {"ob_adjust_and_add",
     [](const char* p) {
       double number = 0;
       char unit[MENSURA_NAME_MAX];
       return ob_adjust_and_add(p, "New Object", "length", 3.5, "M", &number, unit);
     }},
    {"ob_display_rect2", [](const char* p) { return ob_display_rect2(p); }},
};

TEST(FaultInjectionExports, WritingExportsGiveZeroForEveryFaultBeforeTheRename) {
  TempDir dir;
  const std::string path = dir / "f", file = path + ".rvx";
  const std::string original = ReadFile(kData + "/reliability/fault-base.rvx");
  int injected = 0;
  for (const ExportCase& c : kExports) {
    SCOPED_TRACE(c.name);
    WriteFile(file, original);
    Injector clean;
    {
      Armed armed(&clean);
      ASSERT_EQ(c.call(path.c_str()), 1) << objfile_last_error();
    }
    const std::string expected = ReadFile(file);
    ASSERT_NE(expected, original);
    for (int op = 0; op < kOpCount; ++op) {
      for (int n = 1; n <= clean.calls[op]; ++n) {
        SCOPED_TRACE(std::string(kOpNames[op]) + " call " + std::to_string(n));
        WriteFile(file, original);
        Injector inj;
        inj.target = static_cast<Op>(op);
        inj.fail_at = n;
        int rc;
        {
          Armed armed(&inj);
          rc = c.call(path.c_str());
        }
        ASSERT_TRUE(inj.fired);
        ++injected;
        EXPECT_EQ(rc, inj.fired_after_rename ? 1 : 0);
        EXPECT_EQ(ReadFile(file), inj.fired_after_rename ? expected : original);
        EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"f.rvx"});
      }
    }
  }
  std::printf("faults injected into the writing exports: %d\n", injected);
}

}  // namespace
}  // namespace mensura
