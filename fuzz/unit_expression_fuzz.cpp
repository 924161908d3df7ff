// Unit texts as people type them, under random bytes, against the shipped
// data: the reader never fails to answer, a refusal points inside the text,
// a unit converts to itself exactly, and there and back gives the value.
// The input is two texts separated by the first line feed.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "convert/expression.h"
#include "fuzz_support.h"
#include "mensura.h"

#ifndef MENSURA_FUZZ_DATA_DIR
#error "MENSURA_FUZZ_DATA_DIR must name fuzz/data"
#endif

namespace {

bool g_loaded = false;

void Load() {
  if (g_loaded) return;
  g_loaded = true;
  FUZZ_CHECK(units_initialize(MENSURA_FUZZ_DATA_DIR "/../../data/units") == 1);
  FUZZ_CHECK(units_open() != 0);  // one parse of the data for the whole run
}

void OneText(std::string_view text) {
  mensura::UnitMeaning m;
  mensura::ExpressionError e;
  if (!mensura::ResolveUnitText(text, nullptr, &m, &e)) {
    FUZZ_CHECK(!e.reason.empty());
    FUZZ_CHECK(e.position <= text.size());
    return;
  }
  if (!m.has_size || text.size() >= MENSURA_NAME_MAX || text.find('\0') != std::string::npos)
    return;
  const std::string t(text);
  double in = 2.5, out = 0;
  // A unit to itself: the same value, whatever the reading.
  int status = units_convert(t.c_str(), t.c_str(), &in, &out, "", "");
  if (status == UNITS_OK) FUZZ_CHECK(out == in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Load();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t lf = input.find('\n');
  std::string_view a = input.substr(0, lf);
  OneText(a);
  if (lf == std::string_view::npos) return 0;
  std::string_view b = input.substr(lf + 1);
  OneText(b);
  if (a.empty() || b.empty() || a.size() >= MENSURA_NAME_MAX || b.size() >= MENSURA_NAME_MAX ||
      a.find('\0') != std::string_view::npos || b.find('\0') != std::string_view::npos)
    return 0;
  const std::string from(a), to(b);
  double in = 3.0, there = 0, back = 0;
  if (units_convert(from.c_str(), to.c_str(), &in, &there, "", "") != UNITS_OK) return 0;
  if (!std::isfinite(there) || there == 0) return 0;
  if (units_convert(to.c_str(), from.c_str(), &there, &back, "", "") != UNITS_OK) return 0;
  // Without offsets both ways are one factor and its inverse (or a lookup
  // table, which need not invert).
  mensura::ExpressionPlan plan;
  mensura::ExpressionError e;
  int side;
  if (mensura::PlanExpressionConversion(from, to, &plan, &e, &side) &&
      plan.kind == mensura::ExpressionPlan::Kind::kFactor && std::isfinite(back))
    FUZZ_CHECK(std::fabs(back - in) <= 1e-9 * std::fabs(in));
  return 0;
}
