// Text lookup through a lookup object: an entry of one unit's column to the
// entry at the same position of the other unit's column (wire sizes).
#include <cstring>

#include "convert/conversion_plan.h"
#include "platform/slottree.h"
#include "state/state.h"

namespace mensura {

namespace {

void CopyEntry(const char* entry, char* output) {
  std::memmove(output, entry, std::strlen(entry) + 1);
}

}  // namespace

int lookup_entry(const char* from, const char* to, const char* entry, char* output) {
  if (!from || !*from || !to) return 0;
  // Both names are used exactly as given, never upper-cased.
  char from_name[kNameMax];
  char to_name[kNameMax];
  if (!CopyName(from, from_name) || !CopyName(to, to_name)) return 0;
  void* scratch = nullptr;
  const char* from_dim = slottree_get_value(base_dimen_unit_map, from_name, &scratch);
  const char* to_dim = slottree_get_value(base_dimen_unit_map, to_name, &scratch);
  if (!from_dim || !to_dim) return 0;
  if (!EqualsIgnoreCase(from_dim, to_dim)) {
    CopyEntry(entry, output);
    return 0;
  }
  char dimension[kNameMax];
  if (!CopyName(from_dim, dimension)) return 0;

  PropertiesFile file;
  const char* from_column = nullptr;
  const char* to_column = nullptr;
  if (!FindLookupColumns(file, file.Find(dimension), from_name, to_name, &from_column,
                         &to_column)) {
    CopyEntry(entry, output);
    return 0;
  }
  const std::string_view wanted(entry);
  return ForEachLookupRow(from_column, to_column,
                          [&](std::string_view from_element, std::string_view to_element) {
                            if (!EqualsIgnoreCase(from_element, wanted)) return false;
                            std::memcpy(output, to_element.data(), to_element.size());
                            output[to_element.size()] = '\0';
                            return true;
                          })
             ? 1
             : 0;
}

}  // namespace mensura
