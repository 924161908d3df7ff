// Lint rules of `mensura check`. Each rule reports what the library would
// silently get wrong at run time: a unit that converts to nothing, a table
// that is never found or whose columns do not pair up, an interpolation
// over an unsorted listing.
#include "check.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "convert/exact.h"
#include "convert/expression.h"
#include "platform/limits.h"
#include "platform/slottree.h"

namespace mensura::tool {
namespace {

// Splits at line feeds and keeps empty elements in the middle, but a final line feed adds none:
// "a\n\nb\n" gives "a", "" and "b". Empty text gives an empty vector, so callers must test for
// that before they use the first or last element.
std::vector<std::string> Elements(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    out.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// True when the entire text reads as one number, not only an integer: "12.5" passes, "12x" and ""
// do not. strtod also takes "inf" and "nan", so a caller that needs a finite value must test for
// it separately.
bool WholeNumber(const std::string& text, double* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return end && *end == '\0' && end != text.c_str();
}

// Changes ASCII letters only and ignores the locale, so other bytes pass through as they are. Sets
// and sorted lists here hold names in this form to make exact comparison ignore case.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The length test must come first: with a shorter s the subtraction would wrap around.
bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         EqualsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

// FROM and TO of an attribute named FROM_TO_TO_LOOKUP.
bool SplitLookup(std::string_view name, std::string* from, std::string* to) {
  // On false neither output is written.
  if (!EndsWithIgnoreCase(name, "_LOOKUP")) return false;
  // Drops the 7 characters of "_LOOKUP": "FT_TO_M_LOOKUP" leaves "FT_TO_M", where "_TO_" is found
  // at 2, so FROM is "FT" and TO is "M".
  std::string_view core = name.substr(0, name.size() - 7);
  const std::string up = Upper(core);
  // The search runs on an upper-cased copy of the same length, so the position also fits core,
  // from which both names are cut with their case kept. The first "_TO_" splits the name; a later
  // one stays part of TO.
  std::size_t at = up.find("_TO_");
  // Neither side may be empty: at == 0 means no FROM, and at + 4 reaching the end means no TO, as
  // in "FT_TO__LOOKUP".
  if (at == std::string::npos || at == 0 || at + 4 >= core.size()) return false;
  *from = std::string(core.substr(0, at));
  *to = std::string(core.substr(at + 4));
  return true;
}

// Holds one document and the problems found in it. The rules only read the document and append
// through Report, so each can stop early without disturbing the others. Rules about the document's
// own tables ask MapEntry; rules about unit names that another file may define ask UnitDimension.
class Checker {
 public:
  // The document's own unit map wins, and the second document is consulted only when there is
  // none. map_ stays kNone in that case, which turns off the rules that need a map in the checked
  // file itself.
  Checker(const ObjDocument& doc, const ObjDocument* units) : doc_(doc) {
    map_ = doc_.FindObject("BaseDimenUnitMap");
    if (map_ != ObjDocument::kNone) {
      units_ = &doc_;
      units_map_ = map_;
    } else if (units) {
      units_ = units;
      // This may still be kNone when the second document has no map either, so HaveUnits tests
      // both members.
      units_map_ = units->FindObject("BaseDimenUnitMap");
    }
  }

  // Meant for one call per Checker, since the collected problems are moved out at the end.
  std::vector<Problem> Run() {
    CheckMap();
    for (std::size_t o = 0; o < doc_.size(); ++o) {
      CheckLookups(o);
      CheckListing(o);
    }
    CheckEquivalents("Equivalent Units ip");
    CheckEquivalents("Equivalent Units metric");
    CheckUnitsAndDimensions();
    CheckTypedUnits();
    CheckProject();
    CheckBasis();
    // The rules report in their own order, so the list is sorted by line here. The stable sort
    // keeps problems on the same line in the order in which the rules found them.
    std::stable_sort(problems_.begin(), problems_.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    // A member is not moved implicitly on return; without std::move the whole list would be
    // copied.
    return std::move(problems_);
  }

 private:
  void Report(int line, std::string text) { problems_.push_back({line, std::move(text)}); }

  // The dimension of UNIT in "BaseDimenUnitMap", or null.
  const ObjAttribute* MapEntry(std::string_view unit) const {
    // kNone is no object index, so it has to be caught before it is used as one.
    if (map_ == ObjDocument::kNone) return nullptr;
    std::size_t a = doc_.FindAttribute(map_, unit);
    return a == ObjDocument::kNone ? nullptr : &doc_.object(map_).attributes[a];
  }

  // The dimension of UNIT in this file's unit map or, for a project or basis
  // file, in the properties' map; null when unknown or there is no map.
  const ObjAttribute* UnitDimension(std::string_view unit) const {
    if (!units_ || units_map_ == ObjDocument::kNone) return nullptr;
    std::size_t a = units_->FindAttribute(units_map_, unit);
    return a == ObjDocument::kNone ? nullptr : &units_->object(units_map_).attributes[a];
  }
  bool HaveUnits() const { return units_ && units_map_ != ObjDocument::kNone; }

  // True when the dimension object has a lookup attribute with UNIT on either
  // side. The units of each object's lookups are gathered once: every unit of
  // a crafted map may ask about one huge object.
  bool TableOnly(std::size_t dim, std::string_view unit) {
    // An object without any lookup gets an empty set, which is kept too, so its attributes are not
    // walked again.
    auto it = table_units_.find(dim);
    if (it == table_units_.end()) {
      std::unordered_set<std::string> units;
      for (const ObjAttribute& a : doc_.object(dim).attributes) {
        std::string from, to;
        if (SplitLookup(a.name, &from, &to)) {
          // Both sides are stored upper-cased to match the upper-cased question below.
          units.insert(Upper(from));
          units.insert(Upper(to));
        }
      }
      it = table_units_.emplace(dim, std::move(units)).first;
    }
    return it->second.count(Upper(unit)) != 0;
  }

  // What the checks need of a lookup column, worked out once per column (many
  // lookups may share one table).
  struct Column {
    // Counted by the same rule as Elements: a final line feed adds no element.
    std::size_t count = 0;
    // True once one element has kElementMax or more characters.
    bool long_element = false;
  };
  // The attribute's address is the key, which works because the document is held const and stays
  // in place while the Checker runs. The returned reference stays valid when more columns are
  // added, as unordered_map does not move its elements.
  const Column& ColumnOf(const ObjAttribute& col) {
    auto it = columns_.find(&col);
    if (it != columns_.end()) return it->second;
    Column c;
    std::string_view text = col.text;
    while (!text.empty()) {
      std::size_t lf = text.find('\n');
      ++c.count;
      // For the last element lf is npos, so the minimum picks the rest of the text as its length.
      if (std::min(lf, text.size()) >= kElementMax) c.long_element = true;
      if (lf == std::string_view::npos) break;
      text.remove_prefix(lf + 1);
    }
    return columns_.emplace(&col, c).first->second;
  }

  // For objects named "BASE - SECOND=T" (upper-cased, prefix "BASE - "), the
  // set of every T: any text after a '=' that follows the prefix. Built from
  // one sorted list of the names, so that many listings cost no scan of
  // every object each.
  std::unordered_set<std::string_view> TwoWaySecondValues(const std::string& prefix,
                                                          std::size_t longest) {
    // Built on first use and left unchanged from then on; the views returned below depend on that.
    if (upper_names_.empty() && doc_.size() > 0) {
      upper_names_.reserve(doc_.size());
      for (const ObjObject& other : doc_.objects()) upper_names_.push_back(Upper(other.name));
      // Sorting puts all names with one prefix next to each other, so lower_bound finds the first
      // and the loop stops at the first name without it.
      std::sort(upper_names_.begin(), upper_names_.end());
    }
    // The views point into upper_names_ and own no text, so the set must not outlive the Checker.
    std::unordered_set<std::string_view> values;
    for (auto n = std::lower_bound(upper_names_.begin(), upper_names_.end(), prefix);
         n != upper_names_.end() && n->compare(0, prefix.size(), prefix) == 0; ++n) {
      const std::string_view name = *n;
      // Only texts as long as an element can be are of use.
      std::size_t from = std::max(prefix.size() + 1, name.size() > longest + 1 ? name.size() - longest - 1 : 0);
      // The start skips the prefix and at least one character of SECOND, and any '=' whose tail
      // would be longer than the longest element. With prefix "CURVE - " (8), name "CURVE - RE=10"
      // (13) and longest 2, from is max(9, 10) = 10, just where the '=' stands, and "10" is
      // inserted. Each later '=' adds its own tail as well.
      for (std::size_t eq = name.find('=', from); eq != std::string_view::npos;
           eq = name.find('=', eq + 1))
        values.insert(name.substr(eq + 1));
    }
    return values;
  }

  // Works in two passes: first from each unit in the map to its dimension object and factor, then
  // from each "#b" attribute in the document back to the map.
  void CheckMap() {
    if (map_ == ObjDocument::kNone) return;
    for (const ObjAttribute& entry : doc_.object(map_).attributes) {
      if (entry.text.empty()) {
        Report(entry.line, "unit '" + entry.name + "' has an empty dimension");
        continue;
      }
      // The text of a map entry is the name of another object, which holds the factor under the
      // unit's own name.
      std::size_t dim = doc_.FindObject(entry.text);
      if (dim == ObjDocument::kNone) {
        Report(entry.line, "unit '" + entry.name + "': no dimension object '" + entry.text + "'");
        continue;
      }
      std::size_t f = doc_.FindAttribute(dim, entry.name);
      if (f == ObjDocument::kNone) {
        // A unit without a factor is accepted when a lookup attribute of its dimension names it,
        // since it can then be converted through a table.
        if (!TableOnly(dim, entry.name))
          Report(entry.line, "unit '" + entry.name + "' has no factor in '" + entry.text + "'");
        continue;
      }
      const ObjAttribute& factor = doc_.object(dim).attributes[f];
      // The type is tested first, so number() is read only from an attribute of type 'r'.
      if (factor.type != 'r' || !std::isfinite(factor.number()) || factor.number() == 0.0)
        Report(factor.line, "factor of '" + entry.name + "' is not a finite non-zero number");
    }
    // Offsets of units the map does not send to this object are never read.
    for (std::size_t o = 0; o < doc_.size(); ++o) {
      for (const ObjAttribute& a : doc_.object(o).attributes) {
        if (!EndsWithIgnoreCase(a.name, "#b")) continue;
        // Cuts the two characters of "#b": the offset "F#b" belongs to unit "F".
        std::string unit = a.name.substr(0, a.name.size() - 2);
        const ObjAttribute* entry = MapEntry(unit);
        // A null entry means an unknown unit here, as a document without a map has already left
        // this method. A known unit must also be mapped to the very object that holds the offset.
        if (!entry || !EqualsIgnoreCase(entry->text, doc_.object(o).name))
          Report(a.line, "offset '" + a.name + "' belongs to no unit of '" +
                             doc_.object(o).name + "'");
        else if (a.type != 'r' || !std::isfinite(a.number()))
          Report(a.line, "offset '" + a.name + "' is not a finite number");
      }
    }
  }

  // Run calls this for each object, not only for dimensions named in the map. Without a map the
  // unit names go unjudged, but the table and its columns are still checked.
  void CheckLookups(std::size_t o) {
    const ObjObject& obj = doc_.object(o);
    for (const ObjAttribute& a : obj.attributes) {
      if (!EndsWithIgnoreCase(a.name, "_LOOKUP")) continue;
      std::string from_unit, to_unit;
      if (!SplitLookup(a.name, &from_unit, &to_unit)) {
        Report(a.line, "lookup attribute '" + a.name + "' does not read FROM_TO_TO_LOOKUP");
        continue;
      }
      if (map_ != ObjDocument::kNone) {
        // FROM must belong to the object that holds the lookup, while TO need only be in the map.
        const ObjAttribute* entry = MapEntry(from_unit);
        if (!entry)
          Report(a.line, "lookup '" + a.name + "': unknown unit '" + from_unit + "'");
        else if (!EqualsIgnoreCase(entry->text, obj.name))
          Report(a.line, "lookup '" + a.name + "' is never read: '" + from_unit +
                             "' belongs to '" + entry->text + "'");
        if (!MapEntry(to_unit))
          Report(a.line, "lookup '" + a.name + "': unknown unit '" + to_unit + "'");
      }
      // Only an attribute of type 'c' can name a table; any other type ends in the same report as
      // a missing object.
      std::size_t table = a.type == 'c' ? doc_.FindObject(a.text) : ObjDocument::kNone;
      if (table == ObjDocument::kNone) {
        Report(a.line, "lookup '" + a.name + "': no object '" + a.text + "'");
        continue;
      }
      const ObjObject& t = doc_.object(table);
      // The table's columns carry the unit names themselves: "FT_TO_M_LOOKUP" needs columns "FT"
      // and "M" in the object it names.
      std::size_t fc = doc_.FindAttribute(table, from_unit);
      std::size_t tc = doc_.FindAttribute(table, to_unit);
      if (fc == ObjDocument::kNone || tc == ObjDocument::kNone) {
        Report(a.line, "lookup '" + a.name + "': object '" + t.name + "' has no column '" +
                           (fc == ObjDocument::kNone ? from_unit : to_unit) + "'");
        continue;
      }
      const ObjAttribute& fcol = t.attributes[fc];
      const ObjAttribute& tcol = t.attributes[tc];
      // Elements pair up by position, so the two counts must agree. The sizes come from the cache,
      // and asking again in the loop below costs no second scan.
      const Column fe = ColumnOf(fcol), te = ColumnOf(tcol);
      if (fe.count != te.count)
        Report(fcol.line, "columns '" + fcol.name + "' (" + std::to_string(fe.count) +
                              ") and '" + tcol.name + "' (" + std::to_string(te.count) +
                              ") of '" + t.name + "' differ in length");
      for (const ObjAttribute* col : {&fcol, &tcol}) {
        // Two separate limits apply, one to the text of the whole column and one to each element.
        // Both are exclusive: a text of exactly kListMax characters is already reported.
        if (col->text.size() >= kListMax)
          Report(col->line, "column '" + col->name + "' is longer than a lookup list may be");
        if (ColumnOf(*col).long_element)
          Report(col->line, "an element of column '" + col->name + "' is too long");
      }
    }
  }

  // Checks size and order first, then that each value leads to an ordinate, either in this object
  // or through the names of other objects. An object without "Listing" passes untouched.
  void CheckListing(std::size_t o) {
    const ObjObject& obj = doc_.object(o);
    std::size_t l = doc_.FindAttribute(o, "Listing");
    if (l == ObjDocument::kNone) return;
    const ObjAttribute& listing = obj.attributes[l];
    std::vector<std::string> elements = Elements(listing.text);
    // The limit is exclusive, which is why the message gives kFieldMax - 1 as the longest length
    // allowed.
    if (listing.text.size() >= kFieldMax)
      Report(listing.line, "listing of '" + obj.name + "' is longer than " +
                               std::to_string(kFieldMax - 1) + " characters");
    if (elements.size() < 3)
      Report(listing.line, "listing of '" + obj.name + "' has fewer than 3 values");
    double previous = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      double v;
      // Stops at the first element that is no number, since neither the order nor the ordinates
      // can be judged after it.
      if (!WholeNumber(elements[i], &v)) {
        Report(listing.line, "listing of '" + obj.name + "': '" + elements[i] +
                                 "' is not a number");
        return;
      }
      // Written as a negation so that equal values and NaN are reported too. Each value is
      // compared with its direct neighbour: 1, 5, 3, 4 gives one report, at 3.
      if (i > 0 && !(v > previous))
        Report(listing.line, "listing of '" + obj.name + "' is not ascending at '" +
                                 elements[i] + "'");
      previous = v;
    }
    // A base object of a two-way table holds no ordinates: its values name
    // the objects "NAME - SECOND=T".
    bool any_ordinate = false;
    // One ordinate found is enough to treat the object as a one-way table, and then every element
    // must have its own.
    for (const std::string& e : elements)
      if (doc_.FindAttribute(o, e) != ObjDocument::kNone) any_ordinate = true;
    if (any_ordinate) {
      for (const std::string& e : elements) {
        std::size_t a = doc_.FindAttribute(o, e);
        if (a == ObjDocument::kNone)
          Report(listing.line, "listing of '" + obj.name + "': no ordinate for '" + e + "'");
        else if (obj.attributes[a].type != 'r')
          Report(obj.attributes[a].line, "ordinate '" + e + "' of '" + obj.name +
                                             "' is not a number");
      }
      return;
    }
    const std::string prefix = Upper(obj.name) + " - ";
    std::size_t longest = 0;
    // Bounds the tails worth collecting: a longer one could not equal any element.
    for (const std::string& e : elements) longest = std::max(longest, e.size());
    const std::unordered_set<std::string_view> seconds = TwoWaySecondValues(prefix, longest);
    for (const std::string& e : elements) {
      // Matches by text, not by value: "1e3" finds "...=1E3", but "10" does not find "...=10.0".
      const bool found = seconds.count(Upper(e)) != 0;
      if (!found)
        Report(listing.line, "listing of '" + obj.name + "': no ordinate for '" + e +
                                 "' and no object '" + obj.name + " - ...=" + e + "'");
    }
  }

  // Both sides of each entry must be units of this document's own map. Without the table or the
  // map there is nothing to compare, and no report is made.
  void CheckEquivalents(std::string_view table) {
    std::size_t o = doc_.FindObject(table);
    if (o == ObjDocument::kNone || map_ == ObjDocument::kNone) return;
    const std::string name(table);
    for (const ObjAttribute& a : doc_.object(o).attributes) {
      if (!MapEntry(a.name))
        Report(a.line, "'" + name + "': unknown unit '" + a.name + "'");
      if (!MapEntry(a.text))
        Report(a.line, "'" + name + "': '" + a.name +
                           "' names unknown unit '" + a.text + "'");
    }
  }

  // This table repeats what the map says, so each unit must be known there and have the same
  // dimension, ignoring case.
  void CheckUnitsAndDimensions() {
    std::size_t o = doc_.FindObject("Units and dimensions");
    if (o == ObjDocument::kNone || map_ == ObjDocument::kNone) return;
    for (const ObjAttribute& a : doc_.object(o).attributes) {
      const ObjAttribute* entry = MapEntry(a.name);
      if (!entry)
        Report(a.line, "'Units and dimensions': unknown unit '" + a.name + "'");
      else if (!EqualsIgnoreCase(entry->text, a.text))
        Report(a.line, "'Units and dimensions': '" + a.name + "' is '" + a.text +
                           "' here and '" + entry->text + "' in 'BaseDimenUnitMap'");
    }
  }

  // The objects that let units be typed as people write them: each
  // dimension's make and size, the aliases, prefixes and prefixable units.
  void CheckTypedUnits() {
    if (std::size_t o = doc_.FindObject("Dimension Makes"); o != ObjDocument::kNone) {
      for (const ObjAttribute& a : doc_.object(o).attributes) {
        std::vector<std::string> parts = Elements(a.text);
        Make make;
        mpq_class size;
        // The count is tested first, so parts[0] is read only when it exists, and the next branch
        // can rely on parts[1].
        if (parts.size() != 2 || !ParseMake(parts[0], &make))
          Report(a.line, "'Dimension Makes': '" + a.name +
                             "' is no [make, size] of the base quantities");
        else if (!ParseExactDecimal(parts[1], &size) || size <= 0)
          Report(a.line, "'Dimension Makes': the size of '" + a.name +
                             "' is not a positive decimal");
      }
    }
    if (std::size_t o = doc_.FindObject("Unit Aliases"); o != ObjDocument::kNone) {
      for (const ObjAttribute& a : doc_.object(o).attributes) {
        std::vector<std::string> parts = Elements(a.text);
        // One or two elements are allowed, and the first must be the unit. Where unit names are
        // known, an alias that is itself a unit is reported before its target is looked at.
        if (parts.empty() || parts.size() > 2) {
          Report(a.line, "'Unit Aliases': '" + a.name + "' names no unit");
        } else if (HaveUnits() && UnitDimension(a.name)) {
          Report(a.line, "'Unit Aliases': '" + a.name +
                             "' is a unit name, which always wins: the alias is never used");
        } else if (HaveUnits() && !UnitDimension(parts[0])) {
          Report(a.line, "'Unit Aliases': '" + a.name + "' names unknown unit '" + parts[0] +
                             "'");
        }
      }
    }
    if (std::size_t o = doc_.FindObject("Unit Prefixes"); o != ObjDocument::kNone) {
      for (const ObjAttribute& a : doc_.object(o).attributes) {
        // Empty text has no elements for the loop to reject, so it has to count as a failure from
        // the start.
        bool whole = !a.text.empty();
        for (const std::string& e : Elements(a.text)) {
          mpq_class power;
          // A denominator of 1 marks a whole number: 3 passes, while 0.5 is 1/2 and fails. After
          // one failure the remaining elements are not parsed.
          whole = whole && ParseExactDecimal(e, &power) && power.get_den() == 1;
        }
        if (!whole)
          Report(a.line, "'Unit Prefixes': the power of '" + a.name + "' is not a whole number");
      }
    }
    if (std::size_t o = doc_.FindObject("Prefixable Units"); o != ObjDocument::kNone) {
      // With no unit map in either document the names cannot be judged, so they pass without a
      // report.
      for (const ObjAttribute& a : doc_.object(o).attributes)
        if (HaveUnits() && !UnitDimension(a.name))
          Report(a.line, "'Prefixable Units': unknown unit '" + a.name + "'");
    }
  }

  void CheckProject() {
    std::size_t o = doc_.FindObject("units of measure");
    if (o == ObjDocument::kNone) return;
    const ObjObject& obj = doc_.object(o);
    // A missing 'unit type' has no line of its own, so the report below uses the line of the
    // object.
    const ObjAttribute* type = doc_.Find(obj.name, "unit type");
    if (!type || type->text.empty())
      Report(obj.line, "'units of measure' has no 'unit type'");
    for (const std::string slot : {"definitions", "selections"}) {
      const ObjAttribute* a = doc_.Find(obj.name, slot);
      // A slot that is absent or empty is accepted; only a name that leads to no object is
      // reported.
      if (a && !a->text.empty() && doc_.FindObject(a->text) == ObjDocument::kNone)
        Report(a->line, "'" + slot + "' names no object '" + a->text + "'");
    }
    if (const ObjAttribute* defs = doc_.Find(obj.name, "definitions"))
      CheckDefinitions(defs->text, false);
    // In the selections object the attribute's name is a dimension and its text the unit chosen
    // for it. With FT mapped to LENGTH, an entry LENGTH = FT passes and AREA = FT is reported.
    const ObjAttribute* sel = doc_.Find(obj.name, "selections");
    std::size_t so = sel ? doc_.FindObject(sel->text) : ObjDocument::kNone;
    if (so == ObjDocument::kNone || !HaveUnits()) return;
    for (const ObjAttribute& a : doc_.object(so).attributes) {
      const ObjAttribute* d = UnitDimension(a.text);
      if (!d)
        Report(a.line, "selection for '" + a.name + "' names unknown unit '" + a.text + "'");
      else if (!EqualsIgnoreCase(d->text, a.name))
        Report(a.line, "selection for '" + a.name + "' is '" + a.text + "', a unit of '" +
                           d->text + "'");
    }
  }

  // Checks the definitions by themselves first, then that each substituted sub-unit has one.
  void CheckBasis() {
    CheckDefinitions("Standard Basis Units Definitions", true);
    std::size_t defs = doc_.FindObject("Standard Basis Units Definitions");
    std::size_t subs = doc_.FindObject("Standard Basis Units Substituted");
    if (subs == ObjDocument::kNone) return;
    // A sub-unit S of U is used through the definition U[S].
    for (const ObjAttribute& a : doc_.object(subs).attributes) {
      std::vector<std::string> e = Elements(a.text);
      // The unit is the last element, so both "U" and a factor followed by "U" yield U.
      const std::string unit = e.empty() ? std::string() : e.back();
      if (unit.empty()) {
        Report(a.line, "sub-unit '" + a.name + "' names no unit");
        continue;
      }
      const std::string key = unit + "[" + a.name + "]";
      // Without a definitions object every sub-unit that names a unit is reported here.
      if (defs == ObjDocument::kNone || doc_.FindAttribute(defs, key) == ObjDocument::kNone)
        Report(a.line, "sub-unit '" + a.name + "' of '" + unit + "' has no definition '" + key +
                           "'");
    }
  }

  // A definition value is a unit name or [factor, base unit].
  void CheckDefinitions(std::string_view object, bool keyed) {
    // An absent object is no problem at this point, so callers need not look for it first. keyed
    // is true for the basis table, whose names must read UNIT[CONTEXT].
    std::size_t o = doc_.FindObject(object);
    if (o == ObjDocument::kNone) return;
    for (const ObjAttribute& a : doc_.object(o).attributes) {
      if (keyed) {
        // "U[S]" has open = 1 and size 4, so 3 >= 4 is false and it passes; "U[]" has size 3 and
        // is reported for its empty context. An empty name stops at the npos test, before back()
        // is called on it.
        std::size_t open = a.name.find('[');
        if (open == std::string::npos || open == 0 || a.name.back() != ']' ||
            open + 2 >= a.name.size())
          Report(a.line, "basis key '" + a.name + "' does not read UNIT[CONTEXT]");
      }
      std::vector<std::string> e = Elements(a.text);
      double factor;
      // A single element is a plain unit name and needs no factor. With two, the factor is
      // compared only after WholeNumber has set it, and zero, infinity and NaN are refused.
      if (e.empty() || e.size() > 2 || (e.size() == 2 && (e[1].empty())))
        Report(a.line, "definition of '" + a.name + "' is neither a unit nor [factor, unit]");
      else if (e.size() == 2 && (!WholeNumber(e[0], &factor) || factor == 0.0 ||
                                 !std::isfinite(factor)))
        Report(a.line, "definition of '" + a.name + "' has no usable factor '" + e[0] + "'");
      // The base unit is the last element in both forms.
      const std::string base = e.empty() ? a.text.str() : e.back();
      if (!e.empty() && HaveUnits() && !UnitDimension(base))
        Report(a.line, "definition of '" + a.name + "' rests on unknown unit '" + base + "'");
      std::size_t open = a.name.find('[');
      if (keyed && HaveUnits() && open != std::string::npos && a.name.back() == ']') {
        // Takes the text between the brackets: for "U[S]" that is 4 - 1 - 2 = 1 character from
        // position 2, "S". An empty context was already reported above, so it is passed over here.
        const std::string context = a.name.substr(open + 1, a.name.size() - open - 2);
        if (!context.empty() && !UnitDimension(context))
          Report(a.line, "context of '" + a.name + "' is unknown unit '" + context + "'");
      }
    }
  }

  // Held by reference, as units_ is by pointer: both documents must outlive the Checker.
  const ObjDocument& doc_;
  // Keyed by the index of the dimension object in doc_; the units are upper-cased.
  std::unordered_map<std::size_t, std::unordered_set<std::string>> table_units_;
  std::unordered_map<const ObjAttribute*, Column> columns_;
  std::vector<std::string> upper_names_;  // sorted
  std::size_t map_ = ObjDocument::kNone;
  const ObjDocument* units_ = nullptr;  // where unit names are known
  // An index into *units_, which need not be doc_, so it must not be used on doc_ directly.
  std::size_t units_map_ = ObjDocument::kNone;
  std::vector<Problem> problems_;
};

}  // namespace

// units may be null; if doc has no map of its own, rules that need known unit names are then
// skipped. Each call builds a new Checker, so no cache is carried from one document to the next.
std::vector<Problem> CheckDocument(const ObjDocument& doc, const ObjDocument* units) {
  return Checker(doc, units).Run();
}

}  // namespace mensura::tool
