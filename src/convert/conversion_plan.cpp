// The pieces conversion_plan.h declares: bounded name building, the
// properties file as one conversion reads it, lookup columns, and the mode
// texts and the "round" rule.
#include "convert/conversion_plan.h"

#include <cstring>

#include "platform/slottree.h"
#include "platform/util.h"
#include "state/state.h"

namespace mensura {

bool CopyName(std::string_view src, char* dst) {
  // The terminator needs a byte too, so the longest name accepted has kNameMax - 1 bytes.
  if (src.size() >= kNameMax) {
    dst[0] = '\0';
    return false;
  }
  // SRC may lie in DST (a name copied over itself).
  std::memmove(dst, src.data(), src.size());
  dst[src.size()] = '\0';
  return true;
}

bool CopyName(const char* src, char* dst) {
  // The bounded strnlen reads at most kNameMax bytes; a longer source measures exactly kNameMax,
  // which the other overload refuses.
  return CopyName(std::string_view(src ? src : "", src ? ::strnlen(src, kNameMax) : 0), dst);
}

bool CopyNameUpper(const char* src, char* dst) {
  if (!CopyName(src, dst)) return false;
  for (char* p = dst; *p; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
  return true;
}

bool JoinName(char* dst, std::initializer_list<std::string_view> parts) {
  std::size_t len = 0;
  for (std::string_view part : parts) {
    // Checked before each copy, with room kept for the terminator. Unlike CopyName, the parts must
    // not lie in DST, since memcpy allows no overlap.
    if (len + part.size() >= kNameMax) {
      dst[0] = '\0';
      return false;
    }
    std::memcpy(dst + len, part.data(), part.size());
    len += part.size();
  }
  dst[len] = '\0';
  return true;
}

bool FindLookupColumns(const PropertiesFile& file, const PropertiesFile::Object& dimension,
                       std::string_view from, std::string_view to, const char** from_column,
                       const char** to_column) {
  char attribute[kNameMax];
  if (!JoinName(attribute, {from, "_TO_", to, "_LOOKUP"})) return false;
  const char* object_name = FittingText(file.Attribute(dimension, attribute), kNameMax);
  if (!object_name) return false;
  // An object that is not found keeps both indexes at kNone, so the column reads below give null.
  PropertiesFile::Object object = file.Find(object_name);
  *from_column = FittingText(file.Attribute(object, from), kListMax);
  if (!*from_column) return false;
  *to_column = FittingText(file.Attribute(object, to), kListMax);
  // On failure here *from_column is already set, so callers must go by the result, not the
  // pointers.
  return *to_column != nullptr;
}

// Members are built in declaration order: the session first, then check_, which must exist before
// Read gets its address to initialize view_.
PropertiesFile::PropertiesFile()
    : session_(pxprop_file_path), view_(session_.Read(&check_)) {}

double ElementNumber(std::string_view element) {
  return c_strtod_view(element.substr(0, kElementMax - 1));
}

bool RoundingNamed(const char* mode) { return EqualsIgnoreCase(mode, "round"); }

double RoundValue(double value) {
  // The bounds are strict: 20.5 is handled here, exactly 20 or 1 gets three figures, and 0.5 gets
  // two.
  if (value > 20 || value < -20) return round_half_away(value);
  double out = value;
  if (value > -1 && value < 1) {
    round_to_two_figures(value, &out);
  } else {
    round_to_figures(value, 3, &out);  // also a value that is not a number
  }
  return out;
}

}  // namespace mensura
