/* Compiled as C, against nothing but the C library: the shared library is
 * loaded, used, closed and loaded again. After dlclose none of it may stay
 * mapped, and the second load must start with fresh state (no properties
 * path). Under valgrind and LeakSanitizer this also shows that
 * units_terminate leaves nothing allocated behind. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "mensura.h"

static int failures = 0;

#define CHECK(condition)                                                   \
  do {                                                                     \
    if (!(condition)) {                                                    \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                          \
    }                                                                      \
  } while (0)

/* The function NAME of the open library, typed as mensura.h declares it. */
#define BIND(handle, name)                              \
  __typeof__(&name) name##_ = NULL;                     \
  *(void **)(&name##_) = dlsym((handle), #name);        \
  if (!name##_) {                                       \
    fprintf(stderr, "no symbol %s: %s\n", #name, dlerror()); \
    exit(1);                                            \
  }

/* Non-zero when a mapping of the file REAL (a resolved path) is in the
 * process. */
static int mapped(const char *real) {
  FILE *maps = fopen("/proc/self/maps", "r");
  char line[4096];
  int found = 0;
  if (!maps) {
    perror("/proc/self/maps");
    exit(1);
  }
  while (fgets(line, sizeof line, maps)) {
    char *path = strchr(line, '/');
    if (!path) continue;
    path[strcspn(path, "\n")] = '\0';
    if (strcmp(path, real) == 0) found = 1;
  }
  fclose(maps);
  return found;
}

static void *load(void) {
  void *handle = dlopen(MENSURA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    exit(1);
  }
  return handle;
}

/* Everything that makes state of its own: the tables, a kept conversion
 * plan, the table of files with a cached parse and held writes, the C
 * locale for numbers, the last error. */
static void use(void *handle, const char *folder) {
  BIND(handle, units_initialize);
  BIND(handle, units_adjust);
  BIND(handle, units_adjust_many);
  BIND(handle, units_open);
  BIND(handle, units_close);
  BIND(handle, ob_add_number_and_units);
  BIND(handle, ob_get_number_and_units);
  BIND(handle, units_last_error);
  BIND(handle, units_terminate);
  char unit[MENSURA_NAME_MAX];
  char values[MENSURA_PATH_MAX];
  double feet = 10.0, metres = 0.0;
  double many_in[3] = {1.0, 2.0, 3.0}, many_out[3] = {0.0, 0.0, 0.0};
  double number = 0.0;

  CHECK(units_initialize_(MENSURA_TEST_DATA_DIR "/convert/props") == 1);
  CHECK(units_open_() != 0);
  CHECK(units_adjust_("FT", "M", &feet, &metres, unit, NULL, NULL) == 1);
  CHECK(fabs(metres - 3.048) < 1e-12);
  CHECK(strcmp(unit, "M") == 0);
  CHECK(units_adjust_many_("M", "FT", many_in, many_out, 3, unit, NULL, NULL) == 1);
  CHECK(fabs(many_out[2] - 3.0 / 0.3048) < 1e-9);
  CHECK(units_close_() != 0);

  snprintf(values, sizeof values, "%s/values", folder);
  CHECK(ob_add_number_and_units_(values, "Beam", "length", 12.5, "FT") == 1);
  CHECK(ob_get_number_and_units_(values, "Beam", "length", &number, unit) == 1);
  CHECK(number == 12.5 && strcmp(unit, "FT") == 0);
  /* A failed read leaves a reason behind. */
  snprintf(values, sizeof values, "%s/no such file", folder);
  CHECK(ob_get_number_and_units_(values, "Beam", "length", &number, unit) == 0);
  CHECK(units_last_error_()[0] != '\0');
  units_terminate_();
}

int main(void) {
  char real[4096];
  char folder[] = "/tmp/mensura-unload-XXXXXX";
  char file[sizeof folder + 16];
  void *handle;
  if (!realpath(MENSURA_LIBRARY, real) || !mkdtemp(folder)) {
    perror("setup");
    return 1;
  }

  handle = load();
  CHECK(mapped(real));
  use(handle, folder);
  CHECK(dlclose(handle) == 0);
  CHECK(!mapped(real));

  /* Loaded again, it is a new library: no path survives from the first. */
  handle = load();
  {
    BIND(handle, units_get_pxprop_file);
    char path[MENSURA_PATH_MAX] = "untouched";
    CHECK(units_get_pxprop_file_(path) == 0);
    CHECK(strcmp(path, "untouched") == 0);
  }
  use(handle, folder);
  CHECK(dlclose(handle) == 0);
  CHECK(!mapped(real));

  snprintf(file, sizeof file, "%s/values.rvx", folder);
  unlink(file);
  rmdir(folder);
  return failures == 0 ? 0 : 1;
}
