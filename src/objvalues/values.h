// Number-and-units attribute values ("12.500000\nFT") in object files.
#pragma once
#include <cstddef>

namespace mensura {

// The three objects ob_display_rect2 writes.
inline constexpr char kDisplayObject1[] = "Mensura display rectangle 2: vapor pressure Pv";
inline constexpr char kDisplayObject2[] = "Mensura display rect 2: pressure";
inline constexpr char kDisplayObject3[] = "Mensura display rect 2: material";

// How a read of a number-and-units value ended.
enum class ValueRead {
  kUsable,      // a usable number (result 1)
  kUnusable,    // no usable number (result 0): missing, empty, not a number, listed 0
  kUnitTooLong  // the unit name does not fit the caller's buffer (result 0, unit empty)
};

// Reads the value; UNIT (UNIT_SIZE bytes) receives the unit name.
ValueRead get_number_and_units(const char* path, const char* object, const char* attribute,
                               double* number, char* unit, std::size_t unit_size);
int get_and_adjust(const char* path, const char* object, const char* attribute,
                   double* number, const char* unit);
// The stored text of NUMBER into TEXT (SIZE bytes): "%f" when that reads
// back as the same double, else the shortest text that does; false for a
// number that is not finite or a text that does not fit.
bool FormatStoredNumber(double number, char* text, std::size_t size);
int add_number_and_units(const char* path, const char* object, const char* attribute,
                         double number, const char* unit);
int adjust_and_add(const char* path, const char* object, const char* attribute, double number,
                   const char* unit, double* number_out, char* unit_out);
int display_rect2(const char* path);

}  // namespace mensura
