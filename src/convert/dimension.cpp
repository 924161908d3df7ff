// Dimensional conversion through the properties file (lookup objects first,
// then factors and offsets), rounding a result, and a unit's dimension.
#include <cstring>

#include "convert/conversion_plan.h"
#include "convert/convert.h"
#include "mensura.h"
#include "platform/objfile.h"
#include "platform/slottree.h"
#include "platform/util.h"
#include "state/state.h"

namespace mensura {

namespace {

const char* MapValue(std::string_view key) {
  if (!base_dimen_unit_map) return nullptr;
  const CPairNode* node = base_dimen_unit_map->Find(key);
  return node ? node->Value() : nullptr;
}

// The names and dimensions of one pair, as convert_by_dimension keys them:
// the from-unit upper-cased everywhere, the to-unit upper-cased only for
// the lookup attribute and its column.
struct PairKeys {
  char from_upper[kNameMax];
  char to_upper[kNameMax];
  std::string_view from;     // FROM
  std::string_view to;       // the to-name as given
  std::string_view to_up;    // TO
  char dimension[kNameMax];  // the from-unit's dimension: the dimension object
  bool same_dimension = false;
};

// False when the pair cannot be converted by dimension: a name or the
// dimension object's name that does not fit the data model, or a unit
// without a dimension. The properties file is not touched.
bool ResolvePair(const char* from, const char* to, PairKeys* keys) {
  if (!CopyNameUpper(from, keys->from_upper) || !CopyNameUpper(to, keys->to_upper)) return false;
  keys->from = keys->from_upper;
  keys->to_up = keys->to_upper;
  keys->to = std::string_view(to, keys->to_up.size());
  const char* from_dim = MapValue(keys->from);
  const char* to_dim = MapValue(keys->to);
  if (!from_dim || !to_dim) return false;
  keys->same_dimension = EqualsIgnoreCase(from_dim, to_dim);
  // Only a pair of one dimension needs the dimension object's name.
  if (!keys->same_dimension) {
    keys->dimension[0] = '\0';
    return true;
  }
  return CopyName(from_dim, keys->dimension);
}

// Offsets (offset mode "b") and factors of the pair; true with their step
// when both factors were found.
bool ReadLinear(const PropertiesFile& file, const PropertiesFile::Object& dimension,
                const PairKeys& keys, const char* offset, LinearStep* step,
                ConversionPlan::Side* lacking = nullptr) {
  const ObjAttribute* offset_from = nullptr;
  const ObjAttribute* offset_to = nullptr;
  if (OffsetsSelected(offset)) {
    // An offset attribute name too long for the data model cannot exist: 0.
    char name[kNameMax];
    if (JoinName(name, {keys.from, "#b"})) offset_from = file.Attribute(dimension, name);
    if (JoinName(name, {keys.to, "#b"})) offset_to = file.Attribute(dimension, name);
  }
  const ObjAttribute* factor_from = file.Attribute(dimension, keys.from);
  if (!factor_from) {
    if (lacking) *lacking = ConversionPlan::Side::kFrom;
    return false;
  }
  const ObjAttribute* factor_to = file.Attribute(dimension, keys.to);
  if (!factor_to) {
    if (lacking) *lacking = ConversionPlan::Side::kTo;
    return false;
  }
  MakeLinearStep(factor_from, factor_to, offset_from, offset_to, step);
  return true;
}

}  // namespace

void MakeLinearStep(const ObjAttribute* factor_from, const ObjAttribute* factor_to,
                    const ObjAttribute* offset_from, const ObjAttribute* offset_to,
                    LinearStep* step) {
  // Each number is read from its text once.
  const double k_from = factor_from->number(), k_to = factor_to->number();
  const double o_from = offset_from ? offset_from->number() : 0.0;
  const double o_to = offset_to ? offset_to->number() : 0.0;
  Rational ff, ft, of, ot;
  bool exact = ExactNumber(factor_from->text, k_from, &ff) &&
               ExactNumber(factor_to->text, k_to, &ft) && !ff.IsZero();
  if (offset_from) exact = exact && ExactNumber(offset_from->text, o_from, &of);
  if (offset_to) exact = exact && ExactNumber(offset_to->text, o_to, &ot);
  if (!exact) {
    step->SetPlain(k_to / k_from, o_to - (o_from * k_to) / k_from, true);
    return;
  }
  Rational b;
  mpq_div(b.get(), ft.get(), ff.get());
  Rational a;
  mpq_mul(a.get(), of.get(), b.get());
  mpq_sub(a.get(), ot.get(), a.get());
  step->SetExact(b, a, true);
}
// --- The conversion ---

void apply_rounding(const char* rounding, double value, double* output) {
  if (!output) return;
  *output = RoundingSelected(rounding) ? RoundValue(value) : value;
}

const char* DimensionOf(const char* unit) { return unit ? MapValue(unit) : nullptr; }

void convert_between_units(const char* from, const char* to, const double* input,
                           double* output, const char* rounding, const char* offset) {
  ConvertBetweenUnits(from, to, input, output, rounding, offset);
}

bool ConvertBetweenUnits(const char* from, const char* to, const double* input, double* output,
                         const char* rounding, const char* offset) {
  if (from && to && EqualsIgnoreCase(from, to)) {
    if (!input || !output) return false;
    apply_rounding(rounding, *input, output);
    return true;
  }
  if (from && *from && to && input && output)
    return ConvertByDimension(from, to, rounding, offset, input, output);
  return false;
}

void convert_by_dimension(const char* from, const char* to, const char* rounding,
                          const char* offset, const double* input, double* output) {
  ConvertByDimension(from, to, rounding, offset, input, output);
}

bool ConvertByDimension(const char* from, const char* to, const char* rounding,
                        const char* offset, const double* input, double* output) {
  if (!from || !*from || !to || !input || !output) return false;
  PairKeys keys;
  if (!ResolvePair(from, to, &keys)) return false;
  PropertiesFile file;
  const double x = *input;  // INPUT and OUTPUT may be one variable
  if (!keys.same_dimension) {
    *output = x;
    return true;
  }
  const PropertiesFile::Object dimension = file.Find(keys.dimension);
  const char* from_column = nullptr;
  const char* to_column = nullptr;
  auto hit = [&](std::string_view from_entry, std::string_view to_entry) {
    if (!LookupHit(x, ElementNumber(from_entry))) return false;
    *output = ElementNumber(to_entry);  // a table value is never rounded
    return true;
  };
  if (FindLookupColumns(file, dimension, keys.from, keys.to_up, &from_column, &to_column) &&
      ForEachLookupRow(from_column, to_column, hit))
    return true;
  LinearStep step;
  if (!ReadLinear(file, dimension, keys, offset, &step)) return false;
  apply_rounding(rounding, step.Apply(x), output);
  return true;
}

void MakeConversionPlan(const char* from, const char* to, const char* offset,
                        ConversionPlan* plan) {
  plan->kind = ConversionPlan::Kind::kNothing;
  plan->table.clear();
  plan->linear = false;
  plan->step = LinearStep();
  plan->file = PropertiesFile::Serials();
  plan->file_check = ObjCheck();
  plan->lacking = ConversionPlan::Side::kNone;
  plan->file_read = true;
  if (from && to && EqualsIgnoreCase(from, to)) {
    plan->kind = ConversionPlan::Kind::kRound;
    return;
  }
  if (!from || !*from || !to) return;
  PairKeys keys;
  if (!ResolvePair(from, to, &keys)) {
    plan->lacking = (from && MapValue(from)) ? ConversionPlan::Side::kTo : ConversionPlan::Side::kFrom;
    return;
  }
  PropertiesFile file;
  plan->file = file.serials();
  plan->file_check = file.check();
  plan->file_read = file.readable();
  if (!keys.same_dimension) {
    plan->kind = ConversionPlan::Kind::kCopy;
    return;
  }
  plan->kind = ConversionPlan::Kind::kDimension;
  const PropertiesFile::Object dimension = file.Find(keys.dimension);
  const char* from_column = nullptr;
  const char* to_column = nullptr;
  if (FindLookupColumns(file, dimension, keys.from, keys.to_up, &from_column, &to_column)) {
    auto keep = [plan](std::string_view from_entry, std::string_view to_entry) {
      plan->table.push_back({ElementNumber(from_entry), ElementNumber(to_entry)});
      return false;  // every row
    };
    ForEachLookupRow(from_column, to_column, keep);
  }
  plan->linear = ReadLinear(file, dimension, keys, offset, &plan->step, &plan->lacking);
}

void copy_dimension(const char* unit, char* buffer) {
  // A dimension name too long for the data model is refused, not cut short.
  const char* dimension = slottree_get_value(base_dimen_unit_map, unit);
  if (!dimension || !*dimension) return;
  std::size_t len = std::strlen(dimension);
  if (len >= kNameMax) return;
  std::memcpy(buffer, dimension, len + 1);
}

}  // namespace mensura
