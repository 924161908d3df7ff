// Text lookup through a lookup object: an entry of one unit's column to the
// entry at the same position of the other unit's column (wire sizes).
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/conversion_plan.h"
#include "platform/hash.h"
#include "platform/per_thread.h"
#include "platform/slottree.h"
#include "state/guard.h"
#include "state/state.h"

namespace mensura {

namespace {

void CopyEntry(const char* entry, char* output) {
  std::memmove(output, entry, std::strlen(entry) + 1);
}

// The lookup itself, read afresh from the map and the properties file.
int LookupDirect(const char* from, const char* to, const char* entry, char* output) {
  if (!from || !*from || !to) return 0;
  // Both names are used exactly as given, never upper-cased.
  char from_name[kNameMax];
  char to_name[kNameMax];
  if (!CopyName(from, from_name) || !CopyName(to, to_name)) return 0;
  const char* from_dim = slottree_get_value(base_dimen_unit_map, from_name);
  const char* to_dim = slottree_get_value(base_dimen_unit_map, to_name);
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

// What a lookup of one pair of names does, resolved once: the answer for
// names without a common dimension or table, or the table's rows. Kept per
// pair, and used only while the map and (for the kinds that read it) the
// properties file are what the plan read, so it answers as the direct
// lookup would.
struct TextLookupPlan {
  enum class Kind {
    kNothing,  // a name the map lacks, or a dimension name too long: 0, nothing written
    kCopy,     // other dimensions or no usable table: the entry copied, 0
    kRows,     // the table's rows
  };
  struct Row {
    std::uint64_t hash;  // of the from-element, folded
    std::uint32_t from_begin, from_length, to_begin, to_length;
  };
  bool valid = false;
  std::string from;
  std::string to;
  std::uint64_t map_serial = 0;
  Kind kind = Kind::kNothing;
  bool reads_file = false;  // the answer depends on the properties file
  PropertiesFile::Serials file;
  // As for the conversion plans (docs/threads.md): the state generation the
  // plan was last found current in, and what tells whether the file is
  // still as it was read.
  std::uint64_t generation = 0;
  ObjCheck file_check;
  std::string elements;  // the rows' elements, one after the other
  std::vector<Row> rows;
};

constexpr std::size_t kTextPlanSlots = 64;

// This thread's plans (docs/threads.md): made on its first lookup, released
// when it ends or by release_lookup_plans.
thread_local TextLookupPlan* t_text_plans = nullptr;

void FreeTextPlans(void* slots) {
  delete[] static_cast<TextLookupPlan*>(slots);
  t_text_plans = nullptr;
}

ThreadExitKey& TextPlansKey() {
  static ThreadExitKey key(FreeTextPlans);
  return key;
}

TextLookupPlan* TextPlanSlots() {
  if (TextLookupPlan* slots = t_text_plans) return slots;
  t_text_plans = new TextLookupPlan[kTextPlanSlots];
  TextPlansKey().Set(t_text_plans);
  return t_text_plans;
}

std::uint64_t MapSerial() { return base_dimen_unit_map ? base_dimen_unit_map->Serial() : 0; }

// Fills PLAN for the names FROM and TO (both usable, of fitting length).
// May throw std::bad_alloc.
void MakeTextLookupPlan(const char* from, const char* to, TextLookupPlan* plan) {
  plan->valid = false;
  plan->from = from;
  plan->to = to;
  plan->map_serial = MapSerial();
  plan->kind = TextLookupPlan::Kind::kNothing;
  plan->reads_file = false;
  plan->file = PropertiesFile::Serials();
  plan->file_check = ObjCheck();
  plan->elements.clear();
  plan->rows.clear();
  const char* from_dim = slottree_get_value(base_dimen_unit_map, from);
  const char* to_dim = slottree_get_value(base_dimen_unit_map, to);
  char dimension[kNameMax];
  if (!from_dim || !to_dim) {
    plan->valid = true;
    return;
  }
  if (!EqualsIgnoreCase(from_dim, to_dim)) {
    plan->kind = TextLookupPlan::Kind::kCopy;
    plan->valid = true;
    return;
  }
  if (!CopyName(from_dim, dimension)) {
    plan->valid = true;
    return;
  }
  PropertiesFile file;
  plan->reads_file = true;
  plan->file = file.serials();
  plan->file_check = file.check();
  const char* from_column = nullptr;
  const char* to_column = nullptr;
  if (!FindLookupColumns(file, file.Find(dimension), from, to, &from_column, &to_column)) {
    plan->kind = TextLookupPlan::Kind::kCopy;
    plan->valid = true;
    return;
  }
  ForEachLookupRow(from_column, to_column,
                   [&](std::string_view from_element, std::string_view to_element) {
                     TextLookupPlan::Row row;
                     row.hash = FoldedHash(from_element);
                     row.from_begin = static_cast<std::uint32_t>(plan->elements.size());
                     row.from_length = static_cast<std::uint32_t>(from_element.size());
                     plan->elements.append(from_element);
                     row.to_begin = static_cast<std::uint32_t>(plan->elements.size());
                     row.to_length = static_cast<std::uint32_t>(to_element.size());
                     plan->elements.append(to_element);
                     plan->rows.push_back(row);
                     return false;
                   });
  plan->kind = TextLookupPlan::Kind::kRows;
  plan->valid = true;
}

// The plan for the pair, current for the map and the properties file as
// they are now. May throw std::bad_alloc.
// This thread's plan for the pair when it is certainly current, without
// any lock (as KeptPlan for conversions); null otherwise.
const TextLookupPlan* KeptTextLookup(std::string_view from, std::string_view to) {
  const TextLookupPlan* slots = t_text_plans;
  if (!slots) return nullptr;
  const TextLookupPlan& p = slots[PairHash(from, to) & (kTextPlanSlots - 1)];
  if (!p.valid || p.from != from || p.to != to || p.generation != state_generation())
    return nullptr;
  if (!p.reads_file) return &p;
  return p.file_check.Current() ? &p : nullptr;
}

// Called under StateRead.
const TextLookupPlan& PrepareTextLookup(const char* from, std::size_t from_length,
                                        const char* to, std::size_t to_length) {
  const std::string_view from_view(from, from_length);
  const std::string_view to_view(to, to_length);
  const std::uint64_t generation = state_generation();  // steady under StateRead
  TextLookupPlan& p = TextPlanSlots()[PairHash(from_view, to_view) & (kTextPlanSlots - 1)];
  if (p.valid && p.from == from_view && p.to == to_view && p.map_serial == MapSerial()) {
    if (!p.reads_file) {
      p.generation = generation;
      return p;
    }
    PropertiesFile file;
    if (file.serials() == p.file) {
      p.generation = generation;
      p.file_check = file.check();
      return p;
    }
  }
  MakeTextLookupPlan(from, to, &p);
  p.generation = generation;
  return p;
}

}  // namespace

void release_lookup_plans() {
  // Other threads' plans go when those threads end.
  delete[] t_text_plans;
  t_text_plans = nullptr;
  TextPlansKey().Set(nullptr);
}

int lookup_entry(const char* from, const char* to, const char* entry, char* output) {
  if (!from || !*from || !to) return 0;
  const std::size_t from_length = ::strnlen(from, kNameMax);
  const std::size_t to_length = ::strnlen(to, kNameMax);
  // Names that do not fit the data model are never looked up.
  if (from_length >= kNameMax || to_length >= kNameMax) return 0;
  const TextLookupPlan* plan = KeptTextLookup({from, from_length}, {to, to_length});
  std::optional<StateRead> state;
  if (!plan) {
    state.emplace();
    try {
      plan = &PrepareTextLookup(from, from_length, to, to_length);
    } catch (...) {
      // No memory for a plan: the same answer read afresh.
      return LookupDirect(from, to, entry, output);
    }
  }
  switch (plan->kind) {
    case TextLookupPlan::Kind::kNothing:
      return 0;
    case TextLookupPlan::Kind::kCopy:
      CopyEntry(entry, output);
      return 0;
    case TextLookupPlan::Kind::kRows:
      break;
  }
  const std::string_view wanted(entry);
  const std::uint64_t hash = FoldedHash(wanted);
  const char* elements = plan->elements.data();
  for (const TextLookupPlan::Row& row : plan->rows) {
    if (row.hash != hash || row.from_length != wanted.size() ||
        !EqualsIgnoreCase(std::string_view(elements + row.from_begin, row.from_length), wanted))
      continue;
    std::memcpy(output, elements + row.to_begin, row.to_length);
    output[row.to_length] = '\0';
    return 1;
  }
  return 0;
}

}  // namespace mensura
