// The C edge for number-and-units values in object files: null arguments
// are refused before any file is touched, and no exception leaves the
// library; the work is in objvalues/values.cpp.
#include "mensura.h"
#include "objvalues/values.h"
#include "platform/limits.h"
#include "platform/objfile.h"
#include "state/guard.h"

extern "C" MENSURA_API int ob_get_number_and_units(const char* path, const char* object,
                                                   const char* attribute, double* number,
                                                   char* unit) {
  if (number) *number = 0.0;
  if (unit) unit[0] = '\0';
  if (!path || !object || !attribute || !number || !unit) return 0;
  try {
    mensura::ObjSession session(path);
    return mensura::get_number_and_units(path, object, attribute, number, unit,
                                         mensura::kNameMax) == mensura::ValueRead::kUsable
               ? 1
               : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" MENSURA_API int ob_get_and_adjust(const char* path, const char* object,
                                             const char* attribute, double* number,
                                             const char* unit) {
  if (number) *number = 0.0;
  if (!path || !object || !attribute || !number) return 0;
  try {
    // The state's lock before the file's: the conversion needs both.
    mensura::StateRead state;
    mensura::ObjSession session(path);
    return mensura::get_and_adjust(path, object, attribute, number, unit);
  } catch (...) {
    return 0;
  }
}

extern "C" MENSURA_API int ob_add_number_and_units(const char* path, const char* object,
                                                   const char* attribute, double number,
                                                   const char* unit) {
  if (!path || !object || !attribute || !unit) return 0;
  try {
    // The write is committed by this call's own close, whatever other
    // threads do with the file.
    mensura::ObjSession session(path);
    return mensura::add_number_and_units(path, object, attribute, number, unit);
  } catch (...) {
    return 0;
  }
}

extern "C" MENSURA_API int ob_adjust_and_add(const char* path, const char* object,
                                             const char* attribute, double number, const char* unit,
                                             double* number_out, char* unit_out) {
  if (unit_out) unit_out[0] = '\0';
  if (!path || !object || !attribute || !unit || !number_out || !unit_out) return 0;
  try {
    // Read, convert and write as one step on the file.
    mensura::StateRead state;
    mensura::ObjSession session(path);
    return mensura::adjust_and_add(path, object, attribute, number, unit, number_out, unit_out);
  } catch (...) {
    return 0;
  }
}

extern "C" MENSURA_API int ob_display_rect2(const char* path) {
  if (!path) return 0;
  try {
    mensura::ObjSession session(path);
    return mensura::display_rect2(path);
  } catch (...) {
    return 0;
  }
}
