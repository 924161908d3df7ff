// `mensura check` on crafted files whose shapes made the lint rules scan
// the whole file once per entry: every unit of the map pointing at one huge
// dimension object without factors, thousands of listings without
// ordinates, thousands of lookups sharing one large table. Each row runs at
// N and 10 N entries: the time must grow about tenfold, not a hundredfold.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "check.h"
#include "platform/objfile_text.h"

namespace {

std::string Crafted(int shape, int n) {
  std::string t;
  switch (shape) {
    case 0:  // map entries without factors, one dimension of many attributes
      t += "[BaseDimenUnitMap]\n";
      for (int i = 0; i < n; ++i) t += "U" + std::to_string(i) + " = \"D\"\n";
      t += "[D]\n";
      for (int i = 0; i < n; ++i) t += "X" + std::to_string(i) + " = 1\n";
      break;
    case 1:  // listings without ordinates
      for (int i = 0; i < n; ++i) t += "[L" + std::to_string(i) + "]\nListing = [1, 2, 3]\n";
      break;
    default:  // lookups sharing one table of long columns
      t += "[D]\n";
      for (int i = 0; i < n; ++i) t += "A" + std::to_string(i) + "_TO_B_LOOKUP = \"T\"\n";
      t += "[T]\nB = [";
      for (int i = 0; i < n; ++i) t += (i ? ", \"" : "\"") + std::to_string(i) + "\"";
      t += "]\n";
      for (int i = 0; i < n; ++i) t += "A" + std::to_string(i) + " = [\"1\"]\n";
  }
  return t;
}

void BM_CheckCrafted(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::string text = Crafted(shape, static_cast<int>(state.range(1)));
  mensura::ObjDocument doc;
  std::string error;
  if (!mensura::ParseObjectText(text, "crafted.rvx", &doc, &error)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(mensura::tool::CheckDocument(doc).size());
  static const char* const kShapes[] = {"map without factors", "listings", "shared table"};
  state.SetLabel(kShapes[shape]);
}
BENCHMARK(BM_CheckCrafted)
    ->ArgsProduct({{0, 1, 2}, {2000, 20000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
