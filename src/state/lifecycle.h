// Loading and releasing the module tables, and the properties file's open
// state as the host sees it (lifecycle.cpp). The C edge in src/api/ wraps
// these; the results are those its functions give (mensura.h).
#pragma once

namespace mensura {

// Loads the properties file's four tables; may throw std::bad_alloc.
int initialize(const char* path);
// Releases every table; the properties path and the unit type survive.
void release_all_tables();
// Loads a project file and its basis file; may throw std::bad_alloc.
int load_project(const char* project_path, const char* basis_path);
void unload_project();
// Reloads the basis tables alone; always 1.
int load_basis_only(const char* basis_path);
void unload_basis();
// 1 when the loaded project is metric.
int unit_type();

// Hold and end an open of the properties file; a failure sends its message.
int open_properties();
int close_properties();
int properties_is_open();
// Copies the properties path into BUFFER (kPathMax bytes): 0, nothing
// written, when none was set.
int copy_properties_path(char* buffer);

}  // namespace mensura
