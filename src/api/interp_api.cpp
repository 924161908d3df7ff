// The C edge for interpolation: each export refuses null arguments, stops
// every exception and calls the interpolation code (src/interp/).
#include "interp/interp.h"
#include "mensura.h"

extern "C" {

MENSURA_API double poly_get(double x1, double y1, double x2, double y2, double x3, double y3,
                            double x) {
  return mensura::poly_get(x1, y1, x2, y2, x3, y3, x);
}

MENSURA_API void poly_get_low_high(char* list, double x, double* x1, double* x2, double* x3,
                                   char* t1, char* t2, char* t3) {
  if (!x1 || !x2 || !x3 || !t1 || !t2 || !t3) return;
  try {
    mensura::poly_get_low_high(list, x, x1, x2, x3, t1, t2, t3);
  } catch (...) {
    // A message that could not be shown is not a reason to stop the host.
  }
}

MENSURA_API double poly_get_from_object(const char* object, double x) {
  if (!object) return 0.0;
  try {
    return mensura::poly_get_from_object(object, x);
  } catch (...) {
    return 0.0;
  }
}

MENSURA_API double poly_get_from_objects(const char* base, const char* second, double x, double y) {
  if (!base || !second) return 0.0;
  try {
    return mensura::poly_get_from_objects(base, second, x, y);
  } catch (...) {
    return 0.0;
  }
}

}  // extern "C"
