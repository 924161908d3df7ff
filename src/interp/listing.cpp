#include <cstdio>
#include <cstring>
#include <string>

#include "interp/interp.h"
#include "platform/limits.h"
#include "platform/objfile.h"
#include "platform/util.h"
#include "state/lifecycle.h"

namespace mensura {

namespace {

// Interpolates the listing object OBJECT of the properties file PATH at X.
// A null OBJECT stands for a name that did not fit its buffer: it is
// handled as an object whose "Listing" cannot be read.
double InterpolateObject(const char* path, const char* object, double x) {
  ObjOpen file(path, false);

  char listing[kFieldMax];
  listing[0] = '\0';
  double unused = 0.0;
  // A listing longer than the buffer is a failed read, as is a missing one.
  if (!object ||
      !objfile_read_text_number(path, object, "Listing", listing, sizeof listing, &unused, "")) {
    m_printf(" Error in object name ");
    // The message is fixed; the host also gets the name and the file.
    try {
      std::string name = path;
      if (!objfile_has_extension(name)) name += kObjectFileExtension;
      set_last_error(name + ": no readable \"Listing\" in object '" +
                     (object ? object : "(a name too long)") + "'");
    } catch (...) {
    }
    listing[0] = '\0';
  }

  double x1 = 0.0, x2 = 0.0, x3 = 0.0;
  char t1[kFieldMax], t2[kFieldMax], t3[kFieldMax];
  poly_get_low_high(listing, x, &x1, &x2, &x3, t1, t2, t3);

  // An ordinate that cannot be read counts as 0.
  auto ordinate = [&](const char* text) {
    double y = 0.0;
    if (object) objfile_read_number(path, object, text, &y, "");
    return y;
  };
  const double y1 = ordinate(t1);
  if (x1 == x2) return y1;
  const double y2 = ordinate(t2);
  const double y3 = ordinate(t3);
  file.Close();
  return poly_get(x1, y1, x2, y2, x3, y3, x);
}

// "BASE - SECOND=T" into NAME (kFieldMax bytes); false when it does not fit.
bool ComposeName(char* name, const char* base, const char* second, const char* text) {
  const int n = std::snprintf(name, kFieldMax, "%s - %s=%s", base, second, text);
  return n >= 0 && static_cast<std::size_t>(n) < kFieldMax;
}

}  // namespace

double poly_get_from_object(const char* object, double x) {
  char path[kPathMax];
  if (!copy_properties_path(path)) return 0.0;
  return InterpolateObject(path, object, x);
}

double poly_get_from_objects(const char* base, const char* second, double x, double y) {
  char path[kPathMax];
  if (!copy_properties_path(path)) return 0.0;

  // A base name that does not fit is handled as an unreadable base listing;
  // the names composed from it then do not fit either.
  char base_name[kFieldMax];
  base_name[0] = '\0';
  const std::size_t base_length = std::strlen(base);
  const bool base_fits = base_length < sizeof base_name;
  if (base_fits) std::memcpy(base_name, base, base_length + 1);

  char listing[kFieldMax];
  listing[0] = '\0';
  double unused = 0.0;
  {
    ObjOpen file(path, false);
    if (!base_fits || !objfile_read_text_number(path, base_name, "Listing", listing, sizeof listing,
                                                &unused, "")) {
      m_printf(" Error in object names ");
      listing[0] = '\0';
    }
  }

  double x1 = 0.0, x2 = 0.0, x3 = 0.0;
  char t1[kFieldMax], t2[kFieldMax], t3[kFieldMax];
  poly_get_low_high(listing, x, &x1, &x2, &x3, t1, t2, t3);

  // The composed names reuse the listing's buffer.
  char* name = listing;
  auto at = [&](const char* text) {
    const bool fits = base_fits && ComposeName(name, base_name, second, text);
    return InterpolateObject(path, fits ? name : nullptr, y);
  };
  const double y1 = at(t1);
  if (x1 == x2) return y1;
  const double y2 = at(t2);
  const double y3 = at(t3);
  return poly_get(x1, y1, x2, y2, x3, y3, x);
}

}  // namespace mensura
