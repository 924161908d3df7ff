// The conversion entry points: units_adjust for one value, and
// units_adjust_many, the same conversion resolved once for an array.
#include <cstdint>
#include <cstring>
#include <new>

#include "convert/conversion_plan.h"
#include "convert/convert.h"
#include "mensura.h"

namespace mensura {

namespace {

// A unit name the 128-byte working buffers can hold.
bool AcceptedName(const char* name) {
  return name && *name && ::strnlen(name, kNameMax) < kNameMax;
}

// What units_adjust settles before it converts: the two names that go to
// dimensional conversion and the definition factors.
struct Resolution {
  char from[kNameMax];  // the from-unit's base unit, or the from-unit
  char to[kNameMax];    // the to-unit's base unit, or the to-unit
  double from_factor = 1.0;
  double to_factor = 1.0;
  bool to_tried = false;  // the to-unit is not an equivalent unit
};

void Resolve(const char* from, const char* to, Resolution* r) {
  if (is_equivalent_unit(from)) {
    CopyName(from, r->from);
  } else {
    // The to-unit, as the caller gave it, is the context for the from-unit.
    CopyName(to, r->from);
    resolve_defined_unit(1, from, r->from, &r->from_factor, &r->from_factor);
  }
  if (is_equivalent_unit(to)) {
    CopyName(to, r->to);
  } else {
    // The resolved from-unit is the context for the to-unit.
    CopyName(r->from, r->to);
    resolve_defined_unit(0, to, r->to, &r->to_factor, &r->to_factor);
    r->to_tried = true;
  }
}

// The unit buffer ends holding the to-unit as the caller gave it. The
// working names live in local buffers, so the caller's buffer is written
// once, here.
void FinishUnitBuffer(const char* to, char* unit_buffer) {
  std::memmove(unit_buffer, to, std::strlen(to) + 1);
}

bool Overlap(const double* a, const double* b, std::size_t count) {
  auto pa = reinterpret_cast<std::uintptr_t>(a);
  auto pb = reinterpret_cast<std::uintptr_t>(b);
  std::uintptr_t bytes = count * sizeof(double);
  return pa < pb + bytes && pb < pa + bytes;
}

// Element by element, in order, exactly as a loop of units_adjust: also
// right for arrays that overlap without being one.
void AdjustEach(const ConversionPlan& plan, bool convert_first, double product,
                const double* input, double* output, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (convert_first) {
      double x = input[i];
      double y = output[i];
      plan.Apply(x, &y);
      output[i] = y * product;
    } else {
      double v = input[i] * product;
      plan.Apply(v, &v);
      output[i] = v;
    }
  }
}

// The common plans in tight loops; the arithmetic is that of AdjustEach.
bool AdjustFast(const ConversionPlan& plan, bool convert_first, double product,
                const double* __restrict input, double* __restrict output,
                std::size_t count) {
  using Kind = ConversionPlan::Kind;
  bool identity = plan.kind == Kind::kCopy || (plan.kind == Kind::kRound && !plan.round);
  bool linear = plan.kind == Kind::kDimension && plan.table.empty() && plan.linear && !plan.round;
  bool nothing =
      plan.kind == Kind::kNothing || (plan.kind == Kind::kDimension && plan.table.empty() && !plan.linear);
  if (identity) {
    for (std::size_t i = 0; i < count; ++i) output[i] = input[i] * product;
  } else if (nothing) {
    // Nothing converted: the output keeps its value, times the factors.
    for (std::size_t i = 0; i < count; ++i) output[i] = output[i] * product;
  } else if (linear) {
    const double a = plan.a;
    const double b = plan.b;
    if (convert_first) {
      for (std::size_t i = 0; i < count; ++i) output[i] = LinearValue(input[i], a, b) * product;
    } else {
      for (std::size_t i = 0; i < count; ++i) output[i] = LinearValue(input[i] * product, a, b);
    }
  } else {
    return false;
  }
  return true;
}

// The same loop for one array converted in place.
bool AdjustFastInPlace(const ConversionPlan& plan, bool convert_first, double product,
                       double* values, std::size_t count) {
  using Kind = ConversionPlan::Kind;
  bool scale_only = plan.kind == Kind::kCopy || plan.kind == Kind::kNothing ||
                    (plan.kind == Kind::kRound && !plan.round) ||
                    (plan.kind == Kind::kDimension && plan.table.empty() && !plan.linear);
  bool linear = plan.kind == Kind::kDimension && plan.table.empty() && plan.linear && !plan.round;
  if (scale_only) {
    for (std::size_t i = 0; i < count; ++i) values[i] = values[i] * product;
  } else if (linear) {
    const double a = plan.a;
    const double b = plan.b;
    if (convert_first) {
      for (std::size_t i = 0; i < count; ++i) values[i] = LinearValue(values[i], a, b) * product;
    } else {
      for (std::size_t i = 0; i < count; ++i) values[i] = LinearValue(values[i] * product, a, b);
    }
  } else {
    return false;
  }
  return true;
}

int AdjustOne(const char* from, const char* to, const double* input, double* output,
              const char* rounding, const char* offset) {
  Resolution r;
  Resolve(from, to, &r);
  const double product = r.to_factor * r.from_factor;
  if (r.to_tried || input != output) {
    convert_between_units(r.from, r.to, input, output, rounding, offset);
    *output = *output * product;
  } else {
    // Same variable and an equivalent to-unit: the conversion reads the
    // scaled value, so rounding applies to the final result.
    *output = *output * product;
    convert_between_units(r.from, r.to, input, output, rounding, offset);
  }
  return 1;
}

}  // namespace

}  // namespace mensura

extern "C" MENSURA_API int units_adjust(const char* from, const char* to, const double* input,
                                        double* output, char* unit_buffer,
                                        const char* rounding, const char* offset) {
  using namespace mensura;
  if (!AcceptedName(from) || !AcceptedName(to) || !input || !output || !unit_buffer) return 0;
  try {
    AdjustOne(from, to, input, output, rounding, offset);
  } catch (...) {
    // Out of memory for the lookup columns: the output is left as it was.
  }
  FinishUnitBuffer(to, unit_buffer);
  return 1;
}

extern "C" MENSURA_API int units_adjust_many(const char* from, const char* to,
                                             const double* input, double* output,
                                             size_t count, char* unit_buffer,
                                             const char* rounding, const char* offset) {
  using namespace mensura;
  if (!AcceptedName(from) || !AcceptedName(to) || !input || !output || !unit_buffer) return 0;
  Resolution r;
  ConversionPlan plan;
  bool planned = false;
  try {
    Resolve(from, to, &r);
    MakeConversionPlan(r.from, r.to, rounding, offset, &plan);
    planned = true;
  } catch (...) {
  }
  if (!planned) {
    // No memory for the plan: the same result, one value at a time.
    for (std::size_t i = 0; i < count; ++i) {
      try {
        AdjustOne(from, to, &input[i], &output[i], rounding, offset);
      } catch (...) {
      }
    }
    FinishUnitBuffer(to, unit_buffer);
    return 1;
  }
  const double product = r.to_factor * r.from_factor;
  const bool same = input == output;
  const bool convert_first = r.to_tried || !same;
  bool done = false;
  if (same) {
    done = AdjustFastInPlace(plan, convert_first, product, output, count);
  } else if (!Overlap(input, output, count)) {
    done = AdjustFast(plan, convert_first, product, input, output, count);
  }
  if (!done) AdjustEach(plan, convert_first, product, input, output, count);
  FinishUnitBuffer(to, unit_buffer);
  return 1;
}
