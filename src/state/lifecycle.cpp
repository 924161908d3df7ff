// Loading, replacing and releasing the module tables, and the properties
// file's open state as the host sees it.
#include "state/lifecycle.h"

#include <sys/stat.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <string>
#include <memory>

#include "platform/limits.h"
#include "platform/objfile.h"
#include "platform/slottree.h"
#include "platform/util.h"
#include "state/guard.h"
#include "state/state.h"

namespace mensura {

namespace {

// Opens of the properties file that units_open holds (ended by units_close,
// or by a units_initialize that names another file). Counted by readers of
// the state from any thread, so atomic.
std::atomic<int> g_holds{0};

// The basis tables hold the loaded trees themselves. The file is closed only
// when this call's own open succeeded, so an open held by someone else stays.
void LoadBasis(const char* basis_path) {
  ObjOpen file(basis_path, false);
  basis_definitions.reset(objfile_load_object(basis_path, "Standard Basis Units Definitions"));
  basis_substituted.reset(objfile_load_object(basis_path, "Standard Basis Units Substituted"));
}

// Loads object NAME of the open file PATH as a copy into TABLE. A missing
// slot or object leaves TABLE empty.
void LoadNamedObject(const char* path, const char* name, Table& table) {
  if (!name || !*name) return;
  std::unique_ptr<CBSTree> loaded = objfile_load_object(path, name);
  if (loaded) table.reset(std::move(loaded));
}

// False, with the reason as the last failure, unless the file the object
// file layer opens for PATH (LENGTH bytes) is a regular file. The path is
// kept in a buffer of kPathMax bytes and must fit there with the
// extension; a longer one is refused, never cut.
bool PropertiesFileExists(const char* path, std::size_t length) {
  const std::size_t extension = kObjectFileExtension.size();
  if (length + extension + 1 > kPathMax) return false;
  char file[kPathMax];
  std::memcpy(file, path, length + 1);
  if (!objfile_has_extension(std::string_view(path, length)))
    std::memcpy(file + length, kObjectFileExtension.data(), extension + 1);
  if (ffile_exists(file)) return true;
  // A directory, FIFO or device is refused like a missing file, with why.
  struct stat st;
  set_last_error(std::string(file) + ": " +
                 (::stat(file, &st) == 0 ? "not a regular file" : std::strerror(errno)));
  return false;
}

// The holds of units_open belong to the file they were taken on: a new
// path ends them first, so the old file's held writes are committed, not
// kept in memory for good. False when a commit fails.
bool EndHoldsOfAnotherFile(const char* path) {
  if (g_holds == 0 || std::strcmp(pxprop_file_path, path) == 0) return true;
  int committed = 1;
  for (; g_holds > 0; --g_holds) committed = objfile_close(pxprop_file_path);
  return committed != 0;
}

// Loads the four tables from the open properties file. A missing object
// empties the tables this call already replaced (the failing one and those
// after it keep their trees) and gives 0; out of memory empties them too.
int LoadPropertiesTables() {
  struct Item {
    const char* object;
    Table* table;
  };
  const Item items[] = {
      {"Equivalent Units ip", &equiv_units_ip},
      {"Equivalent Units metric", &equiv_units_metric},
      {"Units and dimensions", &units_and_dimensions},
      {"BaseDimenUnitMap", &base_dimen_unit_map},
  };
  std::size_t stored = 0;
  try {
    for (const Item& item : items) {
      // Views of the kept parse: the parse is kept for every conversion
      // anyway, so a copy would only double the memory.
      std::unique_ptr<CBSTree> loaded = objfile_view_object(pxprop_file_path, item.object);
      if (!loaded) break;
      item.table->reset(std::move(loaded));
      ++stored;
    }
  } catch (...) {
    for (std::size_t j = 0; j < stored; ++j) items[j].table->reset();
    throw;
  }
  if (stored == sizeof items / sizeof items[0]) return 1;
  for (std::size_t j = 0; j < stored; ++j) items[j].table->reset();
  return 0;
}

int Initialize(const char* path) {
  if (!path || !*path) return 0;
  std::size_t length = std::strlen(path);
  if (!PropertiesFileExists(path, length)) return 0;
  if (!EndHoldsOfAnotherFile(path)) return 0;
  // Every conversion reads the properties file: its parse is kept whatever
  // its size, so a large file is not parsed again at each call.
  if (std::strcmp(pxprop_file_path, path) != 0) {
    objfile_keep_parsed(pxprop_file_path, false);
    objfile_make_when_read(pxprop_file_path, false);
  }
  std::memcpy(pxprop_file_path, path, length + 1);
  objfile_keep_parsed(pxprop_file_path, true);
  // A conversion reads a few of its objects: each is made when first read.
  objfile_make_when_read(pxprop_file_path, true);
  // This call's open is ended on every way out: a file left open would hold
  // every later write to it uncommitted.
  if (!objfile_open_read(pxprop_file_path)) return 0;
  int loaded = 0;
  try {
    loaded = LoadPropertiesTables();
  } catch (...) {
    objfile_close(pxprop_file_path);
    throw;
  }
  objfile_close(pxprop_file_path);
  return loaded;
}

void UnloadBasis() {
  basis_definitions.reset();
  basis_substituted.reset();
}

void UnloadProject() {
  project_definitions.reset();
  project_selections.reset();
  UnloadBasis();
}

int LoadProject(const char* project_path, const char* basis_path) {
  if (!project_path || !*project_path) return 0;
  UnloadProject();

  {
    ObjOpen file(project_path, false);
    std::unique_ptr<CBSTree> uom = objfile_load_object(project_path, "units of measure");
    if (!uom) return 0;
    const char* unit_type = slottree_get_value(uom.get(), "unit type");
    if (!unit_type || !*unit_type) return 0;
    project_is_metric = EqualsIgnoreCase(unit_type, "metric") ? 1 : 0;
    LoadNamedObject(project_path, slottree_get_value(uom.get(), "definitions"),
                    project_definitions);
    LoadNamedObject(project_path, slottree_get_value(uom.get(), "selections"), project_selections);
  }
  // The project file is closed before the basis file is opened.
  if (basis_path && *basis_path) LoadBasis(basis_path);
  return 1;
}

}  // namespace

// Loads and unloads change the tables under the state's write lock
// (docs/threads.md); the rest reads them under its read lock.

int initialize(const char* path) {
  StateWrite state;
  return Initialize(path);
}

void release_all_tables() {
  StateWrite state;
  UnloadProject();
  equiv_units_ip.reset();
  equiv_units_metric.reset();
  units_and_dimensions.reset();
  base_dimen_unit_map.reset();
}

int load_project(const char* project_path, const char* basis_path) {
  StateWrite state;
  return LoadProject(project_path, basis_path);
}

void unload_project() {
  StateWrite state;
  UnloadProject();
}

int load_basis_only(const char* basis_path) {
  StateWrite state;
  UnloadBasis();
  try {
    if (basis_path && *basis_path) LoadBasis(basis_path);
  } catch (...) {
  }
  return 1;
}

void unload_basis() {
  StateWrite state;
  UnloadBasis();
}

int unit_type() {
  StateRead state;
  return project_is_metric;
}

// A failure returns 0, not the message routine's result: a non-zero result
// would read as success.
int open_properties() {
  int result = 0;
  {
    // The count is the file's, one for the whole process: whichever thread
    // makes the last close commits what is held for the file.
    StateRead state;
    try {
      result = objfile_open_read(pxprop_file_path);
    } catch (...) {
    }
    if (result) ++g_holds;
  }
  // Sent with no lock held, so that the host's handler may call in.
  if (!result) m_printf("An error occurred in processing an object file UN21");
  return result;
}

int close_properties() {
  int result = 0;
  {
    StateRead state;
    try {
      // The hold ends also when its commit fails: the file is closed then.
      const bool open = objfile_is_open(pxprop_file_path) != 0;
      result = objfile_close(pxprop_file_path);
      if (open) {
        int holds = g_holds.load();
        while (holds > 0 && !g_holds.compare_exchange_weak(holds, holds - 1)) {
        }
      }
    } catch (...) {
    }
  }
  if (!result) m_printf("An error occurred in processing an object file UN3");
  return result;
}

int properties_is_open() {
  StateRead state;
  return objfile_is_open(pxprop_file_path);
}

int copy_properties_path(char* buffer) {
  StateRead state;
  if (!pxprop_file_path[0]) return 0;
  std::memcpy(buffer, pxprop_file_path, std::strlen(pxprop_file_path) + 1);
  return 1;
}

}  // namespace mensura
