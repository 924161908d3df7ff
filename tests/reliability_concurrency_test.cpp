// Concurrency: 8 processes each commit 200 writes, one commit per write, to
// their own attributes of one file, all at once. Every one of the 1,600
// values is there at the end, and the lines nobody wrote are unchanged.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

constexpr int kProcesses = 8;
constexpr int kWrites = 200;

std::string Attribute(int process, int k) {
  return "P" + std::to_string(process) + "_" + std::to_string(k);
}
double Value(int process, int k) { return process * 1000.0 + k + 0.25; }
std::string Text(int process, int k) { return "from " + std::to_string(process) + "\n" + std::to_string(k); }

// One writer: waits for the start, then commits its writes one by one into
// the shared object and into an object of its own (created by its first
// commit). Exits 0 when every commit succeeded and every value reads back.
// With EXPORTS the odd writes go through ob_add_number_and_units instead,
// which opens, writes and commits in one call.
[[noreturn]] void Writer(const std::string& path, int process, int start_fd, bool exports) {
  char go;
  if (read(start_fd, &go, 1) < 0) _exit(5);
  const char* p = path.c_str();
  std::string own = "Own " + std::to_string(process);
  for (int k = 0; k < kWrites; ++k) {
    std::string name = Attribute(process, k);
    if (exports && k % 2 == 1) {
      if (ob_add_number_and_units(p, own.c_str(), name.c_str(), Value(process, k), "FT") != 1)
        _exit(8);
      continue;
    }
    if (!objfile_open_update(p)) _exit(2);
    bool ok = k % 2 == 0
                  ? objfile_write_number(p, "Shared", name.c_str(), Value(process, k)) != 0
                  : objfile_write_text(p, own.c_str(), name.c_str(), Text(process, k).c_str()) != 0;
    if (!ok) _exit(3);
    if (!objfile_close(p)) _exit(4);
  }
  // Its own writes read back through the layer (the cache sees the others' commits).
  if (!objfile_open_read(p)) _exit(6);
  for (int k = 0; k < kWrites; k += 2) {
    double number = -1;
    if (!objfile_read_number(p, "Shared", Attribute(process, k).c_str(), &number, "") ||
        number != Value(process, k))
      _exit(7);
  }
  objfile_close(p);
  _exit(0);
}

// The text ob_add_number_and_units writes for the number and "FT".
std::string ExportText(int process, int k) {
  char text[64];
  std::snprintf(text, sizeof text, "%f\nFT", Value(process, k));
  return text;
}

void RunWriters(const std::string& path, const std::string& initial, bool file_exists,
                bool exports = false) {
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      Writer(path, i, gate[0], exports);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // every writer's read returns at once: they start together
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "writer failed with status " << status;
  }

  const std::string file = path + ".rvx";
  std::string content = ReadFile(file);
  if (file_exists) {
    EXPECT_EQ(content.compare(0, initial.size(), initial), 0)
        << "lines nobody wrote changed";
  }
  ObjDocument doc;
  std::string error;
  ASSERT_TRUE(ParseObjectText(content, file, &doc, &error)) << error;
  int kept = 0;
  for (int i = 0; i < kProcesses; ++i) {
    std::string own = "Own " + std::to_string(i);
    for (int k = 0; k < kWrites; ++k) {
      const ObjAttribute* a = k % 2 == 0 ? doc.Find("Shared", Attribute(i, k))
                                         : doc.Find(own, Attribute(i, k));
      if (!a) {
        ADD_FAILURE() << Attribute(i, k) << " is lost";
        continue;
      }
      bool same = k % 2 == 0 ? a->type == 'r' && a->number() == Value(i, k)
                             : a->type == 'x' && a->text == (exports ? ExportText(i, k) : Text(i, k));
      EXPECT_TRUE(same) << Attribute(i, k) << " holds " << a->text;
      kept += same;
    }
  }
  EXPECT_EQ(kept, kProcesses * kWrites);
  std::printf("concurrent writes kept: %d of %d\n", kept, kProcesses * kWrites);
}

TEST(Concurrency, EightWritersIntoAFileThatDoesNotExistYet) {
  TempDir dir;
  RunWriters(dir / "shared", "", false);
}

TEST(Concurrency, EightWritersIntoAnExistingFile) {
  TempDir dir;
  // The "Shared" object is last, so new attributes go after its last line;
  // everything before that line stays byte for byte.
  const std::string initial =
      "# comments, order and spacing stay\n"
      "[KEEP]\n"
      "  UNIT   =   \"FT\"    # spaced\n"
      "\n"
      "[Shared]\n"
      "FIRST = 1\n";
  WriteFile(dir / "shared.rvx", initial);
  RunWriters(dir / "shared", initial, true);
}

TEST(Concurrency, EightWritersHalfThroughTheWritingExport) {
  TempDir dir;
  RunWriters(dir / "shared", "", false, true);
}

}  // namespace
}  // namespace mensura
