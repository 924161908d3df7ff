// Hostile files and inputs, for the library and the tool alike: special
// files, oversized files, control bytes and long names. Each is refused
// with its reason (or shown escaped and cut short), nothing is written, and
// nothing hangs or aborts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mensura.h"
#include "object_file_support.h"
#include "platform/limits.h"
#include "platform/objfile.h"
#include "platform/objfile_text.h"

namespace mensura {
namespace {

using test::ListDir;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kHostile = std::string(MENSURA_TEST_DATA_DIR) + "/hostile";

using test::Quote;
using test::ToolRun;

// The tool with ARGS and INPUT on standard input; a run that would hang is
// killed after 20 s (status 124).
ToolRun Tool(const std::vector<std::string>& args, const std::string& input = "") {
  return test::RunProgram("env -u MENSURA_PROPS timeout 20 ", MENSURA_TOOL_PATH, args, input);
}

bool HasControlBytes(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
  return false;
}

// What a file's status says about it: kind, size, content when regular.
std::string Fingerprint(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  std::string f = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size);
  if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) f += ":" + ReadFile(path);
  return f;
}

struct Case {
  const char* name;
  // Made by the test (special files cannot live in the source tree); null
  // for a file of tests/data/hostile.
  void (*make)(const std::string& path);
  // The library's reason for refusing the file, after "PATH: "; "" when it
  // opens the file.
  const char* refused;
  int check_status;        // exit status of `mensura check`
  const char* check_text;  // what its output (standard error for 2) contains
};

void MakeFifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }
void MakeFolder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }
// Sparse: no disk is used, and nothing may read it before refusing it.
void MakeOversized(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kFileMax) + 1), 0);
  close(fd);
}

const char kTooLarge[] = "larger than an object file may be (268435456 bytes)";

const Case kCases[] = {
    {"dev-zero.rvx", nullptr, "not a regular file", 2, "not a regular file"},
    {"fifo.rvx", MakeFifo, "not a regular file", 2, "not a regular file"},
    {"folder.rvx", MakeFolder, "not a regular file", 2, "not a regular file"},
    {"oversized.rvx", MakeOversized, kTooLarge, 2, kTooLarge},
    {"control-bytes.rvx", nullptr, "", 1, "unit '\\x1B[2J\\x1B[Hgone': no dimension object"},
    {"long-name.rvx", nullptr, "", 1, "UUUU..."},
    {"byte-order-mark.rvx", nullptr, "", 0, "1 objects, no problems"},
};

// Every file of the folder has its case, so the folder never holds a file
// no test looks at.
TEST(HostileFolder, EveryFileHasACase) {
  std::vector<std::string> names = ListDir(kHostile);
  ASSERT_FALSE(names.empty()) << "no files in " << kHostile;
  for (const std::string& name : names) {
    bool found = false;
    for (const Case& c : kCases) found = found || (name == c.name && !c.make);
    EXPECT_TRUE(found) << name << " has no case";
  }
}

class HostileFiles : public ::testing::Test {
 protected:
  // The case's file, in a folder of its own: a copy of the folder's file
  // (a link stays a link), or made.
  std::string Place(const Case& c) {
    const std::string path = tmp_ / c.name;
    const std::string source = kHostile + "/" + c.name;
    struct stat st;
    if (c.make) {
      c.make(path);
    } else if (lstat(source.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char target[256];
      ssize_t n = readlink(source.c_str(), target, sizeof target - 1);
      EXPECT_GT(n, 0);
      target[n > 0 ? n : 0] = '\0';
      EXPECT_EQ(symlink(target, path.c_str()), 0);
    } else {
      WriteFile(path, ReadFile(source));
    }
    return path;
  }
  TempDir tmp_;
};

TEST_F(HostileFiles, TheLibraryRefusesWithAReasonAndWritesNothing) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Place(c);
    const std::string before = Fingerprint(path);
    const std::string reason = path + ": " + c.refused;
    ObjDocument doc;
    std::string error;
    const bool refused = *c.refused != '\0';
    EXPECT_EQ(ParseObjectFile(path, &doc, &error), !refused);
    if (refused) {
      EXPECT_EQ(error, reason);
      EXPECT_EQ(objfile_open_read(path.c_str()), 0);
      EXPECT_EQ(std::string(objfile_last_error()), reason);
      EXPECT_EQ(objfile_open_update(path.c_str()), 0);
      EXPECT_EQ(objfile_write_number(path.c_str(), "A", "X", 1.0), 0);
      EXPECT_EQ(objfile_close(path.c_str()), 0);
      EXPECT_EQ(units_initialize(path.c_str()), 0);
      EXPECT_NE(std::string(units_last_error()).find(c.refused), std::string::npos)
          << units_last_error();
      EXPECT_EQ(ob_add_number_and_units(path.c_str(), "A", "X", 1.0, "FT"), 0);
    } else {
      EXPECT_NE(objfile_open_read(path.c_str()), 0) << objfile_last_error();
      EXPECT_NE(objfile_close(path.c_str()), 0);
    }
    EXPECT_EQ(Fingerprint(path), before);
  }
}

TEST_F(HostileFiles, TheToolRefusesOrShowsThemSafely) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Place(c);
    const std::string before = Fingerprint(path);
    ToolRun check = Tool({"check", path});
    EXPECT_EQ(check.status, c.check_status) << check.err << check.out;
    const std::string& shown = check.status == 2 ? check.err : check.out;
    EXPECT_NE(shown.find(c.check_text), std::string::npos) << shown;
    EXPECT_FALSE(HasControlBytes(check.out + check.err)) << check.out << check.err;
    EXPECT_LT(check.out.size() + check.err.size(), 2048u) << "a problem line is cut short";
    if (*c.refused == '\0') continue;
    // get and set read through the same rules, and set writes nothing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"get", path, "Pump", "head"},
          std::vector<std::string>{"set", path, "Pump", "head", "1"},
          std::vector<std::string>{"set", path, "Pump", "head", "1", "M"},
          std::vector<std::string>{"--props", path, "convert", "1", "FT", "M"}}) {
      SCOPED_TRACE(args[0]);
      ToolRun r = Tool(args);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(std::string(path) + ": " + c.refused), std::string::npos) << r.err;
    }
    EXPECT_EQ(Fingerprint(path), before);
  }
}

// Standard input and arguments: a NUL inside a line is an error with its
// line number, a bad line is quoted short, control bytes are escaped.
TEST(HostileInput, ToolLinesAndArguments) {
  struct InputCase {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;  // what standard error contains
  };
  const std::string huge(1 << 20, '7');
  const InputCase cases[] = {
      {{"convert", "FT", "M"}, std::string("1\n2\0junk\n", 9), 2, "line 2: NUL byte in the line"},
      {{"convert", "FT", "M"}, "1\n" + huge + "x\n", 2,
       "line 2: not a number: '" + huge.substr(0, 64) + "...'"},
      {{"convert", "FT", "M"}, "\x1b[2J\n", 2, "line 1: not a number: '\\x1B[2J'"},
      {{"convert", "\x1b]0;t\x07", "FT", "M"}, "", 2, "not a number: '\\x1B]0;t\\x07'"},
      {{"set", "/nonexistent-folder/values", "Pump", "head", "1", "F\nT"}, "", 2, "cannot hold a line feed"},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input.substr(0, 16)) + " " + c.args.back());
    ToolRun r = Tool(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err.substr(0, 300);
    EXPECT_LT(r.err.size(), 512u);
    EXPECT_FALSE(HasControlBytes(r.err)) << r.err;
  }
}

}  // namespace
}  // namespace mensura
