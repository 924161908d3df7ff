// Conversion speed: units_adjust by factors (held open and not), through
// project and basis definitions, through a 40-row lookup table, and
// units_adjust_many over a million values, on generated properties files
// of 500 to 50,000 units and on the shipped data.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mensura.h"

namespace {

const std::string& TempRoot() {
  // Never destroyed, so the exit handler below can still read it.
  static const std::string& root = *new std::string([] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mensura-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    std::atexit([] {
      std::string cmd = "rm -rf '" + TempRoot() + "'";
      if (std::system(cmd.c_str()) != 0) {
      }
    });
    return std::string(buf.data());
  }());
  return root;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A properties file of UNITS units over 50 dimensions, with FT and M in
// LENGTH, the temperatures with offsets and a 40-row lookup table for the
// pair W1 to W2; the project defines KFT, the basis KSI against PSI.
std::string Generate(int units) {
  std::string dir = TempRoot() + "/u" + std::to_string(units);
  std::string props = dir + "/props";
  if (access((props + ".rvx").c_str(), F_OK) == 0) return dir;
  std::string mk = "mkdir -p '" + dir + "'";
  if (std::system(mk.c_str()) != 0) std::abort();
  const int dims = 50;
  std::map<int, std::vector<std::string>> by_dim;
  std::string map = "[BaseDimenUnitMap]\nFT = \"LENGTH\"\nM = \"LENGTH\"\nPSI = \"PRESSURE\"\n"
                    "KPA = \"PRESSURE\"\nFAHRENHEIT = \"TEMPERATURE\"\nCELSIUS = \"TEMPERATURE\"\n"
                    "W1 = \"WIRE\"\nW2 = \"WIRE\"\n";
  std::string ip = "[Equivalent Units ip]\nFT = \"M\"\nPSI = \"KPA\"\nFAHRENHEIT = \"CELSIUS\"\n";
  std::string metric = "[Equivalent Units metric]\nM = \"FT\"\nKPA = \"PSI\"\nCELSIUS = \"FAHRENHEIT\"\n";
  std::string ud = "[Units and dimensions]\n";
  for (int i = 0; i < units; ++i) {
    std::string name = "UNIT" + std::to_string(i);
    std::string dim = "DIM" + std::to_string(i % dims);
    map += name + " = \"" + dim + "\"\n";
    ud += name + " = \"" + dim + "\"\n";
    (i % 2 ? ip : metric) += name + " = \"" + name + "\"\n";
    by_dim[i % dims].push_back(name);
  }
  std::string text = ip + "\n" + metric + "\n" + ud + "\n" + map + "\n";
  text += "[LENGTH]\nM = 1\nFT = 3.280839895013123\n\n";
  text += "[PRESSURE]\nKPA = 1\nPSI = 0.14503773773020923\n\n";
  text += "[TEMPERATURE]\nCELSIUS = 1\nFAHRENHEIT = 1.8\nFAHRENHEIT#b = 32\n\n";
  text += "[WIRE]\nW1 = 1\nW2 = 1\nW1_TO_W2_LOOKUP = \"W1 to W2\"\n\n[\"W1 to W2\"]\nW1 = [";
  std::string w2 = "W2 = [";
  for (int r = 0; r < 40; ++r) {
    text += (r ? ", " : "") + std::to_string(r + 1);
    w2 += (r ? ", \"" : "\"") + std::to_string((r + 1) * 2.5) + "\"";
  }
  text += "]\n" + w2 + "]\n\n";
  for (auto& [d, names] : by_dim) {
    text += "[DIM" + std::to_string(d) + "]\n";
    for (std::size_t k = 0; k < names.size(); ++k)
      text += names[k] + " = " + std::to_string(1.0 + k * 0.25) + "\n";
    text += "\n";
  }
  Write(props + ".rvx", text);
  // Dated in the past, so the object-file cache trusts it from the start
  // (a file changed in the second it was read is read again).
  struct timeval past[2];
  gettimeofday(&past[0], nullptr);
  past[0].tv_sec -= 10;
  past[1] = past[0];
  utimes((props + ".rvx").c_str(), past);
  Write(dir + "/project.rvx",
        "[units of measure]\nunit type = \"ip\"\ndefinitions = \"defs\"\n"
        "[defs]\nKFT = [0.001, \"FT\"]\n");
  Write(dir + "/basis.rvx",
        "[Standard Basis Units Definitions]\nKSI[PSI] = [0.001, \"PSI\"]\n"
        "[Standard Basis Units Substituted]\n");
  return dir;
}

// What Load loaded last (-1: nothing it knows of).
int loaded = -1;

// Loads the generated data for UNITS units (0: the shipped data).
bool Load(benchmark::State& state, int units) {
  if (loaded == units) return true;
  units_terminate();
  std::string dir;
  std::string props;
  if (units == 0) {
    props = std::string(MENSURA_SOURCE_DIR) + "/data/units";
    if (access((props + ".rvx").c_str(), F_OK) != 0) {
      state.SkipWithError("no shipped data/units.rvx");
      return false;
    }
  } else {
    dir = Generate(units);
    props = dir + "/props";
  }
  if (units_initialize(props.c_str()) != 1) {
    state.SkipWithError("units_initialize failed");
    return false;
  }
  if (units != 0) units_load_project((dir + "/project").c_str(), (dir + "/basis").c_str());
  else units_unload_project();
  loaded = units;
  return true;
}

struct HeldOpen {
  explicit HeldOpen(bool on) : on_(on) {
    if (on_) units_open();
  }
  ~HeldOpen() {
    if (on_) units_close();
  }
  bool on_;
};

void Adjust(benchmark::State& state, const char* from, const char* to, bool held_open,
            int units, const char* offset = "b") {
  if (!Load(state, units)) return;
  HeldOpen file(held_open);
  char buffer[MENSURA_NAME_MAX];
  double in = 12.5;
  double out = 0;
  if (units_adjust(from, to, &in, &out, buffer, nullptr, offset) != 1 || out == 0) {
    state.SkipWithError("conversion gave nothing");
    return;
  }
  for (auto _ : state) {
    units_adjust(from, to, &in, &out, buffer, nullptr, offset);
    benchmark::DoNotOptimize(out);
  }
}

// units_convert on the same pair, beside Adjust: its checks cost at most
// a tenth more.
void Checked(benchmark::State& state, const char* from, const char* to, bool held_open,
             int units) {
  if (!Load(state, units)) return;
  HeldOpen file(held_open);
  double in = 12.5;
  double out = 0;
  if (units_convert(from, to, &in, &out, nullptr, "b") != UNITS_OK || out == 0) {
    state.SkipWithError("conversion gave nothing");
    return;
  }
  for (auto _ : state) {
    units_convert(from, to, &in, &out, nullptr, "b");
    benchmark::DoNotOptimize(out);
  }
}

// A properties file over the parse cache's budget (70 MB of comments
// before the data): a conversion without units_open costs what one on a
// small file costs, as its parse is kept.
void BM_LargePropsNotOpen(benchmark::State& state) {
  const std::string dir = TempRoot() + "/large";
  const std::string props = dir + "/props";
  if (access((props + ".rvx").c_str(), F_OK) != 0) {
    std::string mk = "mkdir -p '" + dir + "'";
    if (std::system(mk.c_str()) != 0) std::abort();
    std::string text;
    const std::string line = "#" + std::string(1022, '-') + "\n";
    while (text.size() < (70u << 20)) text += line;
    text += "[Equivalent Units ip]\nFT = \"M\"\n[Equivalent Units metric]\nM = \"FT\"\n"
            "[Units and dimensions]\n[BaseDimenUnitMap]\nFT = \"LENGTH\"\nM = \"LENGTH\"\n"
            "[LENGTH]\nM = 1\nFT = 3.280839895013123\n";
    Write(props + ".rvx", text);
    // Older than the second it is read in, so that the cache can trust it.
    struct timeval old[2] = {{1, 0}, {1, 0}};
    utimes((props + ".rvx").c_str(), old);
    // And its change time (now) too: the cache trusts it from the next second.
    sleep(2);
  }
  loaded = -1;  // the next Load starts again
  units_terminate();
  if (units_initialize(props.c_str()) != 1) {
    state.SkipWithError("units_initialize failed");
    return;
  }
  char buffer[MENSURA_NAME_MAX];
  double in = 12.5;
  double out = 0;
  units_adjust("FT", "M", &in, &out, buffer, nullptr, "b");
  for (auto _ : state) {
    units_adjust("FT", "M", &in, &out, buffer, nullptr, "b");
    benchmark::DoNotOptimize(out);
  }
}

void BM_CheckedFactorHeldOpen(benchmark::State& s) { Checked(s, "FT", "M", true, 5000); }
void BM_CheckedFactorNotOpen(benchmark::State& s) { Checked(s, "FT", "M", false, 5000); }
void BM_AdjustFactorHeldOpen(benchmark::State& s) { Adjust(s, "FT", "M", true, 5000); }
void BM_AdjustFactorNotOpen(benchmark::State& s) { Adjust(s, "FT", "M", false, 5000); }
void BM_CheckedShippedHeldOpen(benchmark::State& s) { Checked(s, "FT", "M", true, 0); }
void BM_CheckedShippedNotOpen(benchmark::State& s) { Checked(s, "FT", "M", false, 0); }

void BM_FactorHeldOpen(benchmark::State& s) {
  Adjust(s, "FT", "M", true, static_cast<int>(s.range(0)));
}
void BM_FactorNotOpen(benchmark::State& s) {
  Adjust(s, "FT", "M", false, static_cast<int>(s.range(0)));
}
void BM_OffsetHeldOpen(benchmark::State& s) { Adjust(s, "FAHRENHEIT", "CELSIUS", true, 5000); }
void BM_ProjectUnitHeldOpen(benchmark::State& s) { Adjust(s, "KFT", "M", true, 5000); }
void BM_BasisUnitHeldOpen(benchmark::State& s) { Adjust(s, "KSI", "PSI", true, 5000); }
void BM_ShippedFactorHeldOpen(benchmark::State& s) { Adjust(s, "FT", "M", true, 0); }
void BM_ShippedFactorNotOpen(benchmark::State& s) { Adjust(s, "FT", "M", false, 0); }

// A thousand different pairs in turn: more than the driver keeps plans
// for, so this is the cost of resolving a pair afresh.
void BM_FactorManyPairsHeldOpen(benchmark::State& state) {
  const int units = static_cast<int>(state.range(0));
  if (!Load(state, units)) return;
  HeldOpen file(true);
  // UNITk and UNITk+50 share a dimension (k modulo 50).
  std::vector<std::string> from, to;
  for (int k = 0; k < 1000 && k + 50 < units; ++k) {
    from.push_back("UNIT" + std::to_string(k));
    to.push_back("UNIT" + std::to_string(k + 50));
  }
  char buffer[MENSURA_NAME_MAX];
  double in = 12.5;
  double out = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    std::size_t k = i++ % from.size();
    units_adjust(from[k].c_str(), to[k].c_str(), &in, &out, buffer, nullptr, "b");
    benchmark::DoNotOptimize(out);
  }
}

// Values over the whole table: from the first row to past the last one.
void BM_LookupHeldOpen(benchmark::State& state) {
  if (!Load(state, 5000)) return;
  HeldOpen file(true);
  char buffer[MENSURA_NAME_MAX];
  double out = 0;
  double values[8] = {0.5, 6.01, 12.2, 18.7, 25, 31.3, 39.96, 40.04};
  std::size_t i = 0;
  for (auto _ : state) {
    units_adjust("W1", "W2", &values[i++ & 7], &out, buffer, nullptr, "b");
    benchmark::DoNotOptimize(out);
  }
}

void BM_LookupLastRowHeldOpen(benchmark::State& state) {
  if (!Load(state, 5000)) return;
  HeldOpen file(true);
  char buffer[MENSURA_NAME_MAX];
  double in = 40;
  double out = 0;
  for (auto _ : state) {
    units_adjust("W1", "W2", &in, &out, buffer, nullptr, "b");
    benchmark::DoNotOptimize(out);
  }
}

void BM_ManyFactor(benchmark::State& state) {
  if (!Load(state, 5000)) return;
  const std::size_t n = 1000000;
  std::vector<double> in(n), out(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<double>(i) * 0.001;
  char buffer[MENSURA_NAME_MAX];
  for (auto _ : state) {
    units_adjust_many("FT", "M", in.data(), out.data(), n, buffer, nullptr, "b");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_ManyFactorInPlace(benchmark::State& state) {
  if (!Load(state, 5000)) return;
  const std::size_t n = 1000000;
  std::vector<double> v(n, 1.0);
  char buffer[MENSURA_NAME_MAX];
  for (auto _ : state) {
    units_adjust_many("FT", "M", v.data(), v.data(), n, buffer, nullptr, "b");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The floor: a plain multiply over the same arrays.
void BM_ManyPlainLoop(benchmark::State& state) {
  const std::size_t n = 1000000;
  std::vector<double> in(n), out(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<double>(i) * 0.001;
  volatile double k = 0.3048;
  for (auto _ : state) {
    double f = k;
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * f;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_FactorHeldOpen)->Arg(500)->Arg(5000)->Arg(50000);
BENCHMARK(BM_FactorNotOpen)->Arg(500)->Arg(5000)->Arg(50000);
BENCHMARK(BM_FactorManyPairsHeldOpen)->Arg(500)->Arg(5000)->Arg(50000);
BENCHMARK(BM_OffsetHeldOpen);
BENCHMARK(BM_ProjectUnitHeldOpen);
BENCHMARK(BM_BasisUnitHeldOpen);
BENCHMARK(BM_LookupHeldOpen);
BENCHMARK(BM_LookupLastRowHeldOpen);
BENCHMARK(BM_ManyFactor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyFactorInPlace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyPlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShippedFactorHeldOpen);
BENCHMARK(BM_ShippedFactorNotOpen);
// Checked against units_adjust, in pairs run one after the other.
BENCHMARK(BM_AdjustFactorHeldOpen);
BENCHMARK(BM_CheckedFactorHeldOpen);
BENCHMARK(BM_AdjustFactorNotOpen);
BENCHMARK(BM_CheckedFactorNotOpen);
BENCHMARK(BM_CheckedShippedHeldOpen);  // beside BM_ShippedFactorHeldOpen
BENCHMARK(BM_CheckedShippedNotOpen);   // beside BM_ShippedFactorNotOpen
BENCHMARK(BM_LargePropsNotOpen)->Iterations(2000);  // beside BM_FactorNotOpen

}  // namespace
