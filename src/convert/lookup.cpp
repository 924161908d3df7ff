// Text lookup through a lookup object: an entry of one unit's column to the
// entry at the same position of the other unit's column (wire sizes).
#include <cstring>

#include "convert/conversion_plan.h"
#include "mensura.h"
#include "platform/objfile.h"
#include "platform/slottree.h"
#include "state/state.h"

namespace mensura {

namespace {

constexpr const char* kInherit = "inherit";

void CopyEntry(const char* entry, char* output) {
  std::memmove(output, entry, std::strlen(entry) + 1);
}

int LookupWireSize(const char* from, const char* to, const char* entry, char* output) {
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

  PropertiesFileBracket file;
  char attribute[kNameMax];
  char object[kNameMax];
  LookupColumns* cols = nullptr;
  // A lookup attribute name too long for the data model cannot exist.
  bool read = JoinName(attribute, {from_name, "_TO_", to_name, "_LOOKUP"}) &&
              _qd_ld_10(pxprop_file_path, dimension, attribute, object, sizeof object,
                        kInherit) != 0;
  if (read) {
    cols = &ThreadLookupColumns();
    read = _qd_ld_10(pxprop_file_path, object, from_name, cols->from, kListMax, kInherit) &&
           _qd_ld_10(pxprop_file_path, object, to_name, cols->to, kListMax, kInherit);
  }
  if (!read) {
    CopyEntry(entry, output);
    return 0;
  }
  ListCursor from_list(cols->from);
  ListCursor to_list(cols->to);
  std::string_view from_element;
  std::string_view to_element;
  while (from_list.Next(&from_element) == ListCursor::kElement &&
         to_list.Next(&to_element) == ListCursor::kElement) {
    if (EqualsIgnoreCase(from_element, std::string_view(entry))) {
      std::memcpy(output, to_element.data(), to_element.size());
      output[to_element.size()] = '\0';
      return 1;
    }
  }
  return 0;
}

}  // namespace

}  // namespace mensura

extern "C" MENSURA_API int units_factor_ver2_lookup_WireSizes(const char* from, const char* to,
                                                              const char* entry,
                                                              char* output) {
  if (!entry || !output) return 0;
  try {
    return mensura::LookupWireSize(from, to, entry, output);
  } catch (...) {
    return 0;  // no memory for the lookup columns; OUTPUT unchanged
  }
}
