// units_initialize on a generated properties file of 5,000 units (target:
// at most 50 ms). "Parsed" changes the file's time before every call, so each
// call reads and parses the file; "Unchanged" reuses the parsed file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "mensura.h"
#include "platform/objfile_text.h"
#include "platform/slottree.h"
#include "state/state.h"

namespace {

constexpr int kUnits = 5000;
constexpr int kDimensions = 50;

class PropertiesFile {
 public:
  PropertiesFile() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mensura-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    path_ = dir_ + "/props";
    std::ofstream out(path_ + ".rvx", std::ios::binary);
    // Half the units inch-pound, half metric; every unit has a dimension and
    // a factor in its dimension object.
    out << "# generated: " << kUnits << " units in " << kDimensions << " dimensions\n";
    out << "[Equivalent Units ip]\n";
    for (int i = 0; i < kUnits / 2; ++i) out << "IPUNIT" << i << " = \"SIUNIT" << i << "\"\n";
    out << "\n[Equivalent Units metric]\n";
    for (int i = 0; i < kUnits / 2; ++i) out << "SIUNIT" << i << " = \"IPUNIT" << i << "\"\n";
    out << "\n[Units and dimensions]\n";
    for (int i = 0; i < kUnits; ++i) out << Unit(i) << " = \"DIMENSION" << i % kDimensions << "\"\n";
    out << "\n[BaseDimenUnitMap]\n";
    for (int i = 0; i < kUnits; ++i) out << Unit(i) << " = \"DIMENSION" << i % kDimensions << "\"\n";
    for (int d = 0; d < kDimensions; ++d) {
      out << "\n[DIMENSION" << d << "]\n";
      for (int i = d; i < kUnits; i += kDimensions)
        out << Unit(i) << " = " << 1.0 + i * 0.001 << "\n";
    }
    if (!out.good()) std::abort();
    SetTime(std::time(nullptr) - 100);
  }
  ~PropertiesFile() {
    std::remove((path_ + ".rvx").c_str());
    rmdir(dir_.c_str());
  }
  const char* path() const { return path_.c_str(); }
  // A time in the past, so the parsed file is trusted until the time changes.
  void SetTime(std::time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (utimensat(AT_FDCWD, (path_ + ".rvx").c_str(), times, 0) != 0) std::abort();
  }

 private:
  static std::string Unit(int i) {
    return (i < kUnits / 2 ? "IPUNIT" : "SIUNIT") + std::to_string(i < kUnits / 2 ? i : i - kUnits / 2);
  }
  std::string dir_;
  std::string path_;
};

void BM_InitializeParsed(benchmark::State& state) {
  PropertiesFile file;
  std::time_t t = std::time(nullptr) - 1000;
  for (auto _ : state) {
    state.PauseTiming();
    file.SetTime(++t);
    state.ResumeTiming();
    if (units_initialize(file.path()) != 1) state.SkipWithError("units_initialize failed");
  }
  units_terminate();
}
BENCHMARK(BM_InitializeParsed)->Unit(benchmark::kMillisecond);

void BM_InitializeUnchanged(benchmark::State& state) {
  PropertiesFile file;
  if (units_initialize(file.path()) != 1) state.SkipWithError("units_initialize failed");
  for (auto _ : state) {
    if (units_initialize(file.path()) != 1) state.SkipWithError("units_initialize failed");
  }
  units_terminate();
}
BENCHMARK(BM_InitializeUnchanged)->Unit(benchmark::kMillisecond);

// The two definition lookups every conversion makes, on 5,000-entry tables:
// the equivalence test and a basis resolution under U[C] (a project miss,
// then the bracketed key).
void BM_DefinitionLookups(benchmark::State& state) {
  PropertiesFile file;
  if (units_initialize(file.path()) != 1) state.SkipWithError("units_initialize failed");
  mensura::project_definitions = std::make_unique<mensura::CBSTree>();
  mensura::basis_definitions = std::make_unique<mensura::CBSTree>();
  for (int i = 0; i < kUnits; ++i) {
    mensura::project_definitions->Add("PROJ" + std::to_string(i), "2\nFT");
    mensura::basis_definitions->Add("BASIS" + std::to_string(i) + "[PSI]", "0.001\nPSI");
  }
  std::vector<std::string> units;
  for (int i = 0; i < kUnits; ++i) units.push_back("BASIS" + std::to_string(i));
  char buffer[MENSURA_NAME_MAX];
  double value = 1;
  int i = 0;
  for (auto _ : state) {
    const std::string& unit = units[i++ % kUnits];
    benchmark::DoNotOptimize(mensura::is_equivalent_unit(unit.c_str()));
    std::memcpy(buffer, "PSI", 4);
    benchmark::DoNotOptimize(
        mensura::resolve_defined_unit(1, unit.c_str(), buffer, &value, &value));
    value = 1;
  }
  units_terminate();
}
BENCHMARK(BM_DefinitionLookups);

// The parser alone on the 5,000-unit file's text (target: at least 250 MB/s).
void BM_ParseUnits5000(benchmark::State& state) {
  PropertiesFile file;
  std::ifstream in(std::string(file.path()) + ".rvx", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    mensura::ObjDocument doc;
    std::string error;
    if (!mensura::ParseObjectText(text, "props.rvx", &doc, &error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseUnits5000)->Unit(benchmark::kMillisecond);

}  // namespace
