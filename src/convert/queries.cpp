// The query texts: one record a line, fields separated by tabs.
#include "convert/queries.h"

#include <cstdio>
#include <cstring>

#include "convert/expression.h"
#include "platform/objfile.h"
#include "platform/util.h"

namespace mensura {

namespace {

// Texts with a tab or a line feed would break the records: those bytes
// become blanks.
std::string Field(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

bool Refuse(const std::string& reason) {
  set_last_error(reason);
  return false;
}

// A unit text read as the checked conversion reads it; a text it cannot
// read is refused with the reason and its position.
bool Resolve(const char* unit, UnitMeaning* m) {
  ExpressionError e;
  if (ResolveUnitText(unit, nullptr, m, &e)) return true;
  return Refuse(std::string("'") + unit + "': " + e.reason + " (at character " +
                std::to_string(e.position + 1) + ")");
}

}  // namespace

bool dimensions_text(std::string* text) {
  text->clear();
  for (const DimensionInfo& d : ListDimensions()) {
    *text += Field(d.name) + "\t";
    if (!d.size.empty()) *text += d.make.Text() + "\t" + d.size;
    else *text += "\t";
    *text += "\n";
  }
  return true;
}

bool units_text(const char* dimension, std::string* text) {
  text->clear();
  std::vector<UnitInfo> units = ListUnits(dimension);
  if (units.empty()) return Refuse(std::string("no dimension '") + dimension + "' has units");
  for (const UnitInfo& u : units) {
    *text += Field(u.name) + "\t";
    if (u.has_factor) *text += Field(u.factor_text);
    *text += "\t" + (u.offset != 0 ? shortest_text(u.offset) : std::string()) + "\t" +
             Field(u.definition) + "\n";
  }
  return true;
}

bool make_text(const char* unit, std::string* text) {
  text->clear();
  UnitMeaning m;
  if (!Resolve(unit, &m)) return false;
  *text = Field(m.dimension) + "\t";
  if (m.has_size) {
    // To 15 significant digits: the factors in the data hold that many, and
    // a size read back from a rounded factor shows no digits of noise.
    char size[32];
    std::snprintf(size, sizeof size, "%.15g", RoundedSize(m));
    *text += m.make.Text() + "\t" + size;
  }
  else *text += "\t";
  *text += "\n";
  return true;
}

bool convertible_text(const char* unit, std::string* text) {
  text->clear();
  UnitMeaning m;
  if (!Resolve(unit, &m)) return false;
  for (const std::string& name : ConvertibleUnits(unit)) *text += Field(name) + "\n";
  return true;
}

std::size_t deliver_text(const std::string& text, char* buffer, std::size_t size) {
  if (buffer && size > text.size()) std::memcpy(buffer, text.c_str(), text.size() + 1);
  return text.size() + 1;
}

}  // namespace mensura
