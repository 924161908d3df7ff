// scaling: loading and converting against properties files of growing size
// (the shipped data, then generated files of 5,000, 50,000 and 500,000
// units), one fresh process per size so that nothing an earlier load left
// in memory counts.
//
//   scaling [--sizes=N,N,...] [--runs=N]
//
// Per size it prints the file's size, the time units_initialize takes, the
// growth of the resident set it causes (VmRSS before and after the call:
// code and data), how much of that growth is anonymous memory (RssAnon: the
// data; the rest is pages of the library's code and of the C and C++
// libraries touched for the first time, shared with every process that uses
// them), the growth of the heap in use (mallinfo2), and the time of one FT
// to M conversion with the properties held open and without units_open.
// The targets, 3 times the file's size: the data (anonymous memory) at
// every size, and the whole growth from 5,000 units up, where the data
// outweighs the code.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mensura.h"

extern char** environ;

namespace {

double now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// The resident set in kB: the whole (VmRSS), and its anonymous part
// (RssAnon: the heap and other private memory, not pages of code or of
// mapped files).
struct Resident {
  long total = -1;
  long anon = -1;
};

Resident resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  Resident r;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.total = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("RssAnon:", 0) == 0) r.anon = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return r;
}

// Bytes the heap has handed out and not taken back.
long heap_bytes() {
  struct mallinfo2 mi = mallinfo2();
  return long(mi.uordblks + mi.hblkhd);
}

}  // namespace

// Writes a properties file of UNITS units in 50 dimensions, half inch-pound
// and half metric, every unit with a dimension and a factor, plus FT and M
// in LENGTH for the conversion timed. Returns the path without ".rvx".
std::string write_generated(const std::string& dir, long units) {
  const long dims = 50;
  std::string path = dir + "/units" + std::to_string(units);
  std::string out;
  out.reserve(std::size_t(units) * 110);
  auto unit = [&](long i) {
    return (i < units / 2 ? "IPUNIT" + std::to_string(i) : "SIUNIT" + std::to_string(i - units / 2));
  };
  out += "# generated: " + std::to_string(units) + " units\n[Equivalent Units ip]\nFT = \"M\"\n";
  for (long i = 0; i < units / 2; ++i) out += unit(i) + " = \"" + unit(i + units / 2) + "\"\n";
  out += "\n[Equivalent Units metric]\nM = \"FT\"\n";
  for (long i = 0; i < units / 2; ++i) out += unit(i + units / 2) + " = \"" + unit(i) + "\"\n";
  out += "\n[Units and dimensions]\nFT = \"LENGTH\"\nM = \"LENGTH\"\n";
  for (long i = 0; i < units; ++i) out += unit(i) + " = \"DIMENSION" + std::to_string(i % dims) + "\"\n";
  out += "\n[BaseDimenUnitMap]\nFT = \"LENGTH\"\nM = \"LENGTH\"\n";
  for (long i = 0; i < units; ++i) out += unit(i) + " = \"DIMENSION" + std::to_string(i % dims) + "\"\n";
  out += "\n[LENGTH]\nM = 1\nFT = 3.280839895013123\n";
  char number[32];
  for (long d = 0; d < dims; ++d) {
    out += "\n[DIMENSION" + std::to_string(d) + "]\n";
    for (long i = d; i < units; i += dims) {
      std::snprintf(number, sizeof number, "%.17g", 1.0 + double(i) * 0.001);
      out += unit(i) + " = " + number + "\n";
    }
  }
  std::ofstream f(path + ".rvx", std::ios::binary);
  f << out;
  if (!f) {
    std::fprintf(stderr, "scaling: cannot write %s.rvx\n", path.c_str());
    std::exit(2);
  }
  f.close();
  // A minute back, as any file not written just now.
  timespec back[2];
  clock_gettime(CLOCK_REALTIME, &back[0]);
  back[0].tv_sec -= 60;
  back[1] = back[0];
  utimensat(AT_FDCWD, (path + ".rvx").c_str(), back, 0);
  return path;
}

namespace {

// What one child measured.
struct Sample {
  double load_ns = 0;
  long rss_kb = 0;   // growth of the resident set
  long anon_kb = 0;  // of it, anonymous memory
  long heap_kb = 0;  // growth of the heap in use
  double open_ns = 0;
  double closed_ns = 0;
};

// The per-size child: "LOAD_NS RSS_KB ANON_KB HEAP_KB OPEN_NS CLOSED_NS SUM".
int child(const char* props) {
  Resident before = resident_kb();
  long heap_before = heap_bytes();
  double t0 = now_ns();
  if (!units_initialize(props)) return 1;
  double t1 = now_ns();
  Resident after = resident_kb();
  long heap_after = heap_bytes();
  char unit[MENSURA_FIELD_MAX];
  double sum = 0;
  auto time_calls = [&](long n) {
    double s = now_ns();
    for (long i = 0; i < n; ++i) {
      double x = double(i & 1023), y = 0;
      units_adjust("FT", "M", &x, &y, unit, nullptr, "b");
      sum += y;
    }
    return (now_ns() - s) / double(n);
  };
  time_calls(1000);
  double closed = time_calls(200000);
  if (!units_open()) return 1;
  time_calls(1000);
  double open = time_calls(2000000);
  units_close();
  std::printf("%.0f %ld %ld %ld %.1f %.1f %g\n", t1 - t0, after.total - before.total,
              after.anon - before.anon, (heap_after - heap_before) / 1024, open, closed, sum);
  return 0;
}

bool run_child(const std::string& props, Sample* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  char* argv[] = {const_cast<char*>("scaling"), const_cast<char*>("--child"),
                  const_cast<char*>(props.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  std::string got;
  char buf[256];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      got.append(buf, std::size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  double sum;
  return std::sscanf(got.c_str(), "%lf %ld %ld %ld %lf %lf %lf", &out->load_ns, &out->rss_kb,
                     &out->anon_kb, &out->heap_kb, &out->open_ns, &out->closed_ns, &sum) == 7;
}

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2]);
  std::vector<long> sizes = {5000, 50000, 500000};
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes.clear();
      for (const char* p = argv[i] + 8; *p;) {
        char* end = nullptr;
        long n = std::strtol(p, &end, 10);
        if (end == p || n <= 0) break;
        sizes.push_back(n);
        p = *end == ',' ? end + 1 : end;
      }
    } else if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::max(1, std::atoi(argv[i] + 7));
    } else {
      std::fprintf(stderr, "usage: scaling [--sizes=N,N,...] [--runs=N]\n");
      return 2;
    }
  }
  char dir[] = "/tmp/mensura-scaling-XXXXXX";
  if (!mkdtemp(dir)) return 2;

  struct Case {
    std::string label;
    std::string props;
    long units;
  };
  std::vector<Case> cases = {{"shipped (185)", std::string(MENSURA_DATA_DIR) + "/units", 185}};
  for (long n : sizes) cases.push_back({std::to_string(n), write_generated(dir, n), n});

  std::printf("Scaling, medians of %d fresh processes per size\n", runs);
  std::printf("Memory columns: RSS added = code + data; of it anon = data (the rest is code\n"
              "pages touched for the first time, shared); heap added = data in malloc's\n"
              "heap (a large file's text and its parse's records are mappings of their own).\n"
              "Targets, at most 3x the file: data (anon) at every size; the whole RSS from\n"
              "5000 units up.\n");
  const double target = 3.0;
  const long whole_from = 5000;
  std::printf("%-14s %10s %10s %12s %8s %12s %8s %12s %10s %10s  %s\n", "units", "file", "load",
              "RSS added", "x file", "of it anon", "x file", "heap added", "held open",
              "not open", "target 3x: data / whole");
  for (const Case& c : cases) {
    struct stat st {};
    ::stat((c.props + ".rvx").c_str(), &st);
    std::vector<double> load, open, closed;
    std::vector<long> rss, anon, heap;
    for (int r = 0; r < runs; ++r) {
      Sample s;
      if (!run_child(c.props, &s)) {
        std::fprintf(stderr, "scaling: the child failed for %s\n", c.label.c_str());
        return 1;
      }
      load.push_back(s.load_ns);
      rss.push_back(s.rss_kb);
      anon.push_back(s.anon_kb);
      heap.push_back(s.heap_kb);
      open.push_back(s.open_ns);
      closed.push_back(s.closed_ns);
    }
    double kb = double(st.st_size) / 1024.0;
    const long rk = median(rss), ak = median(anon);
    const double times = double(rk) / kb, anon_times = double(ak) / kb;
    const bool whole_judged = c.units >= whole_from;
    std::printf("%-14s %7.0f kB %7.2f ms %9ld kB %8.2f %9ld kB %8.2f %9ld kB %7.0f ns %7.0f ns  %s / %s\n",
                c.label.c_str(), kb, median(load) / 1e6, rk, times, ak, anon_times, median(heap),
                median(open), median(closed), anon_times <= target ? "met" : "NOT MET",
                !whole_judged ? "-" : times <= target ? "met" : "NOT MET");
  }
  for (const Case& c : cases) {
    if (c.props.rfind(dir, 0) == 0) std::remove((c.props + ".rvx").c_str());
  }
  rmdir(dir);
  return 0;
}
