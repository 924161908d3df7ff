// compare: Mensura and UDUNITS-2 side by side, in one run and on the same
// values, ending with a table of each pair's ratio (Mensura / peer).
//
//   compare [--props=PATH] [Google Benchmark flags]
//
// PATH is a Mensura properties file without ".rvx"; by default the shipped
// data, or a small generated file when the shipped data is missing. Loading
// is timed in fresh child processes (this program re-run with --load-child),
// so neither library's load finds anything cached by an earlier run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <udunits2.h>
#include <valgrind/callgrind.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mensura.h"

extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// The pairs converted, as each library names them.

struct Pair {
  const char* label;
  const char* mensura_from;
  const char* mensura_to;
  const char* udunits_from;
  const char* udunits_to;
};

const Pair kPairs[] = {
    {"FT->M", "FT", "M", "ft", "m"},
    {"F->C", "FAHRENHEIT", "CELSIUS", "degF", "degC"},
};

constexpr std::size_t kArraySize = 1000000;  // values per array conversion
constexpr std::size_t kValueCycle = 1024;    // distinct inputs of the per-call benchmarks

std::string g_props;  // Mensura properties path, without ".rvx"
std::string g_temp_dir;  // the generated file's folder, removed at the end
ut_system* g_system = nullptr;
std::vector<double> g_values;          // inputs of the per-call benchmarks
std::vector<double> g_in, g_out;       // the array benchmarks' input and output

// A properties file with just the benchmark's four units, for when the
// shipped data is not there.
const char kSmallProps[] =
    "# FT, M, FAHRENHEIT and CELSIUS only\n"
    "[Equivalent Units ip]\n"
    "FT = \"M\"\n"
    "FAHRENHEIT = \"CELSIUS\"\n"
    "\n"
    "[Equivalent Units metric]\n"
    "M = \"FT\"\n"
    "CELSIUS = \"FAHRENHEIT\"\n"
    "\n"
    "[Units and dimensions]\n"
    "FT = \"LENGTH\"\n"
    "M = \"LENGTH\"\n"
    "FAHRENHEIT = \"TEMPERATURE\"\n"
    "CELSIUS = \"TEMPERATURE\"\n"
    "\n"
    "[BaseDimenUnitMap]\n"
    "FT = \"LENGTH\"\n"
    "M = \"LENGTH\"\n"
    "FAHRENHEIT = \"TEMPERATURE\"\n"
    "CELSIUS = \"TEMPERATURE\"\n"
    "\n"
    "[LENGTH]\n"
    "M = 1\n"
    "FT = 3.280839895013123   # 1 ft = 0.3048 m exactly\n"
    "\n"
    "[TEMPERATURE]\n"
    "CELSIUS = 1\n"
    "FAHRENHEIT = 1.8\n"
    "FAHRENHEIT#b = 32\n";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "compare: %s\n", what.c_str());
  std::exit(2);
}

double now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Resident set size of this process in kB (VmRSS), or -1.
long resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Writes the small properties file into a fresh temporary folder and returns
// its path without ".rvx". Its time stamps are set a minute back, as for any
// file that was not written just now.
std::string write_small_props() {
  char dir[] = "/tmp/mensura-compare-XXXXXX";
  if (!mkdtemp(dir)) die(std::string("mkdtemp: ") + std::strerror(errno));
  g_temp_dir = dir;
  std::string path = g_temp_dir + "/units";
  std::string file = path + ".rvx";
  {
    std::ofstream out(file, std::ios::binary);
    out << kSmallProps;
    if (!out) die("cannot write " + file);
  }
  timespec back[2];
  clock_gettime(CLOCK_REALTIME, &back[0]);
  back[0].tv_sec -= 60;
  back[1] = back[0];
  utimensat(AT_FDCWD, file.c_str(), back, 0);
  return path;
}

// ---------------------------------------------------------------------------
// Loading, in a fresh process: the child prints "NS RSS_BEFORE RSS_AFTER".

int load_child(const char* which, const char* props) {
  long before = resident_kb();
  double t0 = 0, t1 = 0;
  if (std::strcmp(which, "mensura") == 0) {
    t0 = now_ns();
    int ok = units_initialize(props);
    t1 = now_ns();
    if (!ok) return 1;
  } else if (std::strcmp(which, "udunits") == 0) {
    ut_set_error_message_handler(ut_ignore);
    t0 = now_ns();
    ut_system* sys = ut_read_xml(nullptr);
    t1 = now_ns();
    if (!sys) return 1;
  } else {
    return 2;
  }
  long after = resident_kb();
  std::printf("%.0f %ld %ld\n", t1 - t0, before, after);
  return 0;
}

struct LoadSample {
  double ns;
  long rss_before_kb;
  long rss_after_kb;
};

// Runs this program as a load child and reads its figures.
bool run_load_child(const char* which, LoadSample* sample) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string flag = std::string("--load-child=") + which;
  char* argv[] = {const_cast<char*>("compare"), flag.data(), g_props.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  char buf[128] = {0};
  std::size_t got = 0;
  for (;;) {
    ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
    if (n > 0) {
      got += std::size_t(n);
      if (got < sizeof buf - 1) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    }
    break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return std::sscanf(buf, "%lf %ld %ld", &sample->ns, &sample->rss_before_kb,
                     &sample->rss_after_kb) == 3;
}

std::map<std::string, std::vector<long>> g_rss_growth_kb;  // per library
std::map<std::string, std::vector<long>> g_rss_after_kb;

void BM_Load(benchmark::State& state, const char* which) {
  for (auto _ : state) {
    LoadSample s{};
    if (!run_load_child(which, &s)) {
      state.SkipWithError("the load child failed");
      break;
    }
    state.SetIterationTime(s.ns * 1e-9);
    g_rss_growth_kb[which].push_back(s.rss_after_kb - s.rss_before_kb);
    g_rss_after_kb[which].push_back(s.rss_after_kb);
  }
}

// ---------------------------------------------------------------------------
// One value per call.

void BM_MensuraAdjust(benchmark::State& state, const Pair* pair, bool held_open) {
  if (held_open && !units_open()) {
    state.SkipWithError("units_open failed");
    return;
  }
  char unit[MENSURA_FIELD_MAX];
  std::size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    double y = 0;
    units_adjust(pair->mensura_from, pair->mensura_to, &g_values[i], &y, unit, nullptr, "b");
    sum += y;
    i = (i + 1) & (kValueCycle - 1);
  }
  benchmark::DoNotOptimize(sum);
  if (held_open) units_close();
}

void BM_UdunitsByNames(benchmark::State& state, const Pair* pair) {
  std::size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    ut_unit* from = ut_parse(g_system, pair->udunits_from, UT_ASCII);
    ut_unit* to = ut_parse(g_system, pair->udunits_to, UT_ASCII);
    cv_converter* cv = ut_get_converter(from, to);
    sum += cv_convert_double(cv, g_values[i]);
    cv_free(cv);
    ut_free(to);
    ut_free(from);
    i = (i + 1) & (kValueCycle - 1);
  }
  benchmark::DoNotOptimize(sum);
}

void BM_UdunitsParsed(benchmark::State& state, const Pair* pair) {
  ut_unit* from = ut_parse(g_system, pair->udunits_from, UT_ASCII);
  ut_unit* to = ut_parse(g_system, pair->udunits_to, UT_ASCII);
  std::size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    cv_converter* cv = ut_get_converter(from, to);
    sum += cv_convert_double(cv, g_values[i]);
    cv_free(cv);
    i = (i + 1) & (kValueCycle - 1);
  }
  benchmark::DoNotOptimize(sum);
  ut_free(to);
  ut_free(from);
}

// What a conversion without units_open did once per call: one stat() of
// the properties file, by which the open saw whether the file changed.
void BM_StatProps(benchmark::State& state) {
  const std::string file = g_props + ".rvx";
  struct stat st {};
  for (auto _ : state) {
    if (::stat(file.c_str(), &st) != 0) {
      state.SkipWithError("stat failed");
      break;
    }
    benchmark::DoNotOptimize(st.st_mtim);
  }
}

// The wire-size table both ways: the text lookup of an entry, and the
// numeric conversion that reads the same table, both held open.
const char* const kWireEntries[] = {"4/0", "10", "2/0", "14", "0", "22", "1/0", "8"};
const double kWireNumbers[] = {-3, 10, -1, 14, 0, 22, 1, 8};

void BM_MensuraTextLookup(benchmark::State& state) {
  if (!units_open()) {
    state.SkipWithError("units_open failed");
    return;
  }
  char out[MENSURA_ELEMENT_MAX];
  std::size_t i = 0;
  for (auto _ : state) {
    int ok = units_factor_ver2_lookup_WireSizes("AWG", "MM2", kWireEntries[i++ & 7], out);
    benchmark::DoNotOptimize(ok);
  }
  units_close();
}

void BM_MensuraNumericLookup(benchmark::State& state) {
  if (!units_open()) {
    state.SkipWithError("units_open failed");
    return;
  }
  char unit[MENSURA_FIELD_MAX];
  std::size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    double y = 0;
    units_adjust("AWG", "MM2", &kWireNumbers[i++ & 7], &y, unit, nullptr, "b");
    sum += y;
  }
  benchmark::DoNotOptimize(sum);
  units_close();
}

// A queue watching the properties file's folder, as the library's does.
int WatchPropsFolder(benchmark::State& state) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::string folder = g_props.substr(0, g_props.rfind('/') + 1);
  if (fd < 0 || inotify_add_watch(fd, folder.empty() ? "." : folder.c_str(), IN_MODIFY) < 0) {
    state.SkipWithError("no inotify");
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// An epoll set holding FD, as the library's check uses; -1 (and the
// benchmark skipped) where none can be had.
int EpollHolding(int fd, benchmark::State& state) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
    state.SkipWithError("no epoll");
    if (ep >= 0) close(ep);
    return -1;
  }
  return ep;
}

// What a conversion without units_open cannot do without while the file is
// watched: one epoll_wait, without waiting, on an epoll set holding an
// inotify queue that holds no event.
void BM_EpollEmpty(benchmark::State& state) {
  int fd = WatchPropsFolder(state);
  if (fd < 0) return;
  int ep = EpollHolding(fd, state);
  if (ep >= 0) {
    struct epoll_event ev;
    for (auto _ : state) benchmark::DoNotOptimize(epoll_wait(ep, &ev, 1, 0));
    close(ep);
  }
  close(fd);
}

// The check a conversion without units_open makes where the kernel
// completes polls in the waker's call: an AIO poll armed on an epoll set
// holding the queue, and one load of the ring's tail per call.
class ArmedRing {
 public:
  explicit ArmedRing(benchmark::State& state) {
    fd_ = WatchPropsFolder(state);
    if (fd_ < 0) return;
    ep_ = EpollHolding(fd_, state);
    if (ep_ < 0) return;
    if (syscall(SYS_io_setup, 1, &ctx_) != 0) {
      state.SkipWithError("no AIO context");
      return;
    }
    cb_.aio_lio_opcode = IOCB_CMD_POLL;
    cb_.aio_fildes = static_cast<__u32>(ep_);
    cb_.aio_buf = POLLIN;
    struct iocb* list[1] = {&cb_};
    if (syscall(SYS_io_submit, ctx_, 1, list) != 1) {
      state.SkipWithError("no AIO poll");
      return;
    }
    tail_ = reinterpret_cast<const unsigned*>(ctx_) + 3;  // {id, nr, head, tail, ...}
    armed_ = __atomic_load_n(tail_, __ATOMIC_ACQUIRE);
  }
  ~ArmedRing() {
    if (ctx_) syscall(SYS_io_destroy, ctx_);
    if (ep_ >= 0) close(ep_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return tail_ != nullptr; }
  bool Unchanged() const { return __atomic_load_n(tail_, __ATOMIC_ACQUIRE) == armed_; }

 private:
  int fd_ = -1, ep_ = -1;
  aio_context_t ctx_ = 0;
  struct iocb cb_ = {};
  const unsigned* tail_ = nullptr;
  unsigned armed_ = 0;
};

void BM_RingTail(benchmark::State& state) {
  ArmedRing ring(state);
  if (!ring.ok()) return;
  for (auto _ : state) benchmark::DoNotOptimize(ring.Unchanged());
}

// A held-open FT->M conversion after CHECK() on every call: what a
// conversion without units_open could come to with that check.
template <class Check>
void HeldOpenAfter(benchmark::State& state, Check check) {
  if (!units_open()) {
    state.SkipWithError("units_open failed");
    return;
  }
  const Pair& pair = kPairs[0];
  char unit[MENSURA_FIELD_MAX];
  std::size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(check());
    double y = 0;
    units_adjust(pair.mensura_from, pair.mensura_to, &g_values[i], &y, unit, nullptr, "b");
    sum += y;
    i = (i + 1) & (kValueCycle - 1);
  }
  benchmark::DoNotOptimize(sum);
  units_close();
}

// The ring check, then a held-open conversion.
void BM_RingThenHeldOpen(benchmark::State& state) {
  ArmedRing ring(state);
  if (ring.ok()) HeldOpenAfter(state, [&] { return ring.Unchanged(); });
}

// The same with the fallback's check (where the kernel defers poll
// completions): one epoll_wait, then a held-open conversion.
void BM_EpollThenHeldOpen(benchmark::State& state) {
  int fd = WatchPropsFolder(state);
  if (fd < 0) return;
  int ep = EpollHolding(fd, state);
  if (ep >= 0) {
    struct epoll_event ev;
    HeldOpenAfter(state, [&] { return epoll_wait(ep, &ev, 1, 0); });
    close(ep);
  }
  close(fd);
}

// The check the library made before: one non-blocking read of that queue.
void BM_InotifyRead(benchmark::State& state) {
  int fd = WatchPropsFolder(state);
  if (fd < 0) return;
  alignas(struct inotify_event) char buf[8192];
  for (auto _ : state) benchmark::DoNotOptimize(read(fd, buf, sizeof buf));
  close(fd);
}

// The cheapest system call: what any per-call check of the file costs at least.
void BM_EmptySyscall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(getppid());
}

// ---------------------------------------------------------------------------
// One million values.

void BM_MensuraMany(benchmark::State& state, const Pair* pair) {
  char unit[MENSURA_FIELD_MAX];
  for (auto _ : state) {
    units_adjust_many(pair->mensura_from, pair->mensura_to, g_in.data(), g_out.data(),
                      kArraySize, unit, nullptr, "b");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kArraySize));
}

void BM_UdunitsMany(benchmark::State& state, const Pair* pair) {
  ut_unit* from = ut_parse(g_system, pair->udunits_from, UT_ASCII);
  ut_unit* to = ut_parse(g_system, pair->udunits_to, UT_ASCII);
  cv_converter* cv = ut_get_converter(from, to);
  for (auto _ : state) {
    cv_convert_doubles(cv, g_in.data(), kArraySize, g_out.data());
    benchmark::ClobberMemory();
  }
  cv_free(cv);
  ut_free(to);
  ut_free(from);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kArraySize));
}

}  // namespace

// floor.cpp: y[i] = x[i] * k (+ c for an offset pair).
void floor_scale(const double* __restrict x, double* __restrict y, std::size_t n, double k);
void floor_scale_offset(const double* __restrict x, double* __restrict y, std::size_t n,
                        double k, double c);

namespace {

void BM_Multiply(benchmark::State& state, double k, double c) {
  for (auto _ : state) {
    if (c == 0) {
      floor_scale(g_in.data(), g_out.data(), g_in.size(), k);
    } else {
      floor_scale_offset(g_in.data(), g_out.data(), g_in.size(), k, c);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kArraySize));
}

// ---------------------------------------------------------------------------
// Instruction counts: the program runs itself under callgrind with
// collection off, and one row collects only around its calls, after a warm
// start. The child prints nothing; the count comes from callgrind's file.

constexpr long kCountedCalls = 1000;

int count_child(const char* row, const char* props) {
  ut_set_error_message_handler(ut_ignore);
  const std::string r = row;
  if (r == "mensura/load") {
    CALLGRIND_TOGGLE_COLLECT;
    int ok = units_initialize(props);
    CALLGRIND_TOGGLE_COLLECT;
    return ok ? 0 : 1;
  }
  if (r == "udunits/load") {
    CALLGRIND_TOGGLE_COLLECT;
    ut_system* sys = ut_read_xml(nullptr);
    CALLGRIND_TOGGLE_COLLECT;
    return sys ? 0 : 1;
  }
  if (!units_initialize(props)) return 1;
  ut_system* sys = ut_read_xml(nullptr);
  if (!sys) return 1;
  char unit[MENSURA_FIELD_MAX];
  char out[MENSURA_ELEMENT_MAX];
  double sum = 0;
  // A row names its pair after a slash ("mensura/adjust_open/F->C"); FT->M
  // without one.
  const Pair* pair = &kPairs[0];
  std::string kind = r;
  for (const Pair& p : kPairs) {
    const std::string suffix = std::string("/") + p.label;
    if (kind.size() > suffix.size() && kind.ends_with(suffix)) {
      pair = &p;
      kind.resize(kind.size() - suffix.size());
    }
  }
  ut_unit* ft = ut_parse(sys, pair->udunits_from, UT_ASCII);
  ut_unit* m = ut_parse(sys, pair->udunits_to, UT_ASCII);
  auto run = [&](long n) {
    for (long i = 0; i < n; ++i) {
      double x = double(i & 1023), y = 0;
      if (kind == "mensura/adjust_open" || kind == "mensura/adjust_closed") {
        units_adjust(pair->mensura_from, pair->mensura_to, &x, &y, unit, nullptr, "b");
      } else if (kind == "mensura/text_lookup") {
        units_factor_ver2_lookup_WireSizes("AWG", "MM2", kWireEntries[i & 7], out);
      } else if (kind == "mensura/numeric_lookup") {
        units_adjust("AWG", "MM2", &kWireNumbers[i & 7], &y, unit, nullptr, "b");
      } else if (kind == "udunits/parsed") {
        cv_converter* cv = ut_get_converter(ft, m);
        y = cv_convert_double(cv, x);
        cv_free(cv);
      } else if (kind == "udunits/by_names") {
        ut_unit* a = ut_parse(sys, pair->udunits_from, UT_ASCII);
        ut_unit* b = ut_parse(sys, pair->udunits_to, UT_ASCII);
        cv_converter* cv = ut_get_converter(a, b);
        y = cv_convert_double(cv, x);
        cv_free(cv);
        ut_free(b);
        ut_free(a);
      }
      sum += y;
    }
  };
  bool open = kind != "mensura/adjust_closed";
  if (open && !units_open()) return 1;
  run(100);
  CALLGRIND_TOGGLE_COLLECT;
  run(kCountedCalls);
  CALLGRIND_TOGGLE_COLLECT;
  if (open) units_close();
  benchmark::DoNotOptimize(sum);
  return 0;
}

// Instructions per call of ROW (per load for the loads), or -1 when
// callgrind is not at hand.
double count_instructions(const char* row) {
  static const bool have = std::system("valgrind --version >/dev/null 2>&1") == 0;
  if (!have) return -1;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  char out[] = "/tmp/mensura-callgrind-XXXXXX";
  int fd = mkstemp(out);
  if (fd < 0) return -1;
  close(fd);
  std::string out_flag = std::string("--callgrind-out-file=") + out;
  std::string row_flag = std::string("--count-child=") + row;
  char* argv[] = {const_cast<char*>("valgrind"), const_cast<char*>("--tool=callgrind"),
                  const_cast<char*>("--collect-atstart=no"), out_flag.data(), self,
                  row_flag.data(), g_props.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "valgrind", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  double result = -1;
  if (rc == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream in(out);
    std::string line;
    while (WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::getline(in, line)) {
      if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
        double total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
        bool load = std::strstr(row, "/load") != nullptr;
        result = load ? total : total / double(kCountedCalls);
        break;
      }
    }
  }
  std::remove(out);
  return result;
}

// ---------------------------------------------------------------------------
// Both libraries must agree before either is timed.

void check_agreement() {
  for (const Pair& p : kPairs) {
    ut_unit* from = ut_parse(g_system, p.udunits_from, UT_ASCII);
    ut_unit* to = ut_parse(g_system, p.udunits_to, UT_ASCII);
    cv_converter* cv = from && to ? ut_get_converter(from, to) : nullptr;
    if (!cv) die(std::string("UDUNITS-2 cannot convert ") + p.label);
    char unit[MENSURA_FIELD_MAX];
    for (double x : {12.0, 212.0, -40.0, 0.5}) {
      double want = cv_convert_double(cv, x);
      double got = std::nan("");
      units_adjust(p.mensura_from, p.mensura_to, &x, &got, unit, nullptr, "b");
      if (!(std::fabs(got - want) <= 1e-12 * std::max(1.0, std::fabs(want)))) {
        die(std::string("Mensura and UDUNITS-2 disagree on ") + p.label + ": " +
            std::to_string(x) + " gives " + std::to_string(got) + " and " +
            std::to_string(want));
      }
    }
    std::vector<double> in = {1, 2, 3}, out(3, std::nan(""));
    units_adjust_many(p.mensura_from, p.mensura_to, in.data(), out.data(), in.size(), unit,
                      nullptr, "b");
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (!(std::fabs(out[i] - cv_convert_double(cv, in[i])) <= 1e-12 * 100)) {
        die(std::string("units_adjust_many disagrees with UDUNITS-2 on ") + p.label);
      }
    }
    cv_free(cv);
    ut_free(to);
    ut_free(from);
  }
}

// ---------------------------------------------------------------------------
// The ratio table.

// Keeps every run's time per iteration (ns) by benchmark name, while the
// console reporter prints as usual.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Iteration) {
        times[run.run_name.function_name].push_back(ns);
      } else if (run.aggregate_name == "median") {
        medians[run.run_name.function_name] = ns;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Median over the repetitions, or -1 when the benchmark did not run.
  double median(const std::string& name) const {
    // With --benchmark_report_aggregates_only only the aggregates come here.
    if (auto m = medians.find(name); m != medians.end()) return m->second;
    auto it = times.find(name);
    if (it == times.end() || it->second.empty()) return -1;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, double> medians;
};

std::string format_ns(double ns) {
  char buf[32];
  if (ns < 0) return "-";
  if (ns < 10) std::snprintf(buf, sizeof buf, "%.2f ns", ns);
  else if (ns < 1e4) std::snprintf(buf, sizeof buf, "%.0f ns", ns);
  else if (ns < 1e7) std::snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
  else std::snprintf(buf, sizeof buf, "%.1f ms", ns / 1e6);
  return buf;
}

long median_of(std::vector<long> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Row {
  std::string label;
  std::string mensura;  // benchmark names
  std::string peer;
  double per;           // the iteration's values: the figures are per value
  double target;        // largest ratio reached for, 0: none set
  const char* target_text;
  // Rows of count_child for the instruction columns ("" for none), and
  // whether the target holds for the instruction ratio rather than the time.
  const char* mensura_count = "";
  const char* peer_count = "";
  bool target_on_instructions = false;
};

std::string format_count(double n) {
  char buf[32];
  if (n < 0) return "-";
  if (n < 1e5) std::snprintf(buf, sizeof buf, "%.0f", n);
  else std::snprintf(buf, sizeof buf, "%.2f M", n / 1e6);
  return buf;
}

void print_table(const CollectingReporter& rep) {
  std::vector<Row> rows;
  for (const Pair& p : kPairs) {
    std::string l = p.label;
    bool main_pair = &p == &kPairs[0];
    rows.push_back({l + " by names, props held open / UDUNITS-2 by names",
                    "mensura/adjust_open/" + l, "udunits/by_names/" + l, 1, 1.0 / 15, "1/15",
                    main_pair ? "mensura/adjust_open" : "", main_pair ? "udunits/by_names" : ""});
    // Both pairs held open are counted; the target is FT->M's, in instructions.
    rows.push_back({l + " by names, props held open / UDUNITS-2 parsed units",
                    "mensura/adjust_open/" + l, "udunits/parsed/" + l, 1, main_pair ? 1.0 : 3,
                    main_pair ? "1 (Ir)" : "3",
                    main_pair ? "mensura/adjust_open" : "mensura/adjust_open/F->C",
                    main_pair ? "udunits/parsed" : "udunits/parsed/F->C", main_pair});
    rows.push_back({l + " by names, props not open / UDUNITS-2 by names",
                    "mensura/adjust_closed/" + l, "udunits/by_names/" + l, 1, 0.25, "1/4",
                    main_pair ? "mensura/adjust_closed" : "", main_pair ? "udunits/by_names" : ""});
  }
  rows.push_back({"  its floor: one load of the AIO ring's tail / an empty system call",
                  "system/ring_tail", "system/empty_syscall", 1, 0, "-"});
  rows.push_back({"  FT->M not open / that load, then FT->M held open",
                  "mensura/adjust_closed/" + std::string(kPairs[0].label),
                  "system/ring_then_held_open", 1, 0, "-"});
  rows.push_back({"  the fallback's floor: epoll_wait, empty queue / an empty system call",
                  "system/epoll_empty", "system/empty_syscall", 1, 0, "-"});
  rows.push_back({"  the fallback: that epoll_wait, then FT->M held open / UDUNITS-2",
                  "system/epoll_then_held_open",
                  "udunits/by_names/" + std::string(kPairs[0].label), 1, 0, "-"});
  rows.push_back({"  the check before: read() of the empty queue / an empty system call",
                  "system/inotify_read", "system/empty_syscall", 1, 0, "-"});
  rows.push_back({"  the old floor: one stat() of the props file / an empty system call",
                  "system/stat_props", "system/empty_syscall", 1, 0, "-"});
  rows.push_back({"WireSizes text lookup, held open / numeric lookup of the same table",
                  "mensura/text_lookup", "mensura/numeric_lookup", 1, 1.5, "1.5",
                  "mensura/text_lookup", "mensura/numeric_lookup"});
  for (const Pair& p : kPairs) {
    std::string l = p.label;
    bool main_pair = &p == &kPairs[0];
    rows.push_back({"1e6 " + l + ": units_adjust_many / cv_convert_doubles",
                    "mensura/many/" + l, "udunits/many/" + l, double(kArraySize), 0, "-"});
    rows.push_back({"1e6 " + l + ": units_adjust_many / plain " +
                        (main_pair ? "x*k" : "x*k+c") + " loop",
                    "mensura/many/" + l, "plain/multiply/" + l, double(kArraySize), 1.1, "1.1"});
  }
  rows.push_back({"load: units_initialize / ut_read_xml(NULL)", "mensura/load", "udunits/load", 1,
                  0.05, "1/20", "mensura/load", "udunits/load"});

  std::printf("\nMensura / peer, medians (time per call, per value for arrays); callgrind "
              "instructions (Ir) per call\n");
  std::printf("%-68s %10s %10s %8s %9s %9s %8s %7s %s\n", "pair", "Mensura", "peer", "ratio",
              "Ir", "peer Ir", "Ir ratio", "target", "");
  for (const Row& r : rows) {
    double a = rep.median(r.mensura), b = rep.median(r.peer);
    double ia = *r.mensura_count ? count_instructions(r.mensura_count) : -1;
    double ib = *r.peer_count ? count_instructions(r.peer_count) : -1;
    double ratio = (a >= 0 && b > 0) ? a / b : -1;
    double iratio = (ia >= 0 && ib > 0) ? ia / ib : -1;
    double judged = r.target_on_instructions ? iratio : ratio;
    const char* verdict = r.target == 0 || judged < 0 ? "" : judged <= r.target ? "met" : "NOT MET";
    char rt[16] = "-", irt[16] = "-";
    if (ratio >= 0) std::snprintf(rt, sizeof rt, "%.3f", ratio);
    if (iratio >= 0) std::snprintf(irt, sizeof irt, "%.3f", iratio);
    std::printf("%-68s %10s %10s %8s %9s %9s %8s %7s %s\n", r.label.c_str(),
                format_ns(a < 0 ? a : a / r.per).c_str(), format_ns(b < 0 ? b : b / r.per).c_str(),
                rt, format_count(ia).c_str(), format_count(ib).c_str(), irt, r.target_text, verdict);
  }
  // The same child process for both, so the totals differ only by the load.
  const std::pair<const char*, std::map<std::string, std::vector<long>>*> memory[] = {
      {"resident memory added by loading", &g_rss_growth_kb},
      {"resident set of the process after loading", &g_rss_after_kb},
  };
  for (const auto& [label, samples] : memory) {
    long mk = median_of((*samples)["mensura"]), uk = median_of((*samples)["udunits"]);
    if (mk >= 0 && uk > 0) {
      std::printf("%-68s %7ld kB %7ld kB %8.3f %6s\n", label, mk, uk, double(mk) / double(uk),
                  "-");
    }
  }
  std::printf("Mensura data: %s.rvx\n", g_props.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // A load child runs one load and nothing else.
  if (argc == 3 && std::strncmp(argv[1], "--load-child=", 13) == 0) {
    return load_child(argv[1] + 13, argv[2]);
  }
  if (argc == 3 && std::strncmp(argv[1], "--count-child=", 14) == 0) {
    return count_child(argv[1] + 14, argv[2]);
  }

  // Our own flag first; Google Benchmark takes the rest.
  // --benchmark_color is read here too: a reporter of our own does not get it.
  std::vector<char*> args;
  bool color = isatty(STDOUT_FILENO);
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--props=", 8) == 0) {
      g_props = argv[i] + 8;
      continue;
    }
    if (std::strncmp(argv[i], "--benchmark_color=", 18) == 0) {
      const char* v = argv[i] + 18;
      color = std::strcmp(v, "true") == 0 || std::strcmp(v, "yes") == 0 ||
              (std::strcmp(v, "auto") == 0 && isatty(STDOUT_FILENO));
    }
    args.push_back(argv[i]);
  }
  if (g_props.empty()) {
    std::string shipped = std::string(MENSURA_DATA_DIR) + "/units";
    g_props = file_exists(shipped + ".rvx") ? shipped : write_small_props();
  }
  if (g_props.size() > 4 && g_props.compare(g_props.size() - 4, 4, ".rvx") == 0) {
    g_props.resize(g_props.size() - 4);
  }
  int nargs = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&nargs, args.data());
  if (benchmark::ReportUnrecognizedArguments(nargs, args.data())) return 2;

  if (!units_initialize(g_props.c_str())) {
    die("units_initialize failed for " + g_props + ".rvx: " + units_last_error());
  }
  ut_set_error_message_handler(ut_ignore);
  g_system = ut_read_xml(nullptr);
  if (!g_system) die("ut_read_xml(NULL) failed (is libudunits2-data installed?)");
  check_agreement();

  g_values.resize(kValueCycle);
  for (std::size_t i = 0; i < kValueCycle; ++i) g_values[i] = -50.0 + 0.37 * double(i);
  g_in.resize(kArraySize);
  g_out.assign(kArraySize, 0.0);
  for (std::size_t i = 0; i < kArraySize; ++i) g_in[i] = 1.0 + 0.001 * double(i);

  for (const Pair& p : kPairs) {
    std::string l = p.label;
    benchmark::RegisterBenchmark(("mensura/adjust_open/" + l).c_str(), BM_MensuraAdjust, &p, true);
    benchmark::RegisterBenchmark(("mensura/adjust_closed/" + l).c_str(), BM_MensuraAdjust, &p,
                                 false);
    benchmark::RegisterBenchmark(("udunits/by_names/" + l).c_str(), BM_UdunitsByNames, &p);
    benchmark::RegisterBenchmark(("udunits/parsed/" + l).c_str(), BM_UdunitsParsed, &p);
  }
  benchmark::RegisterBenchmark("system/stat_props", BM_StatProps);
  benchmark::RegisterBenchmark("system/empty_syscall", BM_EmptySyscall);
  benchmark::RegisterBenchmark("system/epoll_empty", BM_EpollEmpty);
  benchmark::RegisterBenchmark("system/epoll_then_held_open", BM_EpollThenHeldOpen);
  benchmark::RegisterBenchmark("system/ring_tail", BM_RingTail);
  benchmark::RegisterBenchmark("system/ring_then_held_open", BM_RingThenHeldOpen);
  benchmark::RegisterBenchmark("system/inotify_read", BM_InotifyRead);
  benchmark::RegisterBenchmark("mensura/text_lookup", BM_MensuraTextLookup);
  benchmark::RegisterBenchmark("mensura/numeric_lookup", BM_MensuraNumericLookup);
  // The floors use each pair's own factor and offset.
  const double floor_k[] = {0.3048, 5.0 / 9.0};
  const double floor_c[] = {0.0, -160.0 / 9.0};
  for (std::size_t i = 0; i < std::size(kPairs); ++i) {
    const Pair& p = kPairs[i];
    std::string l = p.label;
    benchmark::RegisterBenchmark(("mensura/many/" + l).c_str(), BM_MensuraMany, &p);
    benchmark::RegisterBenchmark(("udunits/many/" + l).c_str(), BM_UdunitsMany, &p);
    benchmark::RegisterBenchmark(("plain/multiply/" + l).c_str(), BM_Multiply, floor_k[i],
                                 floor_c[i]);
  }
  benchmark::RegisterBenchmark("mensura/load", BM_Load, "mensura")->UseManualTime()->Unit(
      benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("udunits/load", BM_Load, "udunits")->UseManualTime()->Unit(
      benchmark::kMicrosecond);

  CollectingReporter reporter(color ? benchmark::ConsoleReporter::OO_ColorTabular
                                    : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_table(reporter);
  benchmark::Shutdown();
  ut_free_system(g_system);
  units_terminate();
  if (!g_temp_dir.empty()) {
    std::remove((g_props + ".rvx").c_str());
    rmdir(g_temp_dir.c_str());
  }
  return 0;
}
