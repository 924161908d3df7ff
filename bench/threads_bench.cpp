// Conversions of the shipped data (held open, and FT to M without
// units_open) on 1, 2, 4 and 8 threads at once, each thread converting the same pair over and over. Printed as the
// total throughput of all threads (total_per_s) and its ratio to one
// thread (ratio; the 1-thread run must come first, as registered). The
// machine's core count bounds what the ratio can reach.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "mensura.h"

namespace {

std::atomic<double> g_one_thread{0.0};  // conversions per second on one thread

bool LoadShipped(benchmark::State& state) {
  static const bool loaded = [] {
    const std::string props = std::string(MENSURA_SOURCE_DIR) + "/data/units";
    if (access((props + ".rvx").c_str(), F_OK) != 0) return false;
    return units_initialize(props.c_str()) == 1;
  }();
  if (!loaded) state.SkipWithError("no shipped data/units.rvx");
  return loaded;
}

void Threads(benchmark::State& state, const char* from, const char* to, const char* offset,
             bool held = true) {
  // Only the first thread sets up; the others wait at the loop's start.
  if (state.thread_index() == 0) {
    if (!LoadShipped(state)) return;
    if (held) units_open();
  }
  char buffer[MENSURA_NAME_MAX];
  double in = 12.5;
  double out = 0.0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    units_adjust(from, to, &in, &out, buffer, nullptr, offset);
    benchmark::DoNotOptimize(out);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  if (held) units_close();
  // Every thread ran as many iterations, side by side with this one.
  const double total = seconds > 0 ? state.iterations() * state.threads() / seconds : 0.0;
  if (state.threads() == 1) g_one_thread = total;
  state.counters["total_per_s"] = total;
  const double one = g_one_thread.load();
  state.counters["ratio"] = one > 0 ? total / one : 0.0;
}

void BM_HeldOpenFactorThreads(benchmark::State& s) { Threads(s, "FT", "M", "b"); }
// The same without units_open: each conversion checks the file's watch, and
// threads that wait for the watcher together share its one read.
void BM_NotOpenFactorThreads(benchmark::State& s) { Threads(s, "FT", "M", "b", false); }

// One-way interpolation of a listing object of the shipped data.
void BM_HeldOpenInterpolationThreads(benchmark::State& state) {
  if (state.thread_index() == 0) {
    if (!LoadShipped(state)) return;
    units_open();
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(poly_get_from_object("Water Density", 37.0));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  units_close();
  const double total = seconds > 0 ? state.iterations() * state.threads() / seconds : 0.0;
  static double one = 0.0;
  if (state.threads() == 1) one = total;
  state.counters["total_per_s"] = total;
  state.counters["ratio"] = one > 0 ? total / one : 0.0;
}
void BM_HeldOpenLookupThreads(benchmark::State& s) { Threads(s, "AWG", "MM2", "b"); }

BENCHMARK(BM_HeldOpenFactorThreads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_HeldOpenLookupThreads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_NotOpenFactorThreads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_HeldOpenInterpolationThreads)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

}  // namespace

namespace {

// Converting threads beside one that reloads the properties file and a
// project every 2 ms (argument 1; 0: the same thread only sleeps, for the
// longest call the machine gives without reloads): reload_ms is a reload's
// mean duration, and stall_ms the longest any single conversion took
// meanwhile (it waits for at most the reload under way).
void BM_HeldOpenBesideReloads(benchmark::State& state) {
  static std::atomic<double> longest_call{0.0};
  const std::string props = std::string(MENSURA_SOURCE_DIR) + "/data/units";
  const std::string project = std::string(MENSURA_SOURCE_DIR) + "/tests/data/convert/project";
  if (state.thread_index() == 0) {
    if (!LoadShipped(state)) return;
    units_open();
    longest_call = 0.0;
  }
  char buffer[MENSURA_NAME_MAX];
  double in = 12.5;
  double out = 0.0;
  double longest = 0.0;
  double reload_total = 0.0;
  long reloads = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (state.thread_index() == 0) {
      if (state.range(0)) {
        units_initialize(props.c_str());
        units_load_project(project.c_str(), "");
        ++reloads;
        reload_total +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    for (int k = 0; k < 1000; ++k) {
      const auto one = std::chrono::steady_clock::now();
      units_adjust("FT", "M", &in, &out, buffer, nullptr, "b");
      benchmark::DoNotOptimize(out);
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - one).count();
      if (took > longest) longest = took;
    }
    // Published within the loop: every thread's loop ends before thread 0's
    // does (the run's closing barrier), so thread 0 reads it complete.
    double seen = longest_call.load();
    while (longest > seen && !longest_call.compare_exchange_weak(seen, longest)) {
    }
  }
  if (state.thread_index() != 0) return;
  units_close();
  state.counters["reload_ms"] = reloads ? 1e3 * reload_total / reloads : 0.0;
  state.counters["stall_ms"] = 1e3 * longest_call.load();
}

BENCHMARK(BM_HeldOpenBesideReloads)->Arg(0)->Arg(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
