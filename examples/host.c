/* A small host program: initialise the library with the shipped data, load
 * the inch-pound example project, convert a few values and look up a wire
 * size. Usage: mensura_example [DATA_DIR] (default: the installed data). */
#include <math.h>
#include <stdio.h>

#include "mensura.h"

#ifndef MENSURA_DATA_DIR
#define MENSURA_DATA_DIR "/usr/local/share/mensura"
#endif

int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : MENSURA_DATA_DIR;
  char props[MENSURA_PATH_MAX], project[MENSURA_PATH_MAX], basis[MENSURA_PATH_MAX];
  snprintf(props, sizeof props, "%s/units", dir);
  snprintf(project, sizeof project, "%s/project-ip", dir);
  snprintf(basis, sizeof basis, "%s/basis", dir);

  /* Paths are given without ".rvx". */
  if (!units_initialize(props)) {
    fprintf(stderr, "cannot load %s.rvx %s\n", props, units_last_error());
    return 1;
  }
  if (!units_load_project(project, basis)) {
    fprintf(stderr, "cannot load %s.rvx %s\n", project, units_last_error());
    return 1;
  }

  static const struct {
    double value;
    const char *from, *to;
  } cases[] = {
      {12, "FT", "M"},                   /* exact factors */
      {212, "FAHRENHEIT", "CELSIUS"},    /* offsets */
      {2.5, "KFT", "M"},                 /* a unit the project defines */
      {10, "PSI", "FTH2O"},              /* a basis unit, against a pressure */
      {10, "AWG", "MM2"},                /* a wire gauge, by table */
  };
  int failures = 0;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    double out = NAN;
    char unit[MENSURA_NAME_MAX];
    units_adjust(cases[i].from, cases[i].to, &cases[i].value, &out, unit, "", "b");
    if (isnan(out)) {
      printf("%g %s: no conversion to %s\n", cases[i].value, cases[i].from, cases[i].to);
      ++failures;
    } else {
      printf("%g %s = %.10g %s\n", cases[i].value, cases[i].from, out, unit);
    }
  }

  /* The same value, rounded by the library's rule. */
  double kpa = 100, psi = 0;
  char unit[MENSURA_NAME_MAX];
  units_adjust("KPA", "PSI", &kpa, &psi, unit, "round", "b");
  printf("100 KPA = %g %s (rounded)\n", psi, unit);

  char size[MENSURA_ELEMENT_MAX];
  if (units_factor_ver2_lookup_WireSizes("AWG", "SQMM", "4/0", size))
    printf("4/0 AWG -> %s SQMM\n", size);
  else
    ++failures;

  /* The unit this inch-pound project shows for a metric one. */
  char chosen[MENSURA_NAME_MAX];
  if (units_select_unit("KPA", chosen, sizeof chosen)) printf("KPA is shown as %s\n", chosen);

  units_terminate();
  return failures ? 1 : 0;
}
