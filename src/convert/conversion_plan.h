// Pieces shared by dimensional conversion, the conversion driver and the
// text lookup: bounded name building, the properties-file bracket, lookup
// columns and the resolved plan of one conversion applied to many values.
#pragma once
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/limits.h"
#include "platform/objfile_text.h"

namespace mensura {

// Copies SRC into DST (kNameMax bytes); false, DST empty, when it does not fit.
bool CopyName(const char* src, char* dst);
// As CopyName, letters a-z made A-Z and every other byte kept.
bool CopyNameUpper(const char* src, char* dst);
// Joins the parts into DST (kNameMax bytes); false, DST empty, when the
// result would not fit.
bool JoinName(char* dst, std::initializer_list<const char*> parts);

// The properties file for one conversion: opened for update when it is
// closed, and closed on destruction only if this open succeeded, so a
// conversion leaves the file as it found it. Reads are keyed lookups in the
// open document, without copies; with the file not open every read fails.
class PropertiesFile {
 public:
  static constexpr std::size_t kNone = ObjDocument::kNone;
  PropertiesFile();
  ~PropertiesFile();
  PropertiesFile(const PropertiesFile&) = delete;
  PropertiesFile& operator=(const PropertiesFile&) = delete;

  // The object's position, or kNone.
  std::size_t Object(std::string_view name) const {
    return doc_ ? doc_->FindObject(name) : kNone;
  }
  // The attribute of the object at OBJECT, or null.
  const ObjAttribute* Attribute(std::size_t object, std::string_view name) const {
    if (!doc_ || object == kNone) return nullptr;
    std::size_t a = doc_->FindAttribute(object, name);
    return a == kNone ? nullptr : &doc_->object(object).attributes[a];
  }

 private:
  bool opened_ = false;
  const ObjDocument* doc_ = nullptr;
};

// The text of a lookup attribute or column when it fits the data model's
// LIMIT bytes (terminator included); null otherwise: a longer text is
// refused, never cut.
inline const char* FittingText(const ObjAttribute* a, std::size_t limit) {
  return (a && a->text.size() < limit) ? a->text.c_str() : nullptr;
}

// Walks a list string element by element without changing it, as repeated
// list_pop_first calls would see it: an empty list has no element, and a
// trailing line feed ends the list.
class ListCursor {
 public:
  enum Step { kEnd, kElement, kTooLong };
  explicit ListCursor(const char* list) : p_(list ? list : "") {}
  // The next element (at most kElementMax - 1 bytes), kEnd at the end, and
  // kTooLong for an element that does not fit an element buffer (the walk
  // stops there: a longer element is never cut into a different one).
  Step Next(std::string_view* element) {
    if (!*p_) return kEnd;
    const char* end = std::strchr(p_, '\n');
    std::size_t len = end ? static_cast<std::size_t>(end - p_) : std::strlen(p_);
    if (len >= kElementMax) return kTooLong;
    *element = std::string_view(p_, len);
    p_ = end ? end + 1 : p_ + len;
    return kElement;
  }

 private:
  const char* p_;
};

// The leading number of an element, as atof reads it (0 when none).
double ElementNumber(std::string_view element);

// True when MODE is "round" ignoring case.
bool RoundingSelected(const char* mode);
// The "round" rule applied to VALUE.
double RoundValue(double value);

// A numeric lookup table: the pairs of a lookup object's two columns.
struct LookupPair {
  double from;
  double to;
};
// The first pair whose from-value plus 0.05 is not below X, or null.
inline const LookupPair* FindLookupPair(const LookupPair* pairs, std::size_t count, double x) {
  for (std::size_t i = 0; i < count; ++i) {
    double v = pairs[i].from;
    if ((x >= v - 0.05 && x <= v + 0.05) || v >= x) return &pairs[i];
  }
  return nullptr;
}

// The linear part of a factor-and-offset conversion, in the order of
// operations of the single conversion: r = x * b + a.
inline double LinearValue(double x, double a, double b) { return x * b + a; }

// What convert_between_units does with one value, resolved once for a pair
// of names: everything that reads a table or the properties file is done
// while the plan is made.
struct ConversionPlan {
  enum class Kind {
    kNothing,    // nothing is written
    kRound,      // names equal: the input through the rounding rule
    kCopy,       // different dimensions: the input unchanged
    kDimension,  // lookup pairs first, then the factors when found
  };
  Kind kind = Kind::kNothing;
  bool round = false;              // rounding mode "round"
  std::vector<LookupPair> table;   // kDimension: lookup pairs, in list order
  bool linear = false;             // kDimension: both factors found
  double a = 0.0;
  double b = 1.0;

  // Writes *OUTPUT as convert_between_units would for *INPUT; returns false
  // when it writes nothing.
  bool Apply(double input, double* output) const {
    switch (kind) {
      case Kind::kNothing:
        return false;
      case Kind::kRound:
        *output = round ? RoundValue(input) : input;
        return true;
      case Kind::kCopy:
        *output = input;
        return true;
      case Kind::kDimension:
        if (!table.empty()) {
          if (const LookupPair* hit = FindLookupPair(table.data(), table.size(), input)) {
            *output = hit->to;
            return true;
          }
        }
        if (!linear) return false;
        {
          double r = LinearValue(input, a, b);
          *output = round ? RoundValue(r) : r;
        }
        return true;
    }
    return false;
  }
};

// Resolves convert_between_units(FROM, TO, ..., ROUNDING, OFFSET) into PLAN,
// reading the map and the properties file once (left open or closed as
// found). May throw std::bad_alloc for a long lookup table.
void MakeConversionPlan(const char* from, const char* to, const char* rounding,
                        const char* offset, ConversionPlan* plan);

}  // namespace mensura
