// Internal operations of unit conversion.
#pragma once
#include <cstddef>
#include <cstring>
#include <string_view>

#include "convert/exact.h"
#include "platform/limits.h"

namespace mensura {

class CPairNode;

// --- Project and basis unit definitions (definitions.cpp) ---

// True for a unit name the kNameMax-byte working buffers can hold (present
// and non-empty), with its LENGTH. Inline: every conversion call starts here.
inline bool UsableName(const char* name, std::size_t* length) {
  if (!name || !*name) return false;
  *length = ::strnlen(name, kNameMax);
  return *length < kNameMax;
}

// 1 when UNIT is a key of either equivalent-units table.
int is_equivalent_unit(const char* unit);
// Resolves UNIT through project_definitions, then basis_definitions under
// UNIT[context] and UNIT[sub-unit]. BUFFER (kNameMax bytes) holds the context
// unit on entry and UNIT or its base unit on return. On 1 writes
// *OUTPUT = *INPUT / factor (DIRECTION 1) or *INPUT * factor (otherwise).
int resolve_defined_unit(int direction, const char* unit, char* buffer, const double* input,
                         double* output);
// The lookup of resolve_defined_unit without the arithmetic: true when UNIT
// is defined, with the factor's text (held by the table; "1" for a plain
// definition) and its value as strtod reads it. BUFFER as there.
bool find_definition(const char* unit, char* buffer, std::string_view* factor_text,
                     double* factor);
// The definition value held by basis_definitions for UNIT against CONTEXT, or null.
const char* lookup_basis_definition(const char* unit, const char* context);
// firstThat predicate: 1 when the entry's unit part equals the unit name (ARG).
int match_value_unit(const void* entry, void* unit);
// The first basis entry resting on UNIT (its "[context]" key suffix removed), or null.
CPairNode* find_basis_user_unit(const char* unit, const char* context);
// The project base unit of UNIT and *INPUT x factor (units_get_eq_2).
int project_base_unit(const char* unit, char* unit_buffer, const double* input, double* output);
// The reverse search through project, then basis definitions (units_get_user_units).
int find_user_unit(int direction, const char* unit, char* unit_buffer, const double* input,
                   double* output);
// The sub-unit of UNIT into BUFFER of SIZE bytes (units_get_sub_unit).
int find_sub_unit(const char* unit, char* buffer, int size);

// --- The conversion driver (driver.cpp) ---

// What units_adjust settles before it converts: the two names that go to
// dimensional conversion and the definition factors.
struct Resolution {
  char from[kNameMax];  // the from-unit's base unit, or the from-unit
  char to[kNameMax];    // the to-unit's base unit, or the to-unit
  double from_factor = 1.0;  // 1 / the from-unit's definition factor
  double to_factor = 1.0;    // the to-unit's definition factor
  // y x to-factor / from-unit's factor, exact from the definitions' texts.
  LinearStep scale;
  bool to_not_equivalent = false;  // the to-unit is not an equivalent unit

  // The order of a conversion: the conversion first, then the factors;
  // except for one variable (SAME_VARIABLE: input and output are one) and an
  // equivalent to-unit, where the factors go first (the conversion then
  // reads the scaled value, so rounding applies to the final result).
  bool ConvertsFirst(bool same_variable) const { return to_not_equivalent || !same_variable; }
  bool from_defined = false;  // the from-unit was resolved through a definition
  bool to_defined = false;    // the to-unit was resolved through a definition
};
// Resolves FROM and TO (usable names) as units_adjust does.
void resolve_conversion_units(const char* from, const char* to, Resolution* r);
// Releases the kept conversion plans (made again as conversions need them).
void release_conversion_plans();
// Releases the kept text-lookup plans (made again as lookups need them).
void release_lookup_plans();
// One value and an array of values, with the arguments, results and
// outputs of units_adjust and units_adjust_many. They stop every
// exception themselves: without memory for a plan they convert without one.
int adjust(const char* from, const char* to, const double* input, double* output, char* unit_buffer,
           const char* rounding, const char* offset) noexcept;
int adjust_many(const char* from, const char* to, const double* input, double* output,
                std::size_t count, char* unit_buffer, const char* rounding, const char* offset);
// The checked conversions: the arguments, statuses and outputs of
// units_convert and units_convert_many. They stop every exception themselves.
int convert_checked(const char* from, const char* to, const double* input, double* output,
                    const char* rounding, const char* offset);
// units_convert_text: the checked conversion of a value typed as text.
int convert_checked_text(const char* from, const char* to, const char* text, double* output,
                         const char* rounding, const char* offset);
int convert_checked_many(const char* from, const char* to, const double* input, double* output,
                         std::size_t count, const char* rounding, const char* offset,
                         std::size_t* failed);
// The short text of a checked conversion's status.
const char* status_text(int status);

// --- Dimensional conversion and rounding (dimension.cpp) ---

void convert_between_units(const char* from, const char* to, const double* input,
                           double* output, const char* rounding, const char* offset);
// convert_between_units, telling whether it wrote *OUTPUT.
bool ConvertBetweenUnits(const char* from, const char* to, const double* input, double* output,
                         const char* rounding, const char* offset);
// The dimension base_dimen_unit_map gives UNIT (as keyed there), or null.
const char* DimensionOf(const char* unit);
void convert_by_dimension(const char* from, const char* to, const char* rounding,
                          const char* offset, const double* input, double* output);
bool ConvertByDimension(const char* from, const char* to, const char* rounding,
                        const char* offset, const double* input, double* output);
// Always writes *OUTPUT: VALUE through the "round" rule when ROUNDING is "round".
void apply_rounding(const char* rounding, double value, double* output);
// Copies UNIT's dimension into BUFFER (kNameMax bytes); untouched when none.
void copy_dimension(const char* unit, char* buffer);

// --- Text lookup through a lookup object (lookup.cpp) ---

// ENTRY of FROM's column translated to TO's column (units_factor_ver2_lookup_WireSizes).
int lookup_entry(const char* from, const char* to, const char* entry, char* output);

}  // namespace mensura
