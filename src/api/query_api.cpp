// The C edge for the queries: what the data holds, as texts of lines.
#include <string>

#include "convert/queries.h"
#include "mensura.h"
#include "platform/objfile.h"
#include "state/guard.h"

namespace {

// Runs QUERY and delivers its text; 0 for a refusal or no memory.
template <typename Query>
size_t Answer(Query query, char* buffer, size_t size) {
  try {
    mensura::StateRead state;  // the queries read the tables and the properties path
    std::string text;
    if (!query(&text)) return 0;
    return mensura::deliver_text(text, buffer, size);
  } catch (...) {
    try {
      mensura::set_last_error("out of memory");
    } catch (...) {
    }
    return 0;
  }
}

}  // namespace

extern "C" {

MENSURA_API size_t units_list_dimensions(char* buffer, size_t size) {
  return Answer([](std::string* t) { return mensura::dimensions_text(t); }, buffer, size);
}

MENSURA_API size_t units_list_units(const char* dimension, char* buffer, size_t size) {
  if (!dimension) return 0;
  return Answer([dimension](std::string* t) { return mensura::units_text(dimension, t); },
                buffer, size);
}

MENSURA_API size_t units_unit_make(const char* unit, char* buffer, size_t size) {
  if (!unit) return 0;
  return Answer([unit](std::string* t) { return mensura::make_text(unit, t); }, buffer, size);
}

MENSURA_API size_t units_list_convertible(const char* unit, char* buffer, size_t size) {
  if (!unit) return 0;
  return Answer([unit](std::string* t) { return mensura::convertible_text(unit, t); }, buffer,
                size);
}

}  // extern "C"
