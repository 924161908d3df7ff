// Interpolation and number-and-units values on a cached properties file.
//   build/bench/values_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "mensura.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps the bytes as stored, so the size of the result can stand for the file's
  // size, as the 10 MB benchmark uses it.
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spit(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A scratch folder with copies of the fixtures, the properties loaded.
struct Scratch {
  std::string dir;
  Scratch() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mensura-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    const std::string data = std::string(MENSURA_SOURCE_DIR) + "/tests/data/values/";
    // The write benchmarks change values.rvx, so they work on copies and leave the source tree as
    // it was.
    Spit(dir + "/props.rvx", Slurp(data + "props.rvx"));
    Spit(dir + "/values.rvx", Slurp(data + "values.rvx"));
    if (units_initialize((dir + "/props").c_str()) != 1) std::abort();
  }
  ~Scratch() {
    // The library is shut down while its properties file still exists; only then is the folder
    // removed.
    units_terminate();
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
};

Scratch& Files() {
  // Built on the first call and shared by the benchmarks until the program exits, so values
  // written by one run are still there for the next. Call this before a timed loop to keep the
  // setup out of the timing.
  static Scratch scratch;
  return scratch;
}

void BM_PolyGet(benchmark::State& state) {
  double x = 2.5;
  for (auto _ : state) {
    // Makes the compiler treat x as changed on each pass, so the call below cannot be computed
    // once and reused.
    benchmark::DoNotOptimize(x);
    double r = poly_get(1, 1, 2, 4, 3, 9, x);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PolyGet);

void BM_PolyGetLowHigh(benchmark::State& state) {
  const char listing[] = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10";
  char list[sizeof listing], t1[MENSURA_FIELD_MAX], t2[MENSURA_FIELD_MAX], t3[MENSURA_FIELD_MAX];
  double x1, x2, x3;
  for (auto _ : state) {
    // Each pass starts from the same text, even if the call writes into its list. The copy
    // includes the terminating null and is part of the measured time.
    std::memcpy(list, listing, sizeof listing);
    poly_get_low_high(list, 6.5, &x1, &x2, &x3, t1, t2, t3);
    benchmark::DoNotOptimize(x3);
  }
}
BENCHMARK(BM_PolyGetLowHigh);

void BM_PolyGetFromObject(benchmark::State& state) {
  // Called only for its effect: the properties are loaded before timing starts.
  Files();
  for (auto _ : state) benchmark::DoNotOptimize(poly_get_from_object("Squares", 3.5));
}
BENCHMARK(BM_PolyGetFromObject);

void BM_PolyGetFromObjects(benchmark::State& state) {
  Files();
  for (auto _ : state) benchmark::DoNotOptimize(poly_get_from_objects("Grid", "P", 35.0, 3.5));
}
BENCHMARK(BM_PolyGetFromObjects);

void BM_ObGetNumberAndUnits(benchmark::State& state) {
  const std::string path = Files().dir + "/values";
  double number;
  char unit[MENSURA_NAME_MAX];
  for (auto _ : state) {
    benchmark::DoNotOptimize(ob_get_number_and_units(path.c_str(), "Pump", "length", &number, unit));
  }
}
BENCHMARK(BM_ObGetNumberAndUnits);

void BM_ObGetAndAdjust(benchmark::State& state) {
  const std::string path = Files().dir + "/values";
  double number;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ob_get_and_adjust(path.c_str(), "Pump", "length", &number, "M"));
  }
}
BENCHMARK(BM_ObGetAndAdjust);

// One committed write per iteration (the value changes, so every commit
// rewrites the file).
void WriteLoop(benchmark::State& state, const std::string& path) {
  // Restarts with each run: the first write is 2, the next 3, and so on.
  double value = 1.0;
  for (auto _ : state) {
    value += 1.0;
    if (!ob_add_number_and_units(path.c_str(), "Pump", "length", value, "FT")) {
      state.SkipWithError("write failed");
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
  }
}

void BM_ObAddNumberAndUnits_Small(benchmark::State& state) {
  WriteLoop(state, Files().dir + "/values");
}
BENCHMARK(BM_ObAddNumberAndUnits_Small)->Unit(benchmark::kMicrosecond);

// A 10 MB object file of number-and-units attributes.
std::string BigFile() {
  // The benchmark library may call a benchmark function several times, so the file is generated
  // once and its path kept.
  static std::string path;
  if (path.empty()) {
    path = Files().dir + "/big";
    std::string text = "[Pump]\nlength = [\"12.500000\", \"FT\"]\n";
    // The size is tested only between objects. One object takes about 36.8 kB, so the loop stops
    // after 272 of them, slightly above 10,000,000 bytes.
    for (int object = 0; text.size() < 10u * 1000 * 1000; ++object) {
      text += "\n[Object " + std::to_string(object) + "]\n";
      for (int i = 0; i < 1000; ++i) {
        text += "attribute_" + std::to_string(i) + " = [\"" + std::to_string(i) +
                ".500000\", \"FT\"]\n";
      }
    }
    Spit(path + ".rvx", text);
  }
  return path;
}

void BM_ObAddNumberAndUnits_10MB(benchmark::State& state) {
  const std::string path = BigFile();
  WriteLoop(state, path);
  state.counters["bytes"] = static_cast<double>(Slurp(path + ".rvx").size());
}
BENCHMARK(BM_ObAddNumberAndUnits_10MB)->Unit(benchmark::kMillisecond);

// The floor for a durable write of the same file: write it whole to a
// temporary file, fsync, rename over the old one, fsync the folder.
void BM_Rewrite10MBPlusFsync(benchmark::State& state) {
  const std::string path = BigFile() + ".rvx";
  const std::string content = Slurp(path);
  const std::string dir = Files().dir;
  const std::string temp = dir + "/big.tmp";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::size_t done = 0;
    while (done < content.size()) {
      // write may take fewer bytes than asked, so each pass continues from the bytes already done.
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    // The target is a separate copy, which leaves big.rvx in place for the benchmark that writes
    // to it. The first pass creates the copy and later ones replace it.
    std::rename(temp.c_str(), (dir + "/big-copy.rvx").c_str());
    // The rename is a change to the folder, so syncing the file alone would not make it durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dfd);
    ::close(dfd);
  }
}
BENCHMARK(BM_Rewrite10MBPlusFsync)->Unit(benchmark::kMillisecond);

}  // namespace
