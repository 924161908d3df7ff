// Project and basis unit definitions: from a defined unit to its base unit
// and factor, the reverse search, and sub-units.
//
// A definition value is a plain unit name (factor 1) or the list
// "factor\nbase unit". These lookups run twice per conversion, so the
// forward ones are keyed (hashed) and build their keys on the stack; values
// are read in place rather than split into heap copies.
#include <cstring>
#include <string>
#include <string_view>

#include "convert/conversion_plan.h"
#include "convert/convert.h"
#include "platform/limits.h"
#include "platform/liststr.h"
#include "platform/qdstring.h"
#include "platform/slottree.h"
#include "platform/util.h"
#include "state/guard.h"
#include "state/state.h"

namespace mensura {

namespace {

// A definition value read in place: the factor text and the base unit (the
// list's remainder after its first element, or the whole plain value).
struct Definition {
  std::string_view factor_text;  // empty for a plain value (factor "1")
  std::string_view base;
  bool is_list;
};

Definition SplitDefinition(const char* value, std::size_t length) {
  std::string_view text(value, length);
  std::size_t newline = text.find(kListSeparator);
  if (newline == std::string_view::npos) return {std::string_view(), text, false};
  return {text.substr(0, newline), text.substr(newline + 1), true};
}

// The factor text read by strtod's rules (C locale): leading blanks skipped,
// the longest numeric prefix taken, 0.0 for a text without a number. Only
// the first element is read, never the text after its line feed.
double ReadFactor(const Definition& def) {
  return def.is_list ? c_strtod_view(def.factor_text) : 1.0;
}

// The unit part of a value: the remainder of a list after its first
// element, or the whole value.
std::string_view UnitPart(const CPairNode& entry) {
  return SplitDefinition(entry.Value(), entry.ValueLength()).base;
}

// basis_definitions' value under UNIT[CONTEXT], or null. A key that would
// not fit kNameMax is not looked up: no such key is ever found.
const char* FindBracketed(std::string_view unit, std::string_view context) {
  std::size_t length = unit.size() + context.size() + 2;
  if (length >= kNameMax) return nullptr;
  char key[kNameMax];
  std::memcpy(key, unit.data(), unit.size());
  key[unit.size()] = '[';
  std::memcpy(key + unit.size() + 1, context.data(), context.size());
  key[length - 1] = ']';
  const CPairNode* node = basis_definitions->Find(std::string_view(key, length));
  return node ? node->Value() : nullptr;
}

const CPairNode* FindProjectDefinition(std::string_view unit) {
  return project_definitions ? project_definitions->Find(unit) : nullptr;
}

}  // namespace

int is_equivalent_unit(const char* unit) {
  std::size_t length;
  if (!UsableName(unit, &length)) return 0;
  std::string_view name(unit, length);
  if (equiv_units_ip && equiv_units_ip->Find(name)) return 1;
  if (equiv_units_metric && equiv_units_metric->Find(name)) return 1;
  return 0;
}

const char* lookup_basis_definition(const char* unit, const char* context) {
  if (!basis_definitions) return nullptr;
  std::size_t unit_length, context_length;
  if (!UsableName(unit, &unit_length) || !UsableName(context, &context_length)) return nullptr;
  // Byte for byte: "ft" against "FT" is a real lookup.
  if (std::strcmp(unit, context) == 0) return nullptr;
  std::string_view name(unit, unit_length);
  if (const char* value = FindBracketed(name, std::string_view(context, context_length)))
    return value;
  char sub_unit[kNameMax] = {};
  if (find_sub_unit(unit, sub_unit, static_cast<int>(sizeof sub_unit)) != 1) return nullptr;
  return FindBracketed(name, std::string_view(sub_unit, std::strlen(sub_unit)));
}

bool find_definition(const char* unit, char* buffer, std::string_view* factor_text,
                     double* factor) {
  std::size_t length;
  if (!UsableName(unit, &length)) {
    // An empty name is simply not defined; an overlong one is refused.
    if (unit && !*unit) buffer[0] = '\0';
    return false;
  }
  std::string_view name(unit, length);
  const char* value = nullptr;
  std::size_t value_length = 0;
  if (const CPairNode* node = FindProjectDefinition(name)) {
    value = node->Value();
    value_length = node->ValueLength();
  } else if ((value = lookup_basis_definition(unit, buffer)) != nullptr) {
    value_length = std::strlen(value);
  }
  CopyName(name, buffer);
  if (!value) return false;
  Definition def = SplitDefinition(value, value_length);
  // A base unit that does not fit the buffer is refused: as if undefined.
  if (def.base.size() >= kNameMax) return false;
  *factor = ReadFactor(def);
  *factor_text = def.is_list ? def.factor_text : std::string_view("1");
  CopyName(def.base, buffer);
  return true;
}

int resolve_defined_unit(int direction, const char* unit, char* buffer, const double* input,
                         double* output) {
  if (!buffer || !input || !output) return 0;
  std::string_view factor_text;
  double factor = 1.0;
  double x = *input;
  if (!find_definition(unit, buffer, &factor_text, &factor)) return 0;
  *output = direction == 1 ? x / factor : x * factor;
  return 1;
}

int match_value_unit(const void* entry, void* unit) {
  if (!entry || !unit) return 0;
  const auto* node = static_cast<const CPairNode*>(entry);
  if (node->ValueLength() == 0) return 0;
  return EqualsIgnoreCase(UnitPart(*node), std::string_view(static_cast<const char*>(unit)))
             ? 1
             : 0;
}

namespace {

CPairNode* FindBasisUserUnit(const char* unit, const char* context) {
  if (!basis_definitions || !unit || !*unit || !context || !*context) return nullptr;
  return basis_definitions->firstThat(&match_value_unit, const_cast<char*>(unit));
}

// True when ENTRY's key still carries its "[context]".
bool KeepsContext(const CPairNode& entry) {
  const char* bracket = std::strchr(entry.Info(), '[');
  return bracket && bracket != entry.Info();
}

}  // namespace

CPairNode* find_basis_user_unit(const char* unit, const char* context) {
  CPairNode* entry = FindBasisUserUnit(unit, context);
  if (!entry) return nullptr;
  // The key loses its "[context]" for as long as the basis tables stay
  // loaded; the tree keeps its own copy of the shortened name.
  CqdString key(entry->Info());
  int bracket = key.Find('[');
  if (bracket > 0) entry = basis_definitions->Rename(entry, key.Left(bracket).Text());
  return entry;
}

int project_base_unit(const char* unit, char* unit_buffer, const double* input, double* output) {
  std::size_t length;
  if (!UsableName(unit, &length) || !unit_buffer || !input || !output) return 0;
  std::string_view name(unit, length);
  double x = *input;
  CopyName(name, unit_buffer);
  *output = x;
  if (is_equivalent_unit(unit)) return 1;
  const CPairNode* node = FindProjectDefinition(name);
  if (!node) return 0;
  Definition def = SplitDefinition(node->Value(), node->ValueLength());
  if (def.base.size() >= kNameMax) return 0;
  CopyName(def.base, unit_buffer);
  *output = x * ReadFactor(def);
  return 1;
}

namespace {

// find_user_unit. Renaming changes a table, which readers may not do: when
// the entry found still needs its rename and RENAME is false, nothing is
// written, *RENAME_NEEDED is set, and the caller comes back as a writer.
int UserUnits(int direction, const char* unit, std::size_t length, char* unit_buffer,
              const double* input, double* output, bool rename, bool* rename_needed) {
  *rename_needed = false;
  const CPairNode* entry = nullptr;
  if (project_definitions)
    entry = project_definitions->firstThat(&match_value_unit, const_cast<char*>(unit));
  if (!entry) {
    if (!rename) {
      const CPairNode* found = FindBasisUserUnit(unit, unit_buffer);
      if (found && KeepsContext(*found)) {
        *rename_needed = true;
        return 0;
      }
      entry = found;
    } else {
      entry = find_basis_user_unit(unit, unit_buffer);
    }
  }
  if (!entry) return 0;
  std::string_view key(entry->Info(), entry->InfoLength());
  if (key.empty()) {
    CopyName(std::string_view(unit, length), unit_buffer);
    return 0;
  }
  // A defined unit that would not fit the buffer is refused, nothing written.
  if (key.size() >= kNameMax) return 0;
  Definition def = SplitDefinition(entry->Value(), entry->ValueLength());
  double factor = ReadFactor(def);
  double x = *input;
  CopyName(key, unit_buffer);
  *output = direction != 0 ? x / factor : x * factor;
  return 1;
}

}  // namespace

int find_user_unit(int direction, const char* unit, char* unit_buffer, const double* input,
                   double* output) {
  std::size_t length;
  if (!UsableName(unit, &length) || !unit_buffer || !input || !output) return 0;
  bool rename_needed = false;
  {
    StateRead state;
    int result =
        UserUnits(direction, unit, length, unit_buffer, input, output, false, &rename_needed);
    if (!rename_needed) return result;
  }
  // The tables may have changed in between: the search runs again.
  StateWrite state;
  return UserUnits(direction, unit, length, unit_buffer, input, output, true, &rename_needed);
}

int find_sub_unit(const char* unit, char* buffer, int size) {
  if (!unit || !buffer || size <= 0 || !basis_substituted) return 0;
  const CPairNode* entry =
      basis_substituted->firstThat(&match_value_unit, const_cast<char*>(unit));
  if (!entry) return 0;
  // strcpy_s: a key that does not fit leaves the buffer empty.
  if (entry->InfoLength() + 1 > static_cast<std::size_t>(size)) {
    buffer[0] = '\0';
    return 0;
  }
  std::memcpy(buffer, entry->Info(), entry->InfoLength() + 1);
  return 1;
}

}  // namespace mensura
