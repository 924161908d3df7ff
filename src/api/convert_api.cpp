// The C edge for conversion: each export checks what it can of its
// arguments, stops every exception and calls the conversion code
// (src/convert/).
#include "convert/convert.h"
#include "mensura.h"
#include "state/guard.h"

extern "C" {

MENSURA_API int units_adjust(const char* from, const char* to, const double* input, double* output,
                             char* unit_buffer, const char* rounding, const char* offset) {
  // adjust stops every exception itself, and is then reached by a jump:
  // no frame of this function is left for its kept plans' return.
  return mensura::adjust(from, to, input, output, unit_buffer, rounding, offset);
}

// Here the call sits in a try block, so this frame stays live until adjust_many returns and a
// throw ends as 0. Pointers and count go through unchecked, so adjust_many has to deal with null
// arguments and a count of zero.
MENSURA_API int units_adjust_many(const char* from, const char* to, const double* input,
                                  double* output, size_t count, char* unit_buffer,
                                  const char* rounding, const char* offset) {
  try {
    return mensura::adjust_many(from, to, input, output, count, unit_buffer, rounding, offset);
  } catch (...) {
    return 0;
  }
}

// Returns a status code rather than the 0 that the adjust exports give on an exception;
// units_status_text turns such a code into text.
MENSURA_API int units_convert(const char* from, const char* to, const double* input,
                              double* output, const char* rounding, const char* offset) {
  try {
    return mensura::convert_checked(from, to, input, output, rounding, offset);
  } catch (...) {
    // The catch takes any type, so every exception that gets this far is reported as
    // UNITS_NO_MEMORY, even one that did not come from an allocation.
    return UNITS_NO_MEMORY;
  }
}

MENSURA_API int units_convert_text(const char* from, const char* to, const char* text,
                                   double* output, const char* rounding, const char* offset) {
  try {
    return mensura::convert_checked_text(from, to, text, output, rounding, offset);
  } catch (...) {
    return UNITS_NO_MEMORY;
  }
}

MENSURA_API int units_convert_many(const char* from, const char* to, const double* input,
                                   double* output, size_t count, const char* rounding,
                                   const char* offset, size_t* failed) {
  try {
    return mensura::convert_checked_many(from, to, input, output, count, rounding, offset,
                                         failed);
  } catch (...) {
    // Nothing is stored in *failed on this path, so after UNITS_NO_MEMORY a caller can't count on
    // it naming the element that failed.
    return UNITS_NO_MEMORY;
  }
}

// There is no try block here, so status_text must not throw: an exception would pass straight into
// the C caller.
MENSURA_API const char* units_status_text(int status) { return mensura::status_text(status); }

MENSURA_API int units_get_eq_2(const char* unit, char* unit_buffer, const double* input,
                               double* output) {
  try {
    // Declared inside the try so that a throw while it is being set up is caught too. It lives
    // until the result has been computed, and is released on a normal return and on a throw alike.
    mensura::StateRead state;
    return mensura::project_base_unit(unit, unit_buffer, input, output);
  } catch (...) {
    return 0;
  }
}

// The last two parameters are unnamed because they have no effect on the result; direction is
// handed on unchanged.
MENSURA_API int units_get_user_units(int direction, const char* unit, char* unit_buffer,
                                     const double* input, double* output, const char* /*rounding*/,
                                     const char* /*offset*/) {
  try {
    return mensura::find_user_unit(direction, unit, unit_buffer, input, output);
  } catch (...) {
    return 0;
  }
}

MENSURA_API int units_adjust_sim_units(const char* unit, char* unit_buffer, const double* input,
                                       double* output, const char* /*rounding*/,
                                       const char* /*offset*/) {
  // Null pointers are refused before the state is taken, so such a call returns 0 without waiting
  // on it.
  if (!unit || !unit_buffer || !input || !output) return 0;
  try {
    mensura::StateRead state;
    return mensura::resolve_defined_unit(1, unit, unit_buffer, input, output);
  } catch (...) {
    return 0;
  }
}

MENSURA_API int units_get_sub_unit(const char* unit, char* buffer, int size) {
  // size is signed, so the test covers negatives as well as zero: a size of -1 returns 0 and
  // leaves buffer untouched.
  if (!unit || !buffer || size <= 0) return 0;
  try {
    mensura::StateRead state;
    return mensura::find_sub_unit(unit, buffer, size);
  } catch (...) {
    return 0;
  }
}

// With no return value, a refused call and a caught exception look the same as success to the
// caller. No size is passed either, so the caller must provide a buffer with enough room.
MENSURA_API void units_get_dimension(const char* unit, char* buffer) {
  if (!unit || !buffer) return;
  try {
    mensura::StateRead state;
    mensura::copy_dimension(unit, buffer);
  } catch (...) {
  }
}

MENSURA_API int units_factor_ver2_lookup_WireSizes(const char* from, const char* to,
                                                   const char* entry, char* output) {
  // Only entry and output are tested here; from and to reach lookup_entry as given, null included.
  if (!entry || !output) return 0;
  try {
    return mensura::lookup_entry(from, to, entry, output);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
