// The object-file entries under the numbered names older callers know them
// by, each a thin alias of the readable name in objfile.h. The library itself
// uses the readable names; a caller that still needs a number includes this
// header, the one place the numbers live.
#pragma once
#include <cstddef>

#include "platform/objfile.h"

namespace mensura {

inline int _qd_ld_31(const char* path) { return objfile_open_read(path); }
inline int _qd_ld_32(const char* path) { return objfile_open_update(path); }
inline int _qd_ld_33(const char* path) { return objfile_close(path); }
inline int _qd_ld_34(const char* path) { return objfile_close(path); }
inline int _qd_ld_57(const char* path) { return objfile_is_open(path); }

inline int _qd_ld_8(const char* path, const char* object, const char* attribute, char* value,
                    std::size_t value_size, char* type, std::size_t type_size, double* number,
                    const char* mode) {
  return objfile_read_typed(path, object, attribute, value, value_size, type, type_size, number,
                            mode);
}
inline int _qd_ld_9(const char* path, const char* object, const char* attribute, double* number,
                    const char* mode) {
  return objfile_read_number(path, object, attribute, number, mode);
}
inline int _qd_ld_10(const char* path, const char* object, const char* attribute, char* text,
                     std::size_t text_size, const char* mode) {
  return objfile_read_text(path, object, attribute, text, text_size, mode);
}
inline int _qd_ld_11(const char* path, const char* object, const char* attribute, char* text,
                     std::size_t text_size, double* number, const char* mode) {
  return objfile_read_text_number(path, object, attribute, text, text_size, number, mode);
}
inline int _qd_ld_12(const char* path, const char* object, const char* attribute, double number) {
  return objfile_write_number(path, object, attribute, number);
}
inline int _qd_ld_13(const char* path, const char* object, const char* attribute,
                     const char* text) {
  return objfile_write_text(path, object, attribute, text);
}
inline int _qd_ld_20(const char* path, const char* object, const char* text) {
  return objfile_ensure_object(path, object, text);
}

}  // namespace mensura
