#include "objvalues/values.h"

#include <cmath>
#include <cstring>

#include "convert/convert.h"
#include "platform/limits.h"
#include "platform/liststr.h"
#include "platform/objfile.h"
#include "platform/slottree.h"
#include "platform/util.h"

namespace mensura {

static_assert(sizeof kDisplayObject1 - 1 == 46);
static_assert(sizeof kDisplayObject2 - 1 == 32);
static_assert(sizeof kDisplayObject3 - 1 == 32);

namespace {

bool IsTextType(const char* type) {
  return EqualsIgnoreCase(type, "x") || EqualsIgnoreCase(type, "c");
}

// A unit name a number-and-units value can carry and give back as it was.
bool StorableUnit(const char* unit) {
  const std::size_t length = strnlen(unit, kNameMax);
  return length < kNameMax && std::memchr(unit, '\n', length) == nullptr;
}

}  // namespace

ValueRead get_number_and_units(const char* path, const char* object, const char* attribute,
                               double* number, char* unit, std::size_t unit_size) {
  *number = 0.0;
  unit[0] = '\0';

  // Empty texts; the rest of the buffers is never read before it is written.
  char value[kValueMax];
  char type[kTypeMax];
  value[0] = type[0] = '\0';
  double read_number = 0.0;
  ObjOpen file(path, false);
  // A value longer than the buffer is a failed read, never a truncated one.
  const int read = objfile_read_typed(path, object, attribute, value, sizeof value, type,
                                      sizeof type, &read_number, "inherit");
  file.Close();

  if (!read) return ValueRead::kUnusable;
  *number = read_number;
  if (!IsTextType(type)) return ValueRead::kUsable;
  if (value[0] == '\0') return ValueRead::kUnusable;

  if (!list_is(value)) {
    return convert_todouble(value, number) == 0 ? ValueRead::kUsable : ValueRead::kUnusable;
  }

  // Both elements come off before the number is looked at, so the caller
  // has the unit name even when the number is unusable.
  char number_text[kFieldMax];
  if (!list_pop_first(value, number_text, sizeof number_text)) {
    *number = 0.0;  // an overlong number element: refused like a failed read
    return ValueRead::kUnusable;
  }
  if (!list_pop_first(value, unit, unit_size)) {
    *number = 0.0;
    unit[0] = '\0';
    return ValueRead::kUnitTooLong;
  }
  if (number_text[0] == '\0') return ValueRead::kUnusable;
  if (convert_todouble(number_text, number) != 0) return ValueRead::kUnusable;
  // A listed 0 means "no value"; a NaN is not equal to 0 and is kept.
  if (*number == 0.0) return ValueRead::kUnusable;
  return ValueRead::kUsable;
}

int get_and_adjust(const char* path, const char* object, const char* attribute,
                   double* number, const char* unit) {
  char unit_read[kFieldMax] = {};
  *number = 0.0;
  if (get_number_and_units(path, object, attribute, number, unit_read, sizeof unit_read) !=
      ValueRead::kUsable) {
    return 0;
  }
  if (unit_read[0] != '\0') {
    char unit_out[kFieldMax] = {};
    adjust(unit_read, unit, number, number, unit_out, "", "b");
  }
  return 1;
}

bool FormatStoredNumber(double number, char* text, std::size_t size) {
  if (!std::isfinite(number) || size == 0) return false;
  // "%f" where it reads back as the same double, so files and their readers
  // see what they always saw; else the shortest text that does ("1e-07").
  const int length = c_snprintf(text, size, "%f", number);
  if (length > 0 && static_cast<std::size_t>(length) < size) {
    const double back = c_strtod(text, nullptr);
    if (std::memcmp(&back, &number, sizeof back) == 0) return true;
  }
  char shortest[32];
  const std::size_t n = format_shortest(number, shortest);
  if (n >= size) return false;
  std::memcpy(text, shortest, n + 1);
  return true;
}

int add_number_and_units(const char* path, const char* object, const char* attribute,
                         double number, const char* unit) {
  // What is written must read back: a line feed would make a longer list
  // whose second element is another unit, and a unit of kNameMax bytes or
  // more does not fit a reader's unit buffer.
  if (!StorableUnit(unit)) return 0;
  char text[kFieldMax];
  if (!FormatStoredNumber(number, text, sizeof text)) return 0;
  const std::size_t number_length = std::strlen(text);
  const std::size_t unit_length = std::strlen(unit);
  if (number_length + 1 + unit_length >= sizeof text) return 0;
  text[number_length] = '\n';
  std::memcpy(text + number_length + 1, unit, unit_length + 1);

  // Closed on every way out: a file left open would hold every later write
  // to it uncommitted.
  ObjOpen file(path, true);
  if (!file.opened()) return 0;
  const int written = objfile_write_text(path, object, attribute, text);
  // The close commits the write: a write that never reached the file fails.
  const int committed = file.Close();
  return written && committed ? 1 : 0;
}

int adjust_and_add(const char* path, const char* object, const char* attribute, double number,
                   const char* unit, double* number_out, char* unit_out) {
  unit_out[0] = '\0';
  // A unit the caller's buffer cannot hold must not be replaced by another.
  if (get_number_and_units(path, object, attribute, number_out, unit_out, kNameMax) ==
      ValueRead::kUnitTooLong) {
    return 0;
  }
  if (unit_out[0] == '\0') {
    if (!StorableUnit(unit)) return 0;
    const std::size_t length = std::strlen(unit);
    *number_out = number;
    std::memcpy(unit_out, unit, length + 1);
  } else if (EqualsIgnoreCase(unit, unit_out)) {
    // The attribute's own unit: only the rounding rule, known unit or not.
    char unit_buffer[kFieldMax] = {};
    adjust(unit, unit_out, &number, number_out, unit_buffer, "round", "b");
  } else {
    // A unit that does not convert into the attribute's unit writes nothing:
    // the outputs keep the value read, units_last_error says why.
    double converted;
    if (convert_checked(unit, unit_out, &number, &converted, "round", "b") != UNITS_OK) return 0;
    *number_out = converted;
  }
  return add_number_and_units(path, object, attribute, *number_out, unit_out);
}

int display_rect2(const char* path) {
  ObjOpen file(path, true);
  if (!file.opened()) return 0;
  objfile_ensure_object(path, kDisplayObject1, "");
  objfile_write_text(path, kDisplayObject1, "Pv", "4432.4232\nPa");
  objfile_ensure_object(path, kDisplayObject2, "");
  objfile_write_number(path, kDisplayObject2, "pressure", 8823.0);
  objfile_ensure_object(path, kDisplayObject3, "");
  objfile_write_number(path, kDisplayObject3, "density", 12.443);
  objfile_write_number(path, kDisplayObject3, "heat cap", 77.882);
  return file.Close();
}

}  // namespace mensura
