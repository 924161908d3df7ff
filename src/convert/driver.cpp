// The conversion entry points: units_adjust for one value, and
// units_adjust_many, the same conversion resolved once for an array.
//
// Both go through a resolved plan: the two names after the definitions,
// the definition factors, and what dimensional conversion does with a
// value. Plans are kept per pair of names and offset mode, and each keeps
// the content serials of every table it read and of the properties
// document it saw; a plan is used only while those are unchanged, so a
// kept plan gives exactly what resolving again would.
//
// Each thread keeps its own plans (docs/threads.md). A kept plan whose
// state generation and properties-file version are still current is used
// with no lock at all; any other call resolves under the state's read lock.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "convert/conversion_plan.h"
#include "convert/convert.h"
#include "convert/expression.h"
#include "platform/hash.h"
#include "platform/objfile.h"
#include "platform/per_thread.h"
#include "platform/slottree.h"
#include "platform/util.h"
#include "state/guard.h"
#include "state/state.h"

namespace mensura {

namespace {

// The serials of every table a resolution and a plan read.
struct TableSerials {
  std::uint64_t value[6];
  bool operator==(const TableSerials&) const = default;
};

TableSerials CurrentTableSerials() {
  auto serial = [](const CBSTree* tree) -> std::uint64_t { return tree ? tree->Serial() : 0; };
  return TableSerials{{serial(equiv_units_ip), serial(equiv_units_metric),
                       serial(base_dimen_unit_map), serial(project_definitions),
                       serial(basis_definitions), serial(basis_substituted)}};
}

// A name as the kept plans compare it: its length and its first and last
// eight bytes (four, or single bytes, for shorter names). The two words
// overlap, so for a name of at most 16 bytes they are the whole name and
// a key compares in two words a name, with no byte loop.
struct NameWords {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::size_t length = 0;
  bool operator==(const NameWords&) const = default;
};

// Reads only bytes [0, LENGTH) of NAME.
inline NameWords WordsOf(const char* name, std::size_t length) {
  NameWords w;
  w.length = length;
  if (length >= 8) {
    std::memcpy(&w.head, name, 8);
    std::memcpy(&w.tail, name + length - 8, 8);
  } else if (length >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, name, 4);
    std::memcpy(&tail, name + length - 4, 4);
    w.head = head;
    w.tail = tail;
  } else if (length > 0) {
    // Bytes 0, length / 2 and length - 1 are every byte of a name of 1 to 3.
    const auto* u = reinterpret_cast<const unsigned char*>(name);
    w.head = u[0] | (std::uint64_t{u[length / 2]} << 8) | (std::uint64_t{u[length - 1]} << 16);
  }
  return w;
}

// The slot of a key: a multiply-and-xor mix of the four words, the lengths
// and the offset mode, its top bits taken. Every byte of short names is in
// the words; equal keys are compared in full, so a collision costs only a
// plan made again.
inline std::size_t SlotOf(const NameWords& from, const NameWords& to, bool offsets) {
  constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull;
  constexpr std::uint64_t k2 = 0xC2B2AE3D27D4EB4Full;
  std::uint64_t h = (from.head ^ (from.length << 1 | (offsets ? 1 : 0))) * k1;
  h = (h ^ from.tail ^ (to.length << 32)) * k2;
  h = (h ^ to.head) * k1;
  h = (h ^ to.tail) * k2;
  return static_cast<std::size_t>(h >> 57);  // 128 slots
}

struct Prepared {
  // The key: the names exactly as given (byte for byte), and the offset mode.
  bool valid = false;
  char from[kNameMax];
  char to[kNameMax];
  std::size_t from_length = 0;
  std::size_t to_length = 0;
  NameWords from_words;
  NameWords to_words;
  bool offsets = false;
  TableSerials tables{};
  std::uint64_t generation = 0;  // the state generation the plan was last found current in
  Resolution resolution;
  ConversionPlan plan;
  // The pair's lookup table is too long to keep: single conversions walk
  // it in the file, and the plan holds no table.
  bool direct = false;
  // The conversion is the plan's factor-and-offset step alone: no table,
  // and definition factors that change nothing. A kept plan then converts
  // with that step and the rounding rule and nothing else.
  bool step_only = false;
  // What the checked conversion says of the pair before it sees a value:
  // UNITS_OK leaves only a value outside a table without factors, or a
  // value that is not finite.
  int status = UNITS_OK;
};

// A side is known when it is an equivalent unit, a defined unit, or its
// name has a dimension.
bool Known(const char* given, bool defined, const char* resolved) {
  return defined || is_equivalent_unit(given) || DimensionOf(resolved) != nullptr;
}

int PairStatus(const Prepared& p) {
  using Kind = ConversionPlan::Kind;
  using Side = ConversionPlan::Side;
  const Resolution& r = p.resolution;
  const ConversionPlan& plan = p.plan;
  switch (plan.kind) {
    case Kind::kRound:
      // Equal names convert by identity, but only for a unit some table knows.
      if (!Known(p.from, r.from_defined, r.from)) return UNITS_UNKNOWN_FROM;
      if (!Known(p.to, r.to_defined, r.to)) return UNITS_UNKNOWN_TO;
      return UNITS_OK;
    case Kind::kNothing:
      return plan.lacking == Side::kTo ? UNITS_UNKNOWN_TO : UNITS_UNKNOWN_FROM;
    case Kind::kCopy:
      return UNITS_DIMENSION_MISMATCH;
    case Kind::kDimension:
      if (plan.linear || !plan.table.empty() || p.direct) return UNITS_OK;
      if (!plan.file_read) return UNITS_NO_PROPERTIES;
      return plan.lacking == Side::kTo ? UNITS_UNKNOWN_TO : UNITS_UNKNOWN_FROM;
  }
  return UNITS_UNKNOWN_FROM;
}

// Copies the to-unit and its terminator (LENGTH + 1 bytes) into the
// caller's buffer as memmove would. The usual short name goes as two
// overlapping words, both read before either is written, with no call.
inline void CopyUnit(char* dst, const char* src, std::size_t length) {
  const std::size_t n = length + 1;
  if (n >= 8 && n <= 16) {
    std::uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n < 4) {
    const char first = src[0], middle = src[n / 2], last = src[n - 1];
    dst[0] = first;
    dst[n / 2] = middle;
    dst[n - 1] = last;
  } else {
    std::memmove(dst, src, n);
  }
}

bool StepOnly(const Prepared& p) {
  const ConversionPlan& plan = p.plan;
  const LinearStep& scale = p.resolution.scale;
  return !p.direct && plan.kind == ConversionPlan::Kind::kDimension && plan.table.empty() &&
         plan.linear && scale.kind() == LinearStep::Kind::kIdentity && !scale.affine();
}

// Few pairs are in use at a time; a lookup table longer than this is not
// kept.
constexpr std::size_t kPreparedSlots = 128;  // SlotOf gives 7 bits
constexpr std::size_t kKeptTableMax = 256;

// This thread's plans, released when it ends or by release_conversion_plans.
// Each slot's plan is made by the first conversion that needs it: a plan
// holds exact rationals, which GMP allocates as they are made, and a
// process that converts once (the tool) would otherwise make a hundred
// plans to use one.
struct PlanSlots {
  std::unique_ptr<Prepared> slot[kPreparedSlots];
};

// A plain pointer, so that reading it costs no thread-local initialisation
// check on the fast path.
thread_local PlanSlots* t_prepared = nullptr;

void FreePlans(void* slots) {
  delete static_cast<PlanSlots*>(slots);
  t_prepared = nullptr;
}

ThreadExitKey& PlansKey() {
  static ThreadExitKey key(FreePlans);
  return key;
}

PlanSlots* PreparedSlots() {
  if (PlanSlots* slots = t_prepared) return slots;
  t_prepared = new PlanSlots;
  PlansKey().Set(t_prepared);
  return t_prepared;
}

// The caller's names, read once for both the slot and the comparison.
struct PairKey {
  std::string_view from;
  std::string_view to;
  bool offsets;
  NameWords from_words;
  NameWords to_words;
  PairKey(std::string_view f, std::string_view t, bool o)
      : from(f), to(t), offsets(o), from_words(WordsOf(f.data(), f.size())),
        to_words(WordsOf(t.data(), t.size())) {}
  std::size_t slot() const { return SlotOf(from_words, to_words, offsets); }
};

// Names longer than 16 bytes have bytes the words do not hold.
inline bool SameMiddle(const char* kept, std::string_view given) {
  return given.size() <= 16 || std::memcmp(kept + 8, given.data() + 8, given.size() - 16) == 0;
}

inline bool SameKey(const Prepared& p, const PairKey& k) {
  return p.valid && p.offsets == k.offsets && p.from_words == k.from_words &&
         p.to_words == k.to_words && SameMiddle(p.from, k.from) && SameMiddle(p.to, k.to);
}

bool Matches(const Prepared& p, const PairKey& k, const TableSerials& tables) {
  return SameKey(p, k) && p.tables == tables;
}

// This thread's plan for the pair when it is certainly current, found
// without any lock: nothing was loaded or unloaded since it was last found
// current, and the properties file it read is as it was: held open and
// unchanged, or not open and watched with nothing seen. Null otherwise (the caller then goes through Prepare,
// under StateRead).
[[gnu::always_inline]] inline const Prepared* KeptPlanOfState(const PairKey& key) {
  const PlanSlots* slots = t_prepared;
  if (!slots) return nullptr;
  const Prepared* made = slots->slot[key.slot()].get();
  if (!made) return nullptr;
  const Prepared& p = *made;
  if (!SameKey(p, key) || p.direct || p.generation != state_generation()) return nullptr;
  return &p;
}

// The file half of KeptPlan: true when the plan reads no properties file,
// or the file is as it read it.
[[gnu::always_inline]] inline bool FileCurrent(const Prepared& p) {
  return !p.plan.TouchesFile() || p.plan.file_check.Current();
}

inline const Prepared* KeptPlan(const PairKey& key) {
  const Prepared* p = KeptPlanOfState(key);
  return p && FileCurrent(*p) ? p : nullptr;
}

// The plan for the pair, current for the tables and the properties file
// as they are now. Called under StateRead. May throw std::bad_alloc.
const Prepared& Prepare(const PairKey& key, const char* offset) {
  const std::string_view from = key.from;
  const std::string_view to = key.to;
  const TableSerials tables = CurrentTableSerials();
  const std::uint64_t generation = state_generation();  // steady under StateRead
  std::unique_ptr<Prepared>& made = PreparedSlots()->slot[key.slot()];
  if (!made) made = std::make_unique<Prepared>();
  Prepared& p = *made;
  if (Matches(p, key, tables)) {
    if (!p.plan.TouchesFile()) {
      p.generation = generation;
      return p;
    }
    // The conversion reads the properties file: open it as it would be
    // opened, and see whether it still holds what the plan read.
    PropertiesFile file;
    if (file.serials() == p.plan.file) {
      p.generation = generation;
      p.plan.file_check = file.check();
      return p;
    }
  }
  p.valid = false;
  p.generation = generation;
  std::memcpy(p.from, from.data(), from.size());
  p.from[from.size()] = '\0';
  std::memcpy(p.to, to.data(), to.size());
  p.to[to.size()] = '\0';
  p.from_length = from.size();
  p.to_length = to.size();
  p.from_words = key.from_words;
  p.to_words = key.to_words;
  p.offsets = key.offsets;
  p.tables = tables;
  resolve_conversion_units(p.from, p.to, &p.resolution);
  MakeConversionPlan(p.resolution.from, p.resolution.to, offset, &p.plan);
  p.direct = p.plan.table.size() > kKeptTableMax;
  if (p.direct) std::vector<LookupPair>().swap(p.plan.table);
  p.status = PairStatus(p);
  p.step_only = StepOnly(p);
  p.valid = true;
  return p;
}

// One value, in the order units_adjust gives (Resolution::ConvertsFirst).
inline void AdjustValue(const Resolution& r, const ConversionPlan& plan, bool round,
                        const double* input, double* output) {
  if (r.ConvertsFirst(input == output)) {
    double y = *output;
    plan.Apply(*input, &y, round);
    *output = r.scale.Apply(y);
  } else {
    double v = r.scale.Apply(*output);
    plan.Apply(v, &v, round);
    *output = v;
  }
}

// The same without a plan: for a pair whose lookup table is too long to
// keep, and when no memory is left for a plan. Opening the properties file
// may throw std::bad_alloc; the work is done on a copy, so *OUTPUT is
// written only once the value is complete.
void AdjustResolved(const Resolution& r, const double* input, double* output,
                    const char* rounding, const char* offset) {
  double y = *output;
  if (r.ConvertsFirst(input == output)) {
    convert_between_units(r.from, r.to, input, &y, rounding, offset);
    y = r.scale.Apply(y);
  } else {
    y = r.scale.Apply(y);
    convert_between_units(r.from, r.to, &y, &y, rounding, offset);
  }
  *output = y;
}

void AdjustDirect(const char* from, const char* to, const double* input, double* output,
                  const char* rounding, const char* offset) {
  Resolution r;
  resolve_conversion_units(from, to, &r);
  AdjustResolved(r, input, output, rounding, offset);
}

bool Overlap(const double* a, const double* b, std::size_t count) {
  auto pa = reinterpret_cast<std::uintptr_t>(a);
  auto pb = reinterpret_cast<std::uintptr_t>(b);
  std::uintptr_t bytes = count * sizeof(double);
  return pa < pb + bytes && pb < pa + bytes;
}

// The common plans step by step over the whole array, for arrays that do
// not overlap or are one; each step gives what AdjustValue's gives.
bool AdjustFast(const Resolution& r, const ConversionPlan& plan, bool round,
                const double* input, double* output, std::size_t count) {
  using Kind = ConversionPlan::Kind;
  const bool same = input == output;
  const bool convert_first = r.ConvertsFirst(same);
  const bool no_table = plan.kind != Kind::kDimension || plan.table.empty();
  const bool nothing =
      plan.kind == Kind::kNothing || (plan.kind == Kind::kDimension && no_table && !plan.linear);
  const bool identity = plan.kind == Kind::kCopy || (plan.kind == Kind::kRound && !round);
  const bool linear = plan.kind == Kind::kDimension && no_table && plan.linear && !round;
  if (nothing || (identity && same)) {
    // Only the factors: the output keeps its value (the input's, for one variable).
    r.scale.ApplyArray(output, output, count);
    return true;
  }
  if (identity) {
    r.scale.ApplyArray(input, output, count);
    return true;
  }
  if (!linear) return false;
  if (convert_first) {
    plan.step.ApplyArray(input, output, count);
    r.scale.ApplyArray(output, output, count);
  } else {
    r.scale.ApplyArray(input, output, count);
    plan.step.ApplyArray(output, output, count);
  }
  return true;
}

}  // namespace

void release_conversion_plans() {
  // Other threads' plans go when those threads end.
  delete t_prepared;
  t_prepared = nullptr;
  PlansKey().Set(nullptr);
}

void resolve_conversion_units(const char* from, const char* to, Resolution* r) {
  r->from_factor = 1.0;
  r->to_factor = 1.0;
  r->to_not_equivalent = false;
  r->from_defined = false;
  r->to_defined = false;
  std::string_view from_text = "1";
  std::string_view to_text = "1";
  double from_definition = 1.0;
  if (is_equivalent_unit(from)) {
    CopyName(from, r->from);
  } else {
    // The to-unit, as the caller gave it, is the context for the from-unit.
    CopyName(to, r->from);
    r->from_defined = find_definition(from, r->from, &from_text, &from_definition);
    if (r->from_defined) r->from_factor = 1.0 / from_definition;
  }
  if (is_equivalent_unit(to)) {
    CopyName(to, r->to);
  } else {
    // The resolved from-unit is the context for the to-unit.
    CopyName(r->from, r->to);
    r->to_defined = find_definition(to, r->to, &to_text, &r->to_factor);
    r->to_not_equivalent = true;
  }
  // The scale step: to-factor / from-factor, exact from the two texts, or the
  // product of the two doubles where a text has no exact value.
  Rational f;
  Rational t;
  if (ExactNumber(from_text, from_definition, &f) && !f.IsZero() &&
      ExactNumber(to_text, r->to_factor, &t)) {
    mpq_div(t.get(), t.get(), f.get());
    r->scale.SetExact(t, Rational(0), false);
  } else {
    r->scale.SetPlain(r->to_factor * r->from_factor, 0.0, false);
  }
}

// The checks both entry points make: usable names (their lengths out), both
// value pointers and a unit buffer.
inline bool ArgumentsAccepted(const char* from, const char* to, const double* input,
                       const double* output, const char* unit_buffer, std::size_t* from_length,
                       std::size_t* to_length) {
  return UsableName(from, from_length) && UsableName(to, to_length) && input && output &&
         unit_buffer;
}

// --- The checked conversion ---

namespace {

// One value of a prepared pair, as AdjustValue computes it (SAME: input
// and output are one variable), into *RESULT; a status, nothing written on
// a failure.
int CheckedValue(const Prepared& p, bool round, const char* rounding, const char* offset,
                 double x, bool same, double* result, const Rational* exact = nullptr) {
  if (!std::isfinite(x)) return UNITS_NOT_FINITE;
  const Resolution& r = p.resolution;
  double v;
  if (r.ConvertsFirst(same)) {
    const bool written = p.direct ? ConvertBetweenUnits(r.from, r.to, &x, &v, rounding, offset)
                                  : p.plan.Apply(x, &v, round, exact);
    if (!written) return UNITS_OUTSIDE_TABLE;
    v = r.scale.Apply(v);
  } else {
    v = r.scale.Apply(x);
    const bool written = p.direct ? ConvertBetweenUnits(r.from, r.to, &v, &v, rounding, offset)
                                  : p.plan.Apply(v, &v, round);
    if (!written) return UNITS_OUTSIDE_TABLE;
  }
  // A table row whose value is "nan" marks what the table does not answer
  // (a gap between wire gauges, say); finite inputs give NaN no other way.
  if (std::isnan(v)) return UNITS_OUTSIDE_TABLE;
  if (!std::isfinite(v)) return UNITS_NOT_FINITE;
  *result = v;
  return UNITS_OK;
}

// A unit as the caller named it, with the name it was resolved to.
std::string UnitPhrase(const char* given, const char* resolved) {
  std::string s = given;
  if (!EqualsIgnoreCase(given, resolved)) s += std::string(" (defined on ") + resolved + ")";
  return s;
}

std::string DimensionPhrase(const char* resolved) {
  const char* d = DimensionOf(resolved);
  return d ? std::string(" of dimension ") + d : std::string(" without a dimension");
}

// The sentence units_last_error holds after a failed checked conversion.
std::string Reason(int status, const char* from, const char* to, const Prepared* p, double x) {
  std::string head = "cannot convert ";
  if (status == UNITS_OUTSIDE_TABLE || status == UNITS_NOT_FINITE) head += shortest_text(x) + " ";
  head += std::string(from) + " to " + to + ": ";
  const Resolution* r = p ? &p->resolution : nullptr;
  auto unknown = [&](const char* given, const char* resolved) {
    if (DimensionOf(resolved))
      return head + "the unit " + UnitPhrase(given, resolved) + DimensionPhrase(resolved) +
             " has no factor in the properties file";
    return head + "no table knows the unit " + UnitPhrase(given, resolved);
  };
  switch (status) {
    case UNITS_UNKNOWN_FROM:
      return unknown(from, r ? r->from : from);
    case UNITS_UNKNOWN_TO:
      return unknown(to, r ? r->to : to);
    case UNITS_DIMENSION_MISMATCH:
      return head + UnitPhrase(from, r->from) + " is" + DimensionPhrase(r->from) + " and " +
             UnitPhrase(to, r->to) + DimensionPhrase(r->to);
    case UNITS_OUTSIDE_TABLE:
      return head + "the lookup table of " + r->from + " to " + r->to +
             " has no value for it (beyond its rows, or between its entries)";
    case UNITS_NOT_FINITE:
      return head + (std::isfinite(x) ? "the result is beyond the range of a double"
                                      : "the value is not a finite number");
    case UNITS_NO_PROPERTIES: {
      return head + "the properties file " + pxprop_file_path +
             ".rvx is missing, empty or unreadable";
    }
    case UNITS_NO_MEMORY:
      return head + "out of memory";
  }
  return head + status_text(status);
}

void Fail(int status, const char* from, const char* to, const Prepared* p, double x) {
  StateRead state;  // the sentence names dimensions and the properties file
  try {
    set_last_error(Reason(status, from, to, p, x));
  } catch (...) {
    // No memory for the sentence: the status still tells.
  }
}

// True when TEXT holds only the blanks a number may have after it.
bool IsBlankTail(const char* text) {
  for (; *text; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
  }
  return true;
}

int BadArgument() {
  try {
    set_last_error(
        "bad argument: a unit name is missing, empty or of MENSURA_NAME_MAX bytes or more, or a "
        "value pointer is null");
  } catch (...) {
  }
  return UNITS_BAD_ARGUMENT;
}

// A pair whose names the data does not know, read as typed: aliases,
// prefixes and unit expressions (only here, never in units_adjust).
// kNoReading when they find nothing the data's own rules did not.
int Typed(const char* from, const char* to, const double* input, double* output,
          std::size_t count, const char* rounding, const char* offset, std::size_t* failed) {
  std::size_t index = 0;
  std::string reason;
  int status;
  try {
    status = ConvertTypedChecked(from, to, input, output, count, rounding, offset, &index,
                                 &reason);
  } catch (...) {
    status = UNITS_NO_MEMORY;
    reason = std::string("cannot convert ") + from + " to " + to + ": out of memory";
  }
  if (status == kNoReading) return status;
  if (failed) *failed = index;
  if (status != UNITS_OK) {
    try {
      set_last_error(reason);
    } catch (...) {
    }
  }
  return status;
}

// This thread's kept plan of the pair, or one prepared under the state's
// read lock, taken into STATE and held to the end of the caller's call. Null
// when there is no memory for it, the failure then reported with REPORTED.
const Prepared* CheckedPlan(std::string_view from, std::string_view to, const char* offset,
                            std::optional<StateRead>* state, double reported) {
  const PairKey key(from, to, OffsetsSelected(offset));
  if (const Prepared* kept = KeptPlan(key)) return kept;
  state->emplace();
  try {
    return &Prepare(key, offset);
  } catch (...) {
    // Both names come from the caller's NUL-terminated texts.
    Fail(UNITS_NO_MEMORY, from.data(), to.data(), nullptr, reported);
    return nullptr;
  }
}

}  // namespace

int convert_checked(const char* from, const char* to, const double* input, double* output,
                   const char* rounding, const char* offset) {
  std::size_t from_length;
  std::size_t to_length;
  if (!UsableName(from, &from_length) || !UsableName(to, &to_length) || !input || !output)
    return BadArgument();
  std::optional<StateRead> state;
  const Prepared* p = CheckedPlan({from, from_length}, {to, to_length}, offset, &state, *input);
  if (!p) return UNITS_NO_MEMORY;
  int status = p->status;
  if (status == UNITS_UNKNOWN_FROM || status == UNITS_UNKNOWN_TO) {
    int typed = Typed(from, to, input, output, 1, rounding, offset, nullptr);
    if (typed != kNoReading) return typed;
  }
  if (status == UNITS_OK) {
    double v = 0.0;
    try {
      status = CheckedValue(*p, RoundingSelected(rounding), rounding, offset, *input,
                            input == output, &v);
    } catch (...) {
      status = UNITS_NO_MEMORY;  // a long table read from the file
    }
    if (status == UNITS_OK) {
      *output = v;
      return UNITS_OK;
    }
  }
  Fail(status, from, to, p, *input);
  return status;
}

int convert_checked_text(const char* from, const char* to, const char* text, double* output,
                         const char* rounding, const char* offset) {
  std::size_t from_length;
  std::size_t to_length;
  if (!UsableName(from, &from_length) || !UsableName(to, &to_length) || !text || !output)
    return BadArgument();
  // The whole text a decimal (blanks around it allowed): its exact value;
  // else the number strtod reads from the whole text (inf, nan), if any.
  Rational exact;
  double x = 0.0;
  std::size_t used = 0;
  bool decimal = false;
  try {
    decimal = ParseDecimal(text, &exact, &used) && IsBlankTail(text + used);
  } catch (...) {
    Fail(UNITS_NO_MEMORY, from, to, nullptr, 0.0);
    return UNITS_NO_MEMORY;
  }
  if (decimal) {
    x = NearestDouble(exact);
  } else if (convert_todouble(text, &x) != 0) {
    try {
      set_last_error(std::string("bad argument: not a number: '") + text + "'");
    } catch (...) {
    }
    return UNITS_BAD_ARGUMENT;
  }
  std::optional<StateRead> state;
  const Prepared* p = CheckedPlan({from, from_length}, {to, to_length}, offset, &state, x);
  if (!p) return UNITS_NO_MEMORY;
  int status = p->status;
  if (status == UNITS_UNKNOWN_FROM || status == UNITS_UNKNOWN_TO) {
    // Units as typed convert by their own composed factors, from the double.
    int typed = Typed(from, to, &x, output, 1, rounding, offset, nullptr);
    if (typed != kNoReading) return typed;
  }
  if (status == UNITS_OK) {
    double v = 0.0;
    try {
      status = CheckedValue(*p, RoundingSelected(rounding), rounding, offset, x, false, &v,
                            decimal ? &exact : nullptr);
    } catch (...) {
      status = UNITS_NO_MEMORY;
    }
    if (status == UNITS_OK) {
      *output = v;
      return UNITS_OK;
    }
  }
  Fail(status, from, to, p, x);
  return status;
}

int convert_checked_many(const char* from, const char* to, const double* input, double* output,
                       std::size_t count, const char* rounding, const char* offset,
                       std::size_t* failed) {
  std::size_t from_length;
  std::size_t to_length;
  if (failed) *failed = 0;
  if (!UsableName(from, &from_length) || !UsableName(to, &to_length) || !input || !output ||
      (input != output && Overlap(input, output, count)))
    return BadArgument();
  std::optional<StateRead> state;
  const Prepared* p = CheckedPlan({from, from_length}, {to, to_length}, offset, &state, count ? input[0] : 0.0);
  if (!p) return UNITS_NO_MEMORY;
  if (p->status == UNITS_UNKNOWN_FROM || p->status == UNITS_UNKNOWN_TO) {
    int typed = Typed(from, to, input, output, count, rounding, offset, failed);
    if (typed != kNoReading) return typed;
  }
  if (p->status != UNITS_OK) {
    Fail(p->status, from, to, p, count ? input[0] : 0.0);
    return p->status;
  }
  const bool round = RoundingSelected(rounding);
  const bool same = input == output;
  // Every value is checked before any is written: a failure leaves OUTPUT whole.
  try {
    double v;
    for (std::size_t i = 0; i < count; ++i) {
      int status = CheckedValue(*p, round, rounding, offset, input[i], same, &v);
      if (status != UNITS_OK) {
        if (failed) *failed = i;
        Fail(status, from, to, p, input[i]);
        return status;
      }
    }
    if (p->direct || !AdjustFast(p->resolution, p->plan, round, input, output, count)) {
      for (std::size_t i = 0; i < count; ++i)
        CheckedValue(*p, round, rounding, offset, input[i], same, &output[i]);
    }
  } catch (...) {
    // Only a long table read from the file allocates; its first read ran above.
    Fail(UNITS_NO_MEMORY, from, to, p, count ? input[0] : 0.0);
    return UNITS_NO_MEMORY;
  }
  if (failed) *failed = count;
  return UNITS_OK;
}

namespace {

// adjust without a kept plan that is current: under StateRead, with the
// plan made or checked again.
[[gnu::noinline]] int AdjustPrepared(const PairKey& key, const double* input, double* output,
                                     char* unit_buffer, const char* rounding,
                                     const char* offset) noexcept {
  const char* from = key.from.data();
  const char* to = key.to.data();
  const std::size_t to_length = key.to.size();
  try {
    StateRead state;
    try {
      const Prepared& p = Prepare(key, offset);
      if (p.direct) {
        AdjustResolved(p.resolution, input, output, rounding, offset);
      } else {
        AdjustValue(p.resolution, p.plan, RoundingSelected(rounding), input, output);
      }
    } catch (...) {
      // No memory for the plan or for reading the file: once more without a
      // plan, and a failure, with nothing written, when that fails too.
      try {
        AdjustDirect(from, to, input, output, rounding, offset);
      } catch (...) {
        return 0;
      }
    }
    // The unit buffer ends holding the to-unit as the caller gave it; the
    // working names live elsewhere, so it is written once, here.
    std::memmove(unit_buffer, to, to_length + 1);
    return 1;
  } catch (...) {
    return 0;  // no lock to be had on the tables
  }
}

}  // namespace

int adjust(const char* from, const char* to, const double* input, double* output, char* unit_buffer,
           const char* rounding, const char* offset) noexcept {
  std::size_t from_length;
  std::size_t to_length;
  if (!ArgumentsAccepted(from, to, input, output, unit_buffer, &from_length, &to_length))
    return 0;
  const PairKey key({from, from_length}, {to, to_length}, OffsetsSelected(offset));
  if (const Prepared* kept = KeptPlanOfState(key)) {
    // The value first, the file's check last: a check without units_open
    // ends in a system call, after which every return to a frame made
    // before it mispredicts, so the call should return at once.
    double y;
    if (kept->step_only) {
      y = kept->plan.step.Apply(*input);
      if (RoundingSelected(rounding)) y = RoundValue(y);
    } else {
      const double x = *input;
      y = *output;
      AdjustValue(kept->resolution, kept->plan, RoundingSelected(rounding),
                  input == output ? &y : &x, &y);
    }
    if (FileCurrent(*kept)) {
      *output = y;
      CopyUnit(unit_buffer, to, to_length);
      return 1;
    }
  }
  return AdjustPrepared(key, input, output, unit_buffer, rounding, offset);
}

int adjust_many(const char* from, const char* to, const double* input, double* output,
                std::size_t count, char* unit_buffer, const char* rounding, const char* offset) {
  std::size_t from_length;
  std::size_t to_length;
  if (!ArgumentsAccepted(from, to, input, output, unit_buffer, &from_length, &to_length))
    return 0;
  const PairKey key({from, from_length}, {to, to_length}, OffsetsSelected(offset));
  const Prepared* p = KeptPlan(key);
  ConversionPlan long_table;  // the plan of a pair whose table is not kept
  const ConversionPlan* plan = p ? &p->plan : nullptr;
  // A plan of this thread's own needs no lock once it is current; anything
  // else reads the tables, under the state's read lock to the end.
  std::optional<StateRead> state;
  if (!p) {
    state.emplace();
    try {
      p = &Prepare(key, offset);
      plan = &p->plan;
      if (p->direct) {
        MakeConversionPlan(p->resolution.from, p->resolution.to, offset, &long_table);
        plan = &long_table;
      }
    } catch (...) {
      plan = nullptr;
    }
  }
  if (!plan) {
    // No memory for the plan: the same result, one value at a time. When
    // memory runs out for a value too, it and the ones after it are kept.
    for (std::size_t i = 0; i < count; ++i) {
      try {
        AdjustDirect(from, to, &input[i], &output[i], rounding, offset);
      } catch (...) {
        return 0;
      }
    }
  } else {
    const Resolution& r = p->resolution;
    const bool round = RoundingSelected(rounding);
    bool done = false;
    if (input == output || !Overlap(input, output, count))
      done = AdjustFast(r, *plan, round, input, output, count);
    if (!done) {
      // In order, value by value, exactly as a loop of units_adjust: also
      // right for arrays that overlap without being one.
      for (std::size_t i = 0; i < count; ++i) AdjustValue(r, *plan, round, &input[i], &output[i]);
    }
  }
  std::memmove(unit_buffer, to, to_length + 1);
  return 1;
}

const char* status_text(int status) {
  switch (status) {
    case UNITS_OK:
      return "converted";
    case UNITS_UNKNOWN_FROM:
      return "unknown from-unit";
    case UNITS_UNKNOWN_TO:
      return "unknown to-unit";
    case UNITS_DIMENSION_MISMATCH:
      return "units of different dimensions";
    case UNITS_OUTSIDE_TABLE:
      return "value outside the lookup table";
    case UNITS_BAD_ARGUMENT:
      return "bad argument";
    case UNITS_NO_MEMORY:
      return "out of memory";
    case UNITS_NOT_FINITE:
      return "not a finite number";
    case UNITS_NO_PROPERTIES:
      return "properties file missing or unreadable";
  }
  return "unknown status";
}

}  // namespace mensura
