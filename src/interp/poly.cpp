#include <cstring>

#include "interp/interp.h"
#include "platform/limits.h"
#include "platform/liststr.h"
#include "platform/util.h"

namespace mensura {

double poly_get(double x1, double y1, double x2, double y2, double x3, double y3, double x) {
  // Each weight is exactly 1 or 0 at a tabulated abscissa, so a hit returns
  // that ordinate unchanged; the summation order is part of the result.
  const double w1 = ((x - x2) * (x - x3)) / ((x1 - x2) * (x1 - x3));
  const double w2 = ((x - x1) * (x - x3)) / ((x2 - x1) * (x2 - x3));
  const double w3 = ((x - x1) * (x - x2)) / ((x3 - x1) * (x3 - x2));
  return (w1 * y1 + w2 * y2) + w3 * y3;
}

namespace {

// True when every element of LIST fits in a kFieldMax-byte buffer.
bool ElementsFit(const char* list) {
  const char* p = list;
  for (;;) {
    const char* end = std::strchr(p, kListSeparator);
    std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (len + 1 > kFieldMax) return false;
    if (!end) return true;
    p = end + 1;
  }
}

// Takes the next element into TEXT (kFieldMax bytes) and returns its number.
double PopElement(char* list, char* text) {
  if (!list_pop_first(list, text, kFieldMax)) list[0] = '\0';  // never loop on a stuck list
  return c_atof(text);
}

// Copies a NUL-terminated text that is known to fit; overlap is harmless.
void CopyText(char* to, const char* from) { std::memmove(to, from, std::strlen(from) + 1); }

}  // namespace

void poly_get_low_high(char* list, double x, double* x1, double* x2, double* x3, char* t1,
                       char* t2, char* t3) {
  char empty_list[1] = {'\0'};  // per call: another thread may be here too
  if (!list) list = empty_list;

  if (!ElementsFit(list)) {
    m_printf("Error in interpolation");
    *x1 = *x2 = *x3 = 0.0;
    t1[0] = t2[0] = t3[0] = '\0';
    return;
  }

  const int n = list_length(list);
  if (n < 3) m_printf("Error in interpolation");

  *x1 = PopElement(list, t1);
  *x2 = PopElement(list, t2);
  *x3 = PopElement(list, t3);
  if (x == *x1 || x == *x2 || x == *x3 || *x3 > x || n == 3) return;

  char next[kFieldMax];
  while (list[0] != '\0') {
    const double v = PopElement(list, next);
    *x1 = *x2;
    *x2 = *x3;
    *x3 = v;
    // Every text fits in kFieldMax bytes (checked above), as do the buffers.
    CopyText(t1, t2);
    CopyText(t2, t3);
    CopyText(t3, next);
    if (v > x) return;
    if (v == x) {
      *x1 = *x2 = v;
      CopyText(t1, next);
      CopyText(t2, next);
      return;
    }
  }
}

}  // namespace mensura
