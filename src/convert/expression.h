// Units as people type them: other spellings (aliases), SI prefixes and
// unit expressions (N*M, BTU/(LB*F), M/S^2, 1/S), resolved against the
// properties file's dimension makes and factors. The grammar is written
// down in docs/unit-expressions.md.
//
// None of this changes what a name the data defines means: callers try
// these readings only where the data's names find nothing.
#pragma once
#include <gmpxx.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mensura {

// The base quantities, in the order a make is written.
constexpr std::size_t kBaseQuantityCount = 8;
extern const char* const kBaseQuantities[kBaseQuantityCount];

// A dimension in base quantities: the power of each.
struct Make {
  std::array<int, kBaseQuantityCount> power{};
  bool operator==(const Make&) const = default;
  // "length^2 mass time^-2", "1" for a pure number.
  std::string Text() const;
};
// Reads a make text; false for an unknown quantity or a bad power.
bool ParseMake(std::string_view text, Make* make);

// What a unit text means.
struct UnitMeaning {
  // The text names a unit of the data (as written, or through an alias):
  // conversions between two such names go through the data's own rules
  // (offsets, lookup tables).
  bool named = false;
  std::string name;       // the data's name (named), or the text as given
  std::string dimension;  // the data's dimension, or the first one of the make ("" for none)
  Make make;
  bool has_size = false;  // false for a unit that converts only by table (AWG)
  mpq_class size;         // one unit in coherent SI units of its make
};

// A text that means no unit: where (a byte offset into the text) and why.
struct ExpressionError {
  std::size_t position = 0;
  std::string reason;
};

// Unit texts longer than this are refused (the data model's name limit).
constexpr std::size_t kExpressionMax = 127;
// Parentheses nest at most this deep, and powers stay within +-kPowerMax.
constexpr int kNestingMax = 16;
constexpr int kPowerMax = 12;

// Resolves TEXT. OTHER is the meaning of the other side of a conversion,
// or null: the aliases that stand only against a temperature (C, F, R)
// apply when it is a temperature. False with *ERROR when TEXT means no
// unit. Reads the properties file (left open or closed as found) and the
// project definitions. May throw std::bad_alloc.
bool ResolveUnitText(std::string_view text, const UnitMeaning* other, UnitMeaning* meaning,
                     ExpressionError* error);

// How a conversion between two unit texts is made.
struct ExpressionPlan {
  enum class Kind {
    kNames,   // both are names of the data: convert FROM to TO by the data's rules
    kFactor,  // to = from x FACTOR (a temperature in a compound is a difference)
  };
  Kind kind = Kind::kNames;
  std::string from;  // kNames: the data's names
  std::string to;
  double factor = 1.0;  // kFactor: the exact ratio of the two sizes, rounded once
};

// The plan between FROM and TO. False with *ERROR and *SIDE (0 FROM, 1 TO,
// 2 both: units of different makes) when there is none. May throw
// std::bad_alloc.
bool PlanExpressionConversion(std::string_view from, std::string_view to, ExpressionPlan* plan,
                              ExpressionError* error, int* side);

// Converts VALUE from FROM to TO as typed, by PlanExpressionConversion's
// plan: between two names of the data by the data's rules (offsets with
// OFFSET "b"), else by the factor; ROUND applies the "round" rule. False
// with *ERROR and *SIDE when there is no plan, or the data's rules convert
// nothing (then SIDE is 2). May throw std::bad_alloc.
bool ConvertUnitTexts(std::string_view from, std::string_view to, double value, double* out,
                      ExpressionError* error, int* side, const char* offset = "b",
                      bool round = false);

// What ConvertTypedChecked gives when it reads nothing new: both texts are
// names of the data as written, or a side is an unknown name as a whole.
constexpr int kNoReading = -1;

// The checked conversion of COUNT values for a pair that the data's names
// do not convert (a units_status, or kNoReading): plans are kept per pair,
// so a pair is resolved once. Every value is checked before any is written; *FAILED
// gets the index of the value that failed (0 for the pair), COUNT on
// success; *REASON the sentence for units_last_error on a failure.
int ConvertTypedChecked(const char* from, const char* to, const double* input, double* output,
                        std::size_t count, const char* rounding, const char* offset,
                        std::size_t* failed, std::string* reason);

// Releases the catalog and the kept plans (made again when next needed).
void release_expression_caches();

// --- What the data holds, for queries ---

struct DimensionInfo {
  std::string name;
  Make make;
  std::string size;  // the SI size of the common measure, as the data writes it
};
struct UnitInfo {
  std::string name;
  std::string dimension;
  bool has_factor = false;
  double factor = 0.0;  // units in one common measure
  double offset = 0.0;
  std::string factor_text;
  std::string definition;  // "" when the data gives none
};
// The dimensions in the data's order (those of "Dimension Makes" first,
// then any other the unit map names).
std::vector<DimensionInfo> ListDimensions();
// The units of DIMENSION (letter case ignored) in the unit map's order;
// empty for an unknown dimension.
std::vector<UnitInfo> ListUnits(std::string_view dimension);
// The units TEXT converts to, in the unit map's order: those of the same
// make with a factor, and those a lookup table reaches (AWG). Empty when
// TEXT means no unit.
std::vector<std::string> ConvertibleUnits(std::string_view text);
// The SI size of one unit of M (has_size), rounded once.
double RoundedSize(const UnitMeaning& m);
// The definition text of a data name, "" when none.
std::string UnitDefinition(std::string_view name);

}  // namespace mensura
