// The C edge for the extras: the version, the last failure's text, the message handler
// and the unit selection.
#include <cstring>
#include <string_view>

#include "mensura.h"
#include "platform/limits.h"
#include "platform/objfile.h"
#include "platform/util.h"
#include "state/guard.h"
#include "state/select.h"

extern "C" {

MENSURA_API const char* units_version(void) { return MENSURA_VERSION; }

MENSURA_API const char* units_last_error(void) { return mensura::objfile_last_error(); }

MENSURA_API void units_set_message_handler(units_message_handler handler, void* context) {
  mensura::set_message_handler(handler, context);
}

MENSURA_API int units_select_unit(const char* unit, char* buffer, size_t size) {
  if (!unit || !*unit || !buffer || size == 0) return 0;
  std::size_t length = std::strlen(unit);
  if (length >= mensura::kNameMax) return 0;
  try {
    mensura::StateRead state;
    return mensura::select_unit(std::string_view(unit, length), buffer, size);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
