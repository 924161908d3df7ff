// Shared helpers for the test suites: temporary folders, file contents,
// captured messages and floating comparisons.
#pragma once
#include <gtest/gtest.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mensura.h"

namespace mensura::test {

// A fresh folder under $TMPDIR (or /tmp, or BASE), removed with everything
// in it.
class TempDir {
 public:
  TempDir() : TempDir(DefaultBase()) {}
  explicit TempDir(const std::string& base) {
    std::string tmpl = base + "/mensura-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    path_ = buf.data();
  }
  ~TempDir() {
    // Depth first, without following links; no shell sees the name.
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  static std::string DefaultBase() {
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// S quoted for the shell, whatever bytes it holds.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// What a run of a program gave: its exit status and both outputs.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The cache folder of the programs a test binary runs (the tool keeps its
// parse images there), so that tests never write the user's own.
inline const std::string& ProgramCacheDir() {
  static const TempDir dir;
  return dir.path();
}

// Runs the shell command PREFIX followed by PROGRAM and ARGS, with INPUT on
// standard input; each argument reaches the program as given.
inline ToolRun RunProgram(const std::string& prefix, const std::string& program,
                          const std::vector<std::string>& args, const std::string& input) {
  TempDir tmp;
  WriteFile(tmp / "in", input);
  std::string cmd = "export XDG_CACHE_HOME=" + Quote(ProgramCacheDir()) + "; " + prefix + Quote(program);
  for (const std::string& a : args) cmd += " " + Quote(a);
  cmd += " < " + Quote(tmp / "in") + " > " + Quote(tmp / "out") + " 2> " + Quote(tmp / "err");
  ToolRun r;
  int status = std::system(cmd.c_str());
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(tmp / "out");
  r.err = ReadFile(tmp / "err");
  return r;
}

// Collects the library's messages for the lifetime of the object.
class MessageCapture {
 public:
  MessageCapture() { units_set_message_handler(&MessageCapture::Handle, this); }
  ~MessageCapture() { units_set_message_handler(nullptr, nullptr); }
  const std::vector<std::string>& messages() const { return messages_; }
  void clear() { messages_.clear(); }

 private:
  static void Handle(const char* message, void* context) {
    static_cast<MessageCapture*>(context)->messages_.emplace_back(message);
  }
  std::vector<std::string> messages_;
};

// |a - b| <= rel * max(|a|, |b|), with exact equality for infinities.
inline ::testing::AssertionResult RelNear(double a, double b, double rel) {
  if (a == b) return ::testing::AssertionSuccess();
  double scale = std::fmax(std::fabs(a), std::fabs(b));
  if (std::fabs(a - b) <= rel * scale) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << a << " and " << b << " differ by " << std::fabs(a - b) / scale << " relative";
}

}  // namespace mensura::test
