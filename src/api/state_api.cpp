// The C edge for the module state and the properties file: each export
// stops every exception and calls the lifecycle code (state/lifecycle.cpp).
#include "convert/convert.h"
#include "convert/expression.h"
#include "mensura.h"
#include "platform/objfile.h"
#include "platform/util.h"
#include "state/lifecycle.h"

extern "C" {

MENSURA_API int units_initialize(const char* path) {
  try {
    return mensura::initialize(path);
  } catch (...) {
    return 0;
  }
}

// Everything the library made for itself goes too (the calling thread's
// kept plans and failure text, the table of files), so that a host can
// unload it without a leak; each is made again when next needed. The C
// locale goes when the library is unloaded: other threads may be reading
// numbers now.
MENSURA_API void units_terminate(void) {
  mensura::release_all_tables();
  mensura::release_conversion_plans();
  mensura::release_lookup_plans();
  mensura::release_expression_caches();
  mensura::objfile_release_cache();
}

MENSURA_API int units_load_project(const char* project_path, const char* basis_path) {
  try {
    return mensura::load_project(project_path, basis_path);
  } catch (...) {
    return 0;
  }
}

MENSURA_API void units_unload_project(void) { mensura::unload_project(); }

MENSURA_API int units_load_basis_only(const char* basis_path) {
  return mensura::load_basis_only(basis_path);
}

MENSURA_API void units_unload_basis_only(void) { mensura::unload_basis(); }

MENSURA_API int units_get_unit_type(void) { return mensura::unit_type(); }

MENSURA_API int units_open(void) {
  try {
    return mensura::open_properties();
  } catch (...) {
    return 0;
  }
}

MENSURA_API int units_close(void) {
  try {
    return mensura::close_properties();
  } catch (...) {
    return 0;
  }
}

MENSURA_API int units_is_open(void) {
  try {
    return mensura::properties_is_open();
  } catch (...) {
    return 0;
  }
}

MENSURA_API int units_get_pxprop_file(char* buffer) {
  if (!buffer) return 0;
  return mensura::copy_properties_path(buffer);
}

}  // extern "C"
