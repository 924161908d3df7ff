// Units as typed: a conversion between two expressions once the pair has
// been seen (its plan kept) beside one between two named units, and the
// first resolution of a new expression. Shipped data, properties file held
// open as a host converting many values holds it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "convert/expression.h"
#include "mensura.h"

namespace {

const std::string kData = std::string(MENSURA_SOURCE_DIR) + "/data/";

struct Shipped {
  Shipped() {
    ok = units_initialize((kData + "units").c_str()) == 1 && units_open() != 0;
  }
  ~Shipped() {
    units_close();
    units_terminate();
  }
  bool ok = false;
};

void Pair(benchmark::State& state, const char* from, const char* to) {
  Shipped data;
  double in = 12.5;
  double out = 0;
  if (!data.ok || units_convert(from, to, &in, &out, nullptr, "b") != UNITS_OK) {
    state.SkipWithError("no conversion");
    return;
  }
  for (auto _ : state) {
    units_convert(from, to, &in, &out, nullptr, "b");
    benchmark::DoNotOptimize(out);
  }
}

// The two rows the 2x target compares.
void BM_CheckedNamedPairHeldOpen(benchmark::State& s) { Pair(s, "KG/M3", "LB/FT3"); }
void BM_CheckedExpressionPairHeldOpen(benchmark::State& s) { Pair(s, "KG/M^3", "LB/FT^3"); }
void BM_CheckedAliasPairHeldOpen(benchmark::State& s) { Pair(s, "feet", "meters"); }

// The first resolution of a new expression: a pair's plan made from the
// kept catalog of the data, nothing of the pair kept.
void BM_FirstResolutionOfAPair(benchmark::State& state) {
  Shipped data;
  mensura::ExpressionPlan plan;
  mensura::ExpressionError error;
  int side;
  if (!data.ok || !mensura::PlanExpressionConversion("KG/M^3", "LB/FT^3", &plan, &error, &side)) {
    state.SkipWithError("no plan");
    return;
  }
  for (auto _ : state) {
    mensura::PlanExpressionConversion("KG/M^3", "LB/FT^3", &plan, &error, &side);
    benchmark::DoNotOptimize(plan.factor);
  }
}

void BM_FirstResolutionOfAnExpression(benchmark::State& state) {
  Shipped data;
  mensura::UnitMeaning meaning;
  mensura::ExpressionError error;
  if (!data.ok || !mensura::ResolveUnitText("BTU/(LB*F)", nullptr, &meaning, &error)) {
    state.SkipWithError("no meaning");
    return;
  }
  for (auto _ : state) {
    mensura::ResolveUnitText("BTU/(LB*F)", nullptr, &meaning, &error);
    benchmark::DoNotOptimize(meaning.has_size);
  }
}

// units_convert on ever new texts (the pair's plan not yet kept): the
// whole first conversion of a typed pair.
void BM_CheckedNewExpressionHeldOpen(benchmark::State& state) {
  Shipped data;
  std::vector<std::string> texts;
  for (int i = 0; i < 101; ++i) texts.push_back("KG/" + std::string(i, ' ') + "M^3");
  double in = 12.5;
  double out = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    units_convert(texts[i].c_str(), "LB/FT^3", &in, &out, nullptr, "b");
    benchmark::DoNotOptimize(out);
    i = (i + 1) % texts.size();
  }
}

BENCHMARK(BM_CheckedNamedPairHeldOpen);
BENCHMARK(BM_CheckedExpressionPairHeldOpen);
BENCHMARK(BM_CheckedAliasPairHeldOpen);
BENCHMARK(BM_FirstResolutionOfAPair);
BENCHMARK(BM_FirstResolutionOfAnExpression);
BENCHMARK(BM_CheckedNewExpressionHeldOpen);

}  // namespace
