// Pieces shared by dimensional conversion, the conversion driver and the
// text lookup: bounded name building, keyed reads of the properties file,
// lookup columns, and the resolved plan of a conversion.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "convert/exact.h"
#include "platform/limits.h"
#include "platform/objfile.h"
#include "platform/objfile_text.h"

namespace mensura {

// Copies SRC into DST (kNameMax bytes); false, DST empty, when it does not fit.
bool CopyName(std::string_view src, char* dst);
bool CopyName(const char* src, char* dst);  // a null SRC is empty
// As CopyName, letters a-z made A-Z and every other byte kept.
bool CopyNameUpper(const char* src, char* dst);
// Joins the parts into DST (kNameMax bytes); false, DST empty, when the
// result would not fit.
bool JoinName(char* dst, std::initializer_list<std::string_view> parts);

// The properties file for one conversion: opened for update when it is
// closed, and closed on destruction only if this open succeeded, so a
// conversion leaves the file as it found it. Reads are keyed lookups in the
// open document (held writes first, as every read of the file sees them),
// without copies; with the file not open every read fails. The file's lock
// is held for the object's lifetime.
class PropertiesFile {
 public:
  static constexpr std::size_t kNone = ObjDocument::kNone;
  // An object, looked up once for several attribute reads.
  struct Object {
    std::size_t overlay = kNone;
    std::size_t base = kNone;
  };
  // Identifies what the reads see: equal pairs, equal answers.
  struct Serials {
    std::uint64_t overlay = 0;
    std::uint64_t base = 0;
    bool operator==(const Serials&) const = default;
  };

  PropertiesFile();
  PropertiesFile(const PropertiesFile&) = delete;
  PropertiesFile& operator=(const PropertiesFile&) = delete;

  Object Find(std::string_view name) const {
    Object o;
    if (view_.base) o.base = view_.base->FindObject(name);
    if (view_.overlay && view_.overlay->size() > 0) o.overlay = view_.overlay->FindObject(name);
    return o;
  }
  const ObjAttribute* Attribute(const Object& o, std::string_view name) const {
    if (o.overlay != kNone) {
      std::size_t a = view_.overlay->FindAttribute(o.overlay, name);
      if (a != kNone) return &view_.overlay->object(o.overlay).attributes[a];
    }
    if (o.base != kNone) {
      std::size_t a = view_.base->FindAttribute(o.base, name);
      if (a != kNone) return &view_.base->object(o.base).attributes[a];
    }
    return nullptr;
  }
  // False when the file could not be opened or holds no object (a missing
  // file opens for update as an empty one): every read then fails.
  bool readable() const { return view_.base != nullptr && view_.base->size() > 0; }
  Serials serials() const {
    Serials s;
    // No held writes read the same whatever the overlay's history.
    if (view_.overlay && view_.overlay->size() > 0) s.overlay = view_.overlay->serial();
    if (view_.base) s.base = view_.base->serial();
    return s;
  }
  // Tells later, without the lock, whether these reads would still give
  // the same answers: while the file stays open as it was found, or, for a
  // file that was not open, while it is watched and nothing changed.
  const ObjCheck& check() const { return check_; }

 private:
  // The file's lock, for as long as the reads below point into it.
  ObjSession session_;
  ObjCheck check_;
  ObjView view_;
};

// The text of a lookup attribute or column when it fits the data model's
// LIMIT bytes (terminator included); null otherwise: a longer text is
// refused, never cut.
inline const char* FittingText(const ObjAttribute* a, std::size_t limit) {
  return (a && a->text.size() < limit) ? a->text.c_str() : nullptr;
}

// The two columns, FROM and TO, of the lookup object that attribute
// "FROM_TO_TO_LOOKUP" of object DIMENSION names, read in place; true when
// the lookup attribute and both columns were found. Names are used as
// given. A lookup attribute name too long for the data model cannot exist,
// so the pair then has no table.
bool FindLookupColumns(const PropertiesFile& file, const PropertiesFile::Object& dimension,
                       std::string_view from, std::string_view to, const char** from_column,
                       const char** to_column);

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

// Calls VISIT(from_element, to_element) for the elements at one position of
// two lookup columns, in order, while both columns have one and until VISIT
// returns true; true when it did.
template <typename Visit>
bool ForEachLookupRow(const char* from_column, const char* to_column, Visit visit) {
  ListCursor from_list(from_column);
  ListCursor to_list(to_column);
  std::string_view from_element;
  std::string_view to_element;
  while (from_list.Next(&from_element) == ListCursor::kElement &&
         to_list.Next(&to_element) == ListCursor::kElement) {
    if (visit(from_element, to_element)) return true;
  }
  return false;
}

// The leading number of an element, as atof reads it (0 when none).
double ElementNumber(std::string_view element);

// True when MODE is "round" ignoring case. Both tests are inline, with
// the first byte looked at first: every conversion call makes them.
bool RoundingNamed(const char* mode);
inline bool RoundingSelected(const char* mode) {
  return mode && (*mode == 'r' || *mode == 'R') && RoundingNamed(mode);
}
// True when MODE is "b" ignoring case: offsets apply.
inline bool OffsetsSelected(const char* mode) {
  return mode && (mode[0] == 'b' || mode[0] == 'B') && mode[1] == '\0';
}
// The "round" rule applied to VALUE.
double RoundValue(double value);

// A numeric lookup table: the pairs of a lookup object's two columns.
struct LookupPair {
  double from;
  double to;
};
// True when the lookup entry V answers for X: X within 0.05 of V, or V
// above X (the first such entry of an ascending column is taken).
inline bool LookupHit(double x, double v) { return (x >= v - 0.05 && x <= v + 0.05) || v >= x; }
// The first pair whose from-value answers for X, or null.
inline const LookupPair* FindLookupPair(const LookupPair* pairs, std::size_t count, double x) {
  for (std::size_t i = 0; i < count; ++i) {
    if (LookupHit(x, pairs[i].from)) return &pairs[i];
  }
  return nullptr;
}

// The factor-and-offset step of a pair from its factor attributes and
// offset attributes (null: offset 0): x fTo / fFrom + (oTo - oFrom fTo /
// fFrom), exact from the attributes' decimal texts. Where a text has no
// exact value (infinite, not a number) or the from-factor is 0, the step
// is the double formula: b = fTo / fFrom, a = oTo - (oFrom x fTo) / fFrom.
void MakeLinearStep(const ObjAttribute* factor_from, const ObjAttribute* factor_to,
                    const ObjAttribute* offset_from, const ObjAttribute* offset_to,
                    LinearStep* step);

// What convert_between_units does with one value, resolved once for a pair
// of names and an offset mode: every read of a table or of the properties
// file is made while the plan is made.
struct ConversionPlan {
  enum class Kind {
    kNothing,    // nothing is written
    kRound,      // names equal: the input through the rounding rule
    kCopy,       // different dimensions: the input unchanged
    kDimension,  // lookup pairs first, then the factors when found
  };
  Kind kind = Kind::kNothing;
  std::vector<LookupPair> table;  // kDimension: lookup pairs, in list order
  bool linear = false;            // kDimension: both factors found
  LinearStep step;                // kDimension: x fB / fA + (oB - oA fB / fA), exactly
  // What the properties file held when the plan was made (kCopy and
  // kDimension, the kinds that read it), and what tells whether it still
  // holds it.
  PropertiesFile::Serials file;
  ObjCheck file_check;
  // Why the plan can write nothing, for the checked conversion: the side
  // without a dimension (kNothing) or without a factor (kDimension, not
  // linear), and whether the properties file could be read at all.
  enum class Side : unsigned char { kNone, kFrom, kTo };
  Side lacking = Side::kNone;
  bool file_read = true;

  bool TouchesFile() const { return kind == Kind::kCopy || kind == Kind::kDimension; }

  // Writes *OUTPUT as convert_between_units would for INPUT, with rounding
  // mode "round" when ROUND; returns false when it writes nothing. With
  // EXACT (the exact value of which INPUT is the nearest double), the
  // factor-and-offset step starts from EXACT; tables and the other kinds
  // see INPUT.
  bool Apply(double input, double* output, bool round, const Rational* exact = nullptr) const {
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
            *output = hit->to;  // a table value is never rounded
            return true;
          }
        }
        if (!linear) return false;
        {
          double r = exact ? step.ApplyExact(*exact, input) : step.Apply(input);
          *output = round ? RoundValue(r) : r;
        }
        return true;
    }
    return false;
  }
};

// Resolves convert_between_units(FROM, TO, ..., OFFSET) into PLAN, reading
// the map and the properties file once (left open or closed as found). May
// throw std::bad_alloc for a lookup table.
void MakeConversionPlan(const char* from, const char* to, const char* offset,
                        ConversionPlan* plan);

}  // namespace mensura
