// Unit expressions, aliases and prefixes, resolved against a catalog of the
// properties file: each dimension's make and the SI size of its common
// measure ("Dimension Makes"), each unit's factor, the aliases, prefixes
// and prefixable units. The catalog is built once per content of the
// properties file and of the unit map and project definitions.
#include "convert/expression.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "convert/conversion_plan.h"
#include "convert/exact.h"
#include "mensura.h"
#include "platform/per_thread.h"
#include "platform/slottree.h"
#include "platform/util.h"
#include "state/guard.h"
#include "state/state.h"

namespace mensura {

const char* const kBaseQuantities[kBaseQuantityCount] = {
    "length", "mass", "time", "temperature", "amount", "current", "luminosity", "angle"};

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The elements of a list text (line feeds between them).
std::vector<std::string_view> Elements(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    out.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

}  // namespace

std::string Make::Text() const {
  std::string out;
  for (std::size_t i = 0; i < kBaseQuantityCount; ++i) {
    if (power[i] == 0) continue;
    if (!out.empty()) out += ' ';
    out += kBaseQuantities[i];
    if (power[i] != 1) out += "^" + std::to_string(power[i]);
  }
  return out.empty() ? "1" : out;
}

bool ParseMake(std::string_view text, Make* make) {
  *make = Make();
  bool any = false;
  while (true) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) break;
    std::size_t end = text.find(' ');
    std::string_view part = text.substr(0, end);
    text.remove_prefix(part.size());
    any = true;
    if (part == "1") continue;
    std::string_view quantity = part.substr(0, part.find('^'));
    int power = 1;
    if (quantity.size() < part.size()) {
      std::string_view p = part.substr(quantity.size() + 1);
      bool negative = !p.empty() && p.front() == '-';
      if (negative) p.remove_prefix(1);
      if (p.empty() || p.size() > 3) return false;
      power = 0;
      for (char c : p) {
        if (!IsDigit(c)) return false;
        power = power * 10 + (c - '0');
      }
      if (negative) power = -power;
    }
    std::size_t i = 0;
    while (i < kBaseQuantityCount && quantity != kBaseQuantities[i]) ++i;
    if (i == kBaseQuantityCount) return false;
    make->power[i] += power;
  }
  return any;
}

namespace {

// --- The catalog ---

struct CatalogUnit {
  std::string name;  // as the unit map writes it
  std::string dimension;
  bool has_factor = false;
  bool has_make = false;  // its dimension has a make
  Make make;
  mpq_class size;  // one unit in SI units (has_factor and has_make)
  double factor = 0.0;
  double offset = 0.0;
  std::string factor_text;
};

struct Alias {
  std::string target;     // upper-cased data name
  std::string condition;  // a dimension the other side must have, or ""
};

struct Prefix {
  std::string text;  // upper-cased
  std::vector<int> powers;  // more than one: ambiguous once case is ignored
};

struct Catalog {
  // What it was built from.
  std::uint64_t map_serial = 0;
  std::uint64_t project_serial = 0;
  PropertiesFile::Serials file;
  std::string path;

  std::vector<DimensionInfo> dimensions;
  std::vector<bool> dimension_has_make;
  std::vector<mpq_class> dimension_sizes;
  std::unordered_map<std::string, std::size_t> dimension_index;  // upper name
  std::vector<std::string> order;                                // upper unit names, map order
  std::unordered_map<std::string, CatalogUnit> units;            // upper name
  std::unordered_map<std::string, Alias> aliases;                // upper alias
  std::vector<Prefix> prefixes;                                  // longest first
  std::unordered_set<std::string> prefixable;                    // upper names
  std::unordered_map<std::string, std::string> definitions;      // upper name
  // Lookup pairs per upper from-unit: the upper to-units a table reaches.
  std::unordered_map<std::string, std::vector<std::string>> tables;
};

// Calls VISIT(attribute) for each attribute of object NAME.
template <typename Visit>
void ForEachAttribute(const PropertiesFile& file, std::string_view name, Visit visit) {
  const ObjView view = objfile_view(pxprop_file_path);
  std::unordered_set<std::string> seen;
  for (const ObjDocument* doc : {view.overlay, view.base}) {
    if (!doc) continue;
    std::size_t o = doc->FindObject(name);
    if (o == ObjDocument::kNone) continue;
    for (const ObjAttribute& a : doc->object(o).attributes) {
      if (!seen.insert(Upper(a.name)).second) continue;
      visit(a);
    }
  }
  (void)file;
}

// Over 60 lines: one short pass per catalog object (makes, lookups,
// aliases, prefixes, prefixable units, definitions), in the order later
// passes read the earlier ones' results.
void BuildCatalog(const PropertiesFile& file, Catalog* c) {
  // Dimensions with a make, in the data's order.
  ForEachAttribute(file, "Dimension Makes", [&](const ObjAttribute& a) {
    std::vector<std::string_view> parts = Elements(a.text);
    DimensionInfo d;
    d.name = a.name;
    mpq_class size;
    bool ok = parts.size() == 2 && ParseMake(parts[0], &d.make) &&
              ParseExactDecimal(parts[1], &size) && size > 0;
    if (!ok) return;  // `mensura check` names such entries
    d.size = std::string(parts[1]);
    c->dimension_index.emplace(Upper(d.name), c->dimensions.size());
    c->dimensions.push_back(d);
    c->dimension_has_make.push_back(true);
    c->dimension_sizes.push_back(size);
  });
  const CBSTree* map = base_dimen_unit_map;
  for (std::size_t i = 0; map && i < map->Count(); ++i) {
    const CPairNode& node = map->At(i);
    std::string upper = Upper(node.Info());
    if (c->units.count(upper)) continue;  // a keyed lookup finds the first
    CatalogUnit u;
    u.name = node.Info();
    u.dimension = node.Value() ? node.Value() : "";
    std::string dim_upper = Upper(u.dimension);
    auto d = c->dimension_index.find(dim_upper);
    if (d == c->dimension_index.end()) {
      DimensionInfo info;
      info.name = u.dimension;
      d = c->dimension_index.emplace(dim_upper, c->dimensions.size()).first;
      c->dimensions.push_back(info);
      c->dimension_has_make.push_back(false);
      c->dimension_sizes.emplace_back(0);
    }
    const PropertiesFile::Object object = file.Find(u.dimension);
    if (const ObjAttribute* f = file.Attribute(object, u.name)) {
      u.has_factor = true;
      u.factor = f->number();
      u.factor_text = f->text;
      mpq_class factor;
      if (!ParseExactDecimal(f->text, &factor)) factor = ExactDouble(u.factor);
      if (c->dimension_has_make[d->second] && factor > 0) {
        u.has_make = true;
        u.make = c->dimensions[d->second].make;
        u.size = c->dimension_sizes[d->second] / factor;
      }
    }
    if (const ObjAttribute* o = file.Attribute(object, u.name + "#b")) u.offset = o->number();
    c->order.push_back(upper);
    c->units.emplace(upper, std::move(u));
  }
  // Lookup tables: attributes FROM_TO_TO_LOOKUP of each dimension object.
  for (const DimensionInfo& d : c->dimensions) {
    ForEachAttribute(file, d.name, [&](const ObjAttribute& a) {
      std::string name = Upper(a.name);
      if (name.size() < 7 || name.compare(name.size() - 7, 7, "_LOOKUP") != 0) return;
      std::string core = name.substr(0, name.size() - 7);
      std::size_t at = core.find("_TO_");
      if (at == std::string::npos || at == 0 || at + 4 >= core.size()) return;
      c->tables[core.substr(0, at)].push_back(core.substr(at + 4));
    });
  }
  ForEachAttribute(file, "Unit Aliases", [&](const ObjAttribute& a) {
    std::vector<std::string_view> parts = Elements(a.text);
    if (parts.empty() || parts.size() > 2) return;
    Alias alias{Upper(parts[0]), parts.size() == 2 ? Upper(parts[1]) : std::string()};
    std::string key = Upper(a.name);
    // A name the data defines always means what the data says.
    if (c->units.count(key) || !c->units.count(alias.target)) return;
    c->aliases.emplace(std::move(key), std::move(alias));
  });
  ForEachAttribute(file, "Unit Prefixes", [&](const ObjAttribute& a) {
    Prefix p{Upper(a.name), {}};
    for (std::string_view e : Elements(a.text)) {
      mpq_class power;
      if (!ParseExactDecimal(e, &power) || power.get_den() != 1 || abs(power) > 30) return;
      p.powers.push_back(static_cast<int>(power.get_num().get_si()));
    }
    if (p.text.empty() || p.powers.empty()) return;
    c->prefixes.push_back(std::move(p));
  });
  std::stable_sort(c->prefixes.begin(), c->prefixes.end(),
                   [](const Prefix& a, const Prefix& b) { return a.text.size() > b.text.size(); });
  ForEachAttribute(file, "Prefixable Units", [&](const ObjAttribute& a) {
    c->prefixable.insert(Upper(a.name));
  });
  ForEachAttribute(file, "Unit Definitions", [&](const ObjAttribute& a) {
    c->definitions.emplace(Upper(a.name), a.text);
  });
}

// The kept catalog, made when first needed and released by
// units_terminate (a plain pointer: nothing runs at exit or unload).
std::mutex catalog_mutex;
std::shared_ptr<const Catalog>* g_catalog = nullptr;

std::uint64_t TreeSerial(const CBSTree* tree) { return tree ? tree->Serial() : 0; }

// True while C describes the data as it is now.
bool CatalogIsCurrent(const Catalog& c, const PropertiesFile& file) {
  return c.map_serial == TreeSerial(base_dimen_unit_map) &&
         c.project_serial == TreeSerial(project_definitions) && c.file == file.serials() &&
         c.path == pxprop_file_path;
}

// The catalog for the data as it is now. FILE is the properties file, open.
std::shared_ptr<const Catalog> CurrentCatalog(const PropertiesFile& file) {
  std::lock_guard<std::mutex> lock(catalog_mutex);
  if (!g_catalog) g_catalog = new std::shared_ptr<const Catalog>();
  std::shared_ptr<const Catalog>& slot = *g_catalog;
  if (slot && CatalogIsCurrent(*slot, file)) return slot;
  auto c = std::make_shared<Catalog>();
  c->map_serial = TreeSerial(base_dimen_unit_map);
  c->project_serial = TreeSerial(project_definitions);
  c->file = file.serials();
  c->path = pxprop_file_path;
  BuildCatalog(file, c.get());
  slot = c;
  return slot;
}

// --- Resolution ---

// One resolved piece of a unit text.
struct Value {
  Make make;
  mpq_class size = 1;
  bool has_size = true;
};

mpq_class Power(const mpq_class& base, int power) {
  mpq_class out = 1;
  for (int i = 0; i < (power < 0 ? -power : power); ++i) out *= base;
  if (power < 0) out = 1 / out;
  return out;
}

// Powers of powers grow fast: a make beyond this power, or a size beyond
// this many bits, is no unit anyone writes, and is refused before the
// arithmetic gets dear.
constexpr int kMakePowerMax = 60;
constexpr std::size_t kSizeBitsMax = 4096;

// False when BY to the POWER would pass those limits.
bool Fits(const Value& v, const Value& by, int power) {
  const long p = power < 0 ? -power : power;
  for (std::size_t i = 0; i < kBaseQuantityCount; ++i) {
    long e = static_cast<long>(v.make.power[i]) + static_cast<long>(by.make.power[i]) * power;
    if (e > kMakePowerMax || e < -kMakePowerMax) return false;
  }
  std::size_t bits = mpz_sizeinbase(by.size.get_num_mpz_t(), 2) +
                     mpz_sizeinbase(by.size.get_den_mpz_t(), 2);
  std::size_t have = mpz_sizeinbase(v.size.get_num_mpz_t(), 2) +
                     mpz_sizeinbase(v.size.get_den_mpz_t(), 2);
  return have + bits * static_cast<std::size_t>(p) <= kSizeBitsMax;
}

void Multiply(Value* v, const Value& by, int power) {
  for (std::size_t i = 0; i < kBaseQuantityCount; ++i) v->make.power[i] += by.make.power[i] * power;
  if (power == 1) {
    v->size *= by.size;
  } else if (power == -1) {
    v->size /= by.size;
  } else {
    v->size *= Power(by.size, power);
  }
}

class Resolver {
 public:
  Resolver(const Catalog& catalog, std::string_view condition)
      : c_(catalog), condition_(condition) {}

  // A data unit as a value; false with a reason when it cannot stand in an
  // expression.
  bool UnitValue(const CatalogUnit& u, Value* v, std::string* why) const {
    if (!u.has_factor) {
      *why = "'" + u.name + "' converts only by table, not inside an expression";
      return false;
    }
    if (!u.has_make) {
      *why = "the data gives no make for the dimension " + u.dimension + " of '" + u.name + "'";
      return false;
    }
    v->make = u.make;
    v->size = u.size;
    return true;
  }

  // The data unit an upper-cased name or alias stands for, or null. IN_COMPOUND
  // lets the aliases that stand only against a dimension (C, F) apply.
  const CatalogUnit* Named(const std::string& upper, bool in_compound, bool* conditional) const {
    if (conditional) *conditional = false;
    auto u = c_.units.find(upper);
    if (u != c_.units.end()) return &u->second;
    auto a = c_.aliases.find(upper);
    if (a == c_.aliases.end()) return nullptr;
    if (!a->second.condition.empty() && !in_compound && a->second.condition != condition_) {
      if (conditional) *conditional = true;
      return nullptr;
    }
    auto t = c_.units.find(a->second.target);
    return t == c_.units.end() ? nullptr : &t->second;
  }

  // A name inside an expression (or a whole text that is no name): a data
  // name, alias, project unit or prefixed unit. False with a reason.
  bool Atom(std::string_view text, bool in_compound, Value* v, std::string* why) const {
    const std::string upper = Upper(text);
    bool conditional = false;
    if (const CatalogUnit* u = Named(upper, in_compound, &conditional)) return UnitValue(*u, v, why);
    if (ProjectUnit(upper, v, why)) return true;
    if (!why->empty()) return false;
    int found = 0;
    Value reading;
    for (const Prefix& p : c_.prefixes) {
      if (upper.size() <= p.text.size() || upper.compare(0, p.text.size(), p.text) != 0) continue;
      const CatalogUnit* base = Named(upper.substr(p.text.size()), false, nullptr);
      if (!base || !c_.prefixable.count(Upper(base->name))) continue;
      if (p.powers.size() > 1) {
        *why = "'" + std::string(text) + "' is ambiguous: with letter case ignored " + p.text +
               " is more than one prefix; spell the prefix out (MILLI, MEGA, ...)";
        return false;
      }
      Value one;
      if (!UnitValue(*base, &one, why)) return false;
      one.size *= Power(mpq_class(10), p.powers[0]);
      if (found > 0 && (one.size != reading.size || !(one.make == reading.make))) {
        *why = "'" + std::string(text) + "' is ambiguous: it reads with more than one prefix";
        return false;
      }
      reading = one;
      ++found;
    }
    if (found > 0) {
      *v = reading;
      return true;
    }
    if (conditional) {
      *why = "'" + std::string(text) + "' stands for " + c_.aliases.at(upper).target +
             " only against a " + c_.aliases.at(upper).condition;
      return false;
    }
    *why = "unknown unit '" + std::string(text) + "'";
    return false;
  }

  // A unit of the project's definitions ("factor\nbase unit"): true with
  // its value; false with a reason when its base unit cannot be used, or
  // false without one when it is no project unit.
  bool ProjectUnit(const std::string& upper, Value* v, std::string* why) const {
    if (!project_definitions) return false;
    const CPairNode* node = project_definitions->Find(upper);
    if (!node || !node->Value()) return false;
    std::string_view value = node->Value();
    std::string_view factor_text = "1";
    std::string_view base = value;
    std::size_t lf = value.find('\n');
    if (lf != std::string_view::npos) {
      factor_text = value.substr(0, lf);
      base = value.substr(lf + 1);
    }
    mpq_class factor;
    if (!ParseExactDecimal(factor_text, &factor)) {
      std::string t(factor_text);
      factor = ExactDouble(c_strtod(t.c_str(), nullptr));
    }
    auto u = c_.units.find(Upper(base));
    if (u == c_.units.end() || factor <= 0) {
      *why = "project unit '" + upper + "' rests on '" + std::string(base) +
             "', which cannot stand in an expression";
      return false;
    }
    if (!UnitValue(u->second, v, why)) return false;
    v->size /= factor;
    return true;
  }

  const Catalog& catalog() const { return c_; }

 private:
  const Catalog& c_;
  std::string condition_;  // the dimension of the other side, upper-cased
};

// The expression grammar (docs/unit-expressions.md):
//   expression := product ( '/' product )*
//   product    := factor ( ( '*' | '.' | '-' | middle dot | blank ) factor )*
//   factor     := primary [ power ]
//   power      := ( '^' | '**' ) [sign] digits | superscripts | '-' digits | trailing digits
//   primary    := '(' expression ')' | '1' | name
class ExpressionParser {
 public:
  ExpressionParser(const Resolver& resolver, std::string_view text) : r_(resolver), t_(text) {}

  bool Parse(Value* out, ExpressionError* error) {
    if (!Expression(out, 0)) {
      *error = error_;
      return false;
    }
    SkipBlanks();
    if (p_ < t_.size()) {
      Fail(t_[p_] == ')' ? "')' without its '('" : "expected '*', '/' or the end");
      *error = error_;
      return false;
    }
    return true;
  }

 private:
  bool Fail(std::string reason, std::size_t at = std::string::npos) {
    if (error_.reason.empty()) {
      error_.position = at == std::string::npos ? p_ : at;
      error_.reason = std::move(reason);
    }
    return false;
  }

  void SkipBlanks() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t')) ++p_;
  }
  bool At(std::string_view s) const { return t_.compare(p_, s.size(), s) == 0; }

  // Length of a product sign at P (0 when none): '*' (not '**'), '.', the
  // middle dot, the dot operator and the multiplication sign.
  std::size_t ProductSign(std::size_t p) const {
    std::string_view rest = t_.substr(p);
    if (rest.empty()) return 0;
    if (rest[0] == '*') return rest.size() > 1 && rest[1] == '*' ? 0 : 1;
    if (rest[0] == '.') return 1;
    for (std::string_view s : {"\xC2\xB7", "\xC3\x97", "\xE2\x8B\x85"})
      if (rest.substr(0, s.size()) == s) return s.size();
    return 0;
  }

  // A superscript digit or minus at P: its value (0-9, or -1 for the minus)
  // and length; false when none.
  bool Superscript(std::size_t p, int* digit, std::size_t* length) const {
    std::string_view rest = t_.substr(p);
    if (rest.size() >= 2 && static_cast<unsigned char>(rest[0]) == 0xC2) {
      unsigned char b = static_cast<unsigned char>(rest[1]);
      if (b == 0xB2 || b == 0xB3 || b == 0xB9) {
        *digit = b == 0xB2 ? 2 : b == 0xB3 ? 3 : 1;
        *length = 2;
        return true;
      }
    }
    if (rest.size() >= 3 && static_cast<unsigned char>(rest[0]) == 0xE2 &&
        static_cast<unsigned char>(rest[1]) == 0x81) {
      unsigned char b = static_cast<unsigned char>(rest[2]);
      if (b == 0xB0 || (b >= 0xB4 && b <= 0xB9)) {
        *digit = b - 0xB0;
        *length = 3;
        return true;
      }
      if (b == 0xBB) {
        *digit = -1;
        *length = 3;
        return true;
      }
    }
    return false;
  }

  // True where a name cannot go on: the end, a blank, an operator, a
  // parenthesis, a superscript or a product sign.
  bool NameEnds(std::size_t p) const {
    if (p >= t_.size()) return true;
    char ch = t_[p];
    if (std::strchr(" \t*/^()-", ch)) return true;
    int digit;
    std::size_t length;
    return ProductSign(p) > 0 || Superscript(p, &digit, &length);
  }

  bool Expression(Value* out, int depth) {
    if (depth > kNestingMax) return Fail("parentheses nested too deep");
    if (!Product(out, depth)) return false;
    while (true) {
      SkipBlanks();
      if (p_ >= t_.size() || t_[p_] != '/') return true;
      ++p_;
      Value divisor;
      if (!Product(&divisor, depth)) return false;
      if (!Fits(*out, divisor, -1)) return Fail("power too large");
      Multiply(out, divisor, -1);
    }
  }

  bool Product(Value* out, int depth) {
    if (!Factor(out, depth)) return false;
    while (true) {
      std::size_t before = p_;
      SkipBlanks();
      bool blank = p_ > before;
      std::size_t sign = ProductSign(p_);
      if (sign == 0 && p_ < t_.size() && t_[p_] == '-') sign = 1;
      if (sign > 0) {
        p_ += sign;
        SkipBlanks();
      } else if (!blank || p_ >= t_.size() || std::strchr("/)*^", t_[p_])) {
        p_ = before;  // no product: leave the blanks for the caller
        return true;
      }
      Value next;
      if (!Factor(&next, depth)) return false;
      if (!Fits(*out, next, 1)) return Fail("power too large");
      Multiply(out, next, 1);
    }
  }

  // A whole number of at most two digits, for a power.
  bool Digits(int* value) {
    std::size_t start = p_;
    int v = 0;
    // Past two digits only the count matters: no overflow on a long run.
    while (p_ < t_.size() && IsDigit(t_[p_])) {
      if (p_ - start < 2) v = v * 10 + (t_[p_] - '0');
      ++p_;
    }
    if (p_ == start) return Fail("a power needs a whole number");
    if (p_ - start > 2 || v > kPowerMax) return Fail("power too large", start);
    *value = v;
    return true;
  }

  bool Factor(Value* out, int depth) {
    SkipBlanks();
    std::size_t start = p_;
    if (!Primary(out, depth)) return false;
    int power = 1;
    bool has_power = false;
    int digit;
    std::size_t length;
    if (At("**") || At("^")) {
      p_ += At("**") ? 2 : 1;
      bool negative = false;
      if (p_ < t_.size() && (t_[p_] == '-' || t_[p_] == '+')) negative = t_[p_++] == '-';
      if (!Digits(&power)) return false;
      if (negative) power = -power;
      has_power = true;
    } else if (Superscript(p_, &digit, &length)) {
      bool negative = false;
      if (digit < 0) {
        negative = true;
        std::size_t minus = p_;
        p_ += length;
        if (!Superscript(p_, &digit, &length) || digit < 0)
          return Fail("a superscript minus needs a superscript digit", minus);
      }
      power = 0;
      while (Superscript(p_, &digit, &length) && digit >= 0) {
        power = power * 10 + digit;
        p_ += length;
        if (power > kPowerMax) return Fail("power too large", start);
      }
      if (negative) power = -power;
      has_power = true;
    } else if (p_ + 1 < t_.size() && t_[p_] == '-' && IsDigit(t_[p_ + 1])) {
      // "S-1": a negative power when only digits follow the minus.
      std::size_t q = p_ + 1;
      while (q < t_.size() && IsDigit(t_[q])) ++q;
      if (NameEnds(q)) {
        ++p_;
        if (!Digits(&power)) return false;
        power = -power;
        has_power = true;
      }
    }
    if (has_power) {
      Value base = *out;
      *out = Value();
      if (!Fits(*out, base, power)) return Fail("power too large", start);
      Multiply(out, base, power);
    }
    return true;
  }

  bool Primary(Value* out, int depth) {
    SkipBlanks();
    if (p_ >= t_.size()) return Fail("expected a unit");
    char ch = t_[p_];
    if (ch == '(') {
      std::size_t open = p_++;
      if (!Expression(out, depth + 1)) return false;
      SkipBlanks();
      if (p_ >= t_.size() || t_[p_] != ')') return Fail("'(' without its ')'", open);
      ++p_;
      return true;
    }
    if (IsDigit(ch)) {
      std::size_t start = p_;
      while (p_ < t_.size() && (IsDigit(t_[p_]) || t_[p_] == '.')) ++p_;
      if (t_.substr(start, p_ - start) != "1" || !NameEnds(p_))
        return Fail("a number cannot be part of a unit (only 1, as in 1/S)", start);
      *out = Value();
      return true;
    }
    if (NameEnds(p_)) return Fail("expected a unit");
    std::size_t start = p_;
    while (!NameEnds(p_)) ++p_;
    std::string_view name = t_.substr(start, p_ - start);
    // A name that is the whole text is no part of a compound: the aliases
    // that stand only against a temperature keep that condition.
    const bool in_compound = !(start == 0 && p_ == t_.size());
    std::string why;
    if (r_.Atom(name, in_compound, out, &why)) return true;
    // "M2", "S2": a name whose trailing digits are a power.
    std::size_t digits = name.size();
    while (digits > 0 && IsDigit(name[digits - 1])) --digits;
    if (digits > 0 && digits < name.size() && name.size() - digits <= 2) {
      Value base;
      std::string base_why;
      if (r_.Atom(name.substr(0, digits), in_compound, &base, &base_why)) {
        int power = 0;
        for (char c : name.substr(digits)) power = power * 10 + (c - '0');
        if (power > kPowerMax) return Fail("power too large", start);
        *out = Value();
        if (!Fits(*out, base, power)) return Fail("power too large", start);
        Multiply(out, base, power);
        return true;
      }
    }
    return Fail(why, start);
  }

  const Resolver& r_;
  std::string_view t_;
  std::size_t p_ = 0;
  ExpressionError error_;
};

// The first dimension of the catalog with MAKE, or "".
std::string DimensionOfMake(const Catalog& c, const Make& make) {
  for (std::size_t i = 0; i < c.dimensions.size(); ++i)
    if (c.dimension_has_make[i] && c.dimensions[i].make == make) return c.dimensions[i].name;
  return {};
}

bool Resolve(const Catalog& c, std::string_view text, const UnitMeaning* other,
             UnitMeaning* meaning, ExpressionError* error) {
  *meaning = UnitMeaning();
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  if (begin == end) {
    *error = {0, "no unit given"};
    return false;
  }
  if (text.size() > kExpressionMax) {
    *error = {kExpressionMax, "a unit text has at most " + std::to_string(kExpressionMax) +
                                  " characters"};
    return false;
  }
  std::string_view body = text.substr(begin, end - begin);
  Resolver r(c, other ? Upper(other->dimension) : std::string());
  // The whole text first: a name, an alias, then the other readings.
  const std::string upper = Upper(body);
  if (const CatalogUnit* u = r.Named(upper, false, nullptr)) {
    meaning->named = true;
    meaning->name = u->name;
    meaning->dimension = u->dimension;
    meaning->make = u->make;
    meaning->has_size = u->has_factor && u->has_make;
    if (meaning->has_size) meaning->size = u->size;
    return true;
  }
  Value v;
  std::string why;
  // A text with an operator in it is no single name: straight to the parser.
  const bool single = body.find_first_of("*/^()- \t.") == std::string_view::npos;
  bool read = single ? r.Atom(body, false, &v, &why) : r.ProjectUnit(upper, &v, &why);
  if (!read && !why.empty() && !single) {
    // A project unit whose base cannot stand in an expression.
    *error = {0, why};
    return false;
  }
  if (!read) {
    ExpressionParser parser(r, body);
    ExpressionError e;
    if (!parser.Parse(&v, &e)) {
      e.position += begin;
      *error = e;
      return false;
    }
  }
  meaning->name = std::string(body);
  meaning->make = v.make;
  meaning->has_size = true;
  meaning->size = v.size;
  meaning->dimension = DimensionOfMake(c, v.make);
  return true;
}

// The condition of a whole text that is a conditional alias ("C"), or "".
std::string ConditionOf(const Catalog& c, std::string_view text) {
  auto a = c.aliases.find(Upper(text));
  return a == c.aliases.end() ? std::string() : a->second.condition;
}

}  // namespace

bool ResolveUnitText(std::string_view text, const UnitMeaning* other, UnitMeaning* meaning,
                     ExpressionError* error) {
  PropertiesFile file;
  std::shared_ptr<const Catalog> c = CurrentCatalog(file);
  return Resolve(*c, text, other, meaning, error);
}

namespace {

bool PlanWith(const Catalog* c, std::string_view from, std::string_view to, ExpressionPlan* plan,
              ExpressionError* error, int* side) {
  UnitMeaning a, b;
  ExpressionError ea, eb;
  bool ok_a = Resolve(*c, from, nullptr, &a, &ea);
  bool ok_b = Resolve(*c, to, nullptr, &b, &eb);
  if (!ok_a && ok_b) ok_a = Resolve(*c, from, &b, &a, &ea);
  if (ok_a && !ok_b) ok_b = Resolve(*c, to, &a, &b, &eb);
  if (!ok_a && !ok_b) {
    // "C" to "F": two aliases that stand against the same dimension.
    std::string condition = ConditionOf(*c, from);
    if (!condition.empty() && condition == ConditionOf(*c, to)) {
      UnitMeaning against;
      against.dimension = condition;
      ok_a = Resolve(*c, from, &against, &a, &ea);
      ok_b = Resolve(*c, to, &against, &b, &eb);
    }
  }
  if (!ok_a || !ok_b) {
    *error = ok_a ? eb : ea;
    *side = ok_a ? 1 : 0;
    return false;
  }
  auto describe = [](const UnitMeaning& m) {
    std::string d = m.dimension.empty() ? m.make.Text() : m.dimension;
    if (!m.dimension.empty() && m.has_size) d += ", " + m.make.Text();
    return m.name + " (" + d + ")";
  };
  if (a.named && b.named) {
    if (!EqualsIgnoreCase(a.dimension, b.dimension)) {
      *error = {0, "cannot convert " + describe(a) + " to " + describe(b)};
      *side = 2;
      return false;
    }
    plan->kind = ExpressionPlan::Kind::kNames;
    plan->from = a.name;
    plan->to = b.name;
    return true;
  }
  for (const UnitMeaning* m : {&a, &b}) {
    if (!m->has_size) {
      *error = {0, "'" + m->name + "' converts only by table, to units of its own"};
      *side = m == &a ? 0 : 1;
      return false;
    }
  }
  if (!(a.make == b.make)) {
    *error = {0, "cannot convert " + describe(a) + " to " + describe(b)};
    *side = 2;
    return false;
  }
  plan->kind = ExpressionPlan::Kind::kFactor;
  plan->from = a.name;
  plan->to = b.name;
  plan->factor = RoundedDouble(a.size / b.size);
  return true;
}

// A pair's plan, kept: the texts and offset mode it was made for, the
// catalog it was made from (it holds while that is current), and for two
// names the data's own conversion plan.
struct TypedPlan {
  std::string from;
  std::string to;
  bool offsets = false;
  std::shared_ptr<const Catalog> catalog;
  ExpressionPlan plan;
  ConversionPlan names;
  // Certainly current, without a lock, while nothing was loaded or unloaded
  // (the state generation) and the properties file is as it was read (held
  // open unchanged, or not open and watched with nothing seen).
  std::uint64_t generation = 0;
  ObjCheck file_check;
};

constexpr std::size_t kTypedSlots = 64;

// This thread's kept plans, kTypedSlots of them, as the driver keeps its
// own (docs/threads.md): no lock and no shared count on the way to a
// current plan. Made on the thread's first typed conversion, released when
// it ends or by release_expression_caches.
thread_local std::shared_ptr<const TypedPlan>* t_typed = nullptr;

void FreeTypedPlans(void* slots) {
  delete[] static_cast<std::shared_ptr<const TypedPlan>*>(slots);
  t_typed = nullptr;
}

ThreadExitKey& TypedPlansKey() {
  static ThreadExitKey key(FreeTypedPlans);
  return key;
}

std::size_t TypedSlot(std::string_view from, std::string_view to, bool offsets) {
  std::uint64_t h = 1469598103934665603ull ^ (offsets ? 0x9E3779B97F4A7C15ull : 0);
  for (unsigned char ch : from) h = (h ^ ch) * 1099511628211ull;
  h = (h ^ 0xFF) * 1099511628211ull;
  for (unsigned char ch : to) h = (h ^ ch) * 1099511628211ull;
  return (h ^ (h >> 29)) & (kTypedSlots - 1);
}

// The kept plan for the pair, or a new one; null with *ERROR and *SIDE
// when the pair has none.
std::shared_ptr<const TypedPlan> TypedPlanFor(std::string_view from, std::string_view to,
                                              const char* offset, ExpressionError* error,
                                              int* side) {
  const bool offsets = OffsetsSelected(offset);
  const std::size_t slot = TypedSlot(from, to, offsets);
  std::shared_ptr<const TypedPlan> kept;
  if (t_typed) kept = t_typed[slot];
  const bool same = kept && kept->offsets == offsets && kept->from == from && kept->to == to;
  if (same && kept->generation == state_generation() && kept->file_check.Current()) return kept;
  StateRead state;  // the tables and the properties path, read below
  PropertiesFile file;
  if (same && CatalogIsCurrent(*kept->catalog, file)) return kept;
  auto made = std::make_shared<TypedPlan>();
  made->generation = state_generation();
  made->file_check = file.check();
  made->from = std::string(from);
  made->to = std::string(to);
  made->offsets = offsets;
  made->catalog = CurrentCatalog(file);
  if (!PlanWith(made->catalog.get(), from, to, &made->plan, error, side)) return nullptr;
  if (made->plan.kind == ExpressionPlan::Kind::kNames)
    MakeConversionPlan(made->plan.from.c_str(), made->plan.to.c_str(), offset, &made->names);
  if (!t_typed) {
    t_typed = new std::shared_ptr<const TypedPlan>[kTypedSlots];
    TypedPlansKey().Set(t_typed);
  }
  t_typed[slot] = made;
  return made;
}

// One value by a kept plan; false when the data's rules write nothing.
bool ApplyTyped(const TypedPlan& t, double value, bool round, double* out) {
  if (t.plan.kind == ExpressionPlan::Kind::kNames) return t.names.Apply(value, out, round);
  double v = value * t.plan.factor;
  *out = round ? RoundValue(v) : v;
  return true;
}

}  // namespace

bool PlanExpressionConversion(std::string_view from, std::string_view to, ExpressionPlan* plan,
                              ExpressionError* error, int* side) {
  PropertiesFile file;
  std::shared_ptr<const Catalog> c = CurrentCatalog(file);
  return PlanWith(c.get(), from, to, plan, error, side);
}

bool ConvertUnitTexts(std::string_view from, std::string_view to, double value, double* out,
                      ExpressionError* error, int* side, const char* offset, bool round) {
  std::shared_ptr<const TypedPlan> t = TypedPlanFor(from, to, offset, error, side);
  if (!t) return false;
  if (!ApplyTyped(*t, value, round, out)) {
    *error = {0, "no conversion of this value from " + t->plan.from + " to " + t->plan.to};
    *side = 2;
    return false;
  }
  return true;
}

// Over 60 lines: the lock-free path for one value, the diagnosis of a pair
// that has no plan, and the all-or-nothing array share the plan and the
// failure text, which a split would pass around in every call.
int ConvertTypedChecked(const char* from, const char* to, const double* input, double* output,
                        std::size_t count, const char* rounding, const char* offset,
                        std::size_t* failed, std::string* reason) {
  *failed = 0;
  const bool round = RoundingSelected(rounding);
  // The common case, one value of a pair whose plan is certainly current:
  // converted with no lock and no reference taken (the plan is this thread's).
  if (count == 1 && std::isfinite(input[0])) {
    const bool offsets = OffsetsSelected(offset);
    const TypedPlan* kept = t_typed ? t_typed[TypedSlot(from, to, offsets)].get() : nullptr;
    double v;
    if (kept && kept->offsets == offsets && kept->from == from && kept->to == to &&
        kept->generation == state_generation() && kept->file_check.Current() &&
        ApplyTyped(*kept, input[0], round, &v) && std::isfinite(v)) {
      output[0] = v;
      *failed = 1;
      return UNITS_OK;
    }
  }
  // Built only for a failure: a kept plan's conversion makes no text.
  auto head = [&] { return std::string("cannot convert ") + from + " to " + to + ": "; };
  ExpressionError error;
  int side = 2;
  std::shared_ptr<const TypedPlan> t = TypedPlanFor(from, to, offset, &error, &side);
  // A side that is, as a whole, a name no reading knows keeps the data's
  // own diagnosis.
  auto plain_unknown = [&](const char* text) {
    std::string_view v = text;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    UnitMeaning m;
    ExpressionError e;
    return !ResolveUnitText(text, nullptr, &m, &e) &&
           e.reason == "unknown unit '" + std::string(v) + "'";
  };
  if (!t && side != 2 && plain_unknown(from)) return kNoReading;
  if (!t && side != 2 && plain_unknown(to)) {
    *reason = head() + "no table knows the unit " + to;
    return UNITS_UNKNOWN_TO;
  }
  if (t && t->plan.kind == ExpressionPlan::Kind::kNames && EqualsIgnoreCase(t->plan.from, from) &&
      EqualsIgnoreCase(t->plan.to, to))
    return kNoReading;
  if (!t) {
    if (side == 2) {
      *reason = head() + error.reason;
      return UNITS_DIMENSION_MISMATCH;
    }
    const char* text = side == 0 ? from : to;
    *reason = head() + error.reason + " (at character " + std::to_string(error.position + 1) +
              " of '" + text + "')";
    return side == 0 ? UNITS_UNKNOWN_FROM : UNITS_UNKNOWN_TO;
  }
  auto one = [&](std::size_t i, double* v) {
    if (!std::isfinite(input[i])) return UNITS_NOT_FINITE;
    if (!ApplyTyped(*t, input[i], round, v)) return UNITS_OUTSIDE_TABLE;
    return std::isfinite(*v) ? UNITS_OK : UNITS_NOT_FINITE;
  };
  // Every value is checked before any is written.
  double v;
  for (std::size_t i = 0; i < count; ++i) {
    int status = one(i, &v);
    if (status != UNITS_OK) {
      *failed = i;
      *reason = head() + (status == UNITS_OUTSIDE_TABLE
                            ? "the value is outside the lookup table of " + t->plan.from +
                                  " to " + t->plan.to
                            : std::isfinite(input[i]) ? "the result is beyond the range of a double"
                                                      : "the value is not a finite number");
      return status;
    }
  }
  for (std::size_t i = 0; i < count; ++i) one(i, &output[i]);
  *failed = count;
  return UNITS_OK;
}

void release_expression_caches() {
  // The calling thread's plans; other threads' go when those threads end.
  delete[] t_typed;
  t_typed = nullptr;
  TypedPlansKey().Set(nullptr);
  std::lock_guard<std::mutex> lock(catalog_mutex);
  delete g_catalog;
  g_catalog = nullptr;
}

std::vector<DimensionInfo> ListDimensions() {
  PropertiesFile file;
  std::shared_ptr<const Catalog> c = CurrentCatalog(file);
  return c->dimensions;
}

std::vector<UnitInfo> ListUnits(std::string_view dimension) {
  PropertiesFile file;
  std::shared_ptr<const Catalog> c = CurrentCatalog(file);
  std::vector<UnitInfo> out;
  for (const std::string& key : c->order) {
    const CatalogUnit& u = c->units.at(key);
    if (!EqualsIgnoreCase(u.dimension, dimension)) continue;
    UnitInfo info;
    info.name = u.name;
    info.dimension = u.dimension;
    info.has_factor = u.has_factor;
    info.factor = u.factor;
    info.offset = u.offset;
    info.factor_text = u.factor_text;
    auto d = c->definitions.find(key);
    if (d != c->definitions.end()) info.definition = d->second;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> ConvertibleUnits(std::string_view text) {
  PropertiesFile file;
  std::shared_ptr<const Catalog> c = CurrentCatalog(file);
  UnitMeaning m;
  ExpressionError e;
  std::vector<std::string> out;
  if (!Resolve(*c, text, nullptr, &m, &e)) return out;
  const std::string self = Upper(m.name);
  std::unordered_set<std::string> by_table;
  if (m.named) {
    auto t = c->tables.find(self);
    if (t != c->tables.end()) by_table.insert(t->second.begin(), t->second.end());
  }
  for (const std::string& key : c->order) {
    if (m.named && key == self) continue;
    const CatalogUnit& u = c->units.at(key);
    bool same_dimension = EqualsIgnoreCase(u.dimension, m.dimension);
    bool reaches = false;
    if (by_table.count(key)) {
      reaches = true;
    } else if (m.named) {
      // Named units convert within their dimension, by factors.
      reaches = same_dimension && m.has_size && u.has_factor;
    } else {
      reaches = u.has_factor && u.has_make && u.make == m.make;
    }
    if (reaches) out.push_back(u.name);
  }
  return out;
}

double RoundedSize(const UnitMeaning& m) { return RoundedDouble(m.size); }

std::string UnitDefinition(std::string_view name) {
  PropertiesFile file;
  std::shared_ptr<const Catalog> c = CurrentCatalog(file);
  auto d = c->definitions.find(Upper(name));
  return d == c->definitions.end() ? std::string() : d->second;
}

}  // namespace mensura
