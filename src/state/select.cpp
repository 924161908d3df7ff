// The unit for a side a caller leaves unnamed: the project's selection for
// the unit's dimension, else the unit itself when it belongs to the
// project's unit system, else its equivalent in the other system.
#include "state/select.h"

#include <cstring>
#include <string_view>

#include "platform/limits.h"
#include "platform/slottree.h"
#include "state/state.h"

namespace mensura {

namespace {

// A dimension name longer than this is not looked up (it could not have
// been held in the selection step's buffer).
constexpr std::size_t kDimensionMax = kValueMax;

// The table's non-empty value for KEY, or null. An empty value names no
// unit, so it does not count as a choice.
const char* NonEmptyValue(const CBSTree* tree, std::string_view key) {
  if (!tree) return nullptr;
  const CPairNode* node = tree->Find(key);
  return node && node->ValueLength() > 0 ? node->Value() : nullptr;
}

std::string_view SelectUnit(std::string_view unit) {
  if (units_and_dimensions) {
    const CPairNode* dimension = units_and_dimensions->Find(unit);
    if (dimension && dimension->ValueLength() < kDimensionMax) {
      const char* selected = NonEmptyValue(
          project_selections, std::string_view(dimension->Value(), dimension->ValueLength()));
      if (selected) return selected;
    }
  }
  const CBSTree* own = project_is_metric == 1 ? equiv_units_metric : equiv_units_ip;
  const CBSTree* other = project_is_metric == 1 ? equiv_units_ip : equiv_units_metric;
  if (own && own->Find(unit)) return unit;
  if (const char* equivalent = NonEmptyValue(other, unit)) return equivalent;
  return unit;
}

}  // namespace

int select_unit(std::string_view unit, char* buffer, std::size_t size) {
  std::string_view chosen = SelectUnit(unit);
  if (chosen.size() + 1 > size) return 0;
  // BUFFER may be UNIT itself.
  std::memmove(buffer, chosen.data(), chosen.size());
  buffer[chosen.size()] = '\0';
  return 1;
}

}  // namespace mensura
