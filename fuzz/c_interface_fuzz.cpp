// The C interface under random names (empty, 127, 128 and 4,096 bytes, any
// bytes), values (NaN, infinities, denormals, signed zeros) and modes, over
// a small properties file, project and basis. Every caller buffer has guard
// bytes around it; results are checked against what the header promises.
#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mensura.h"
#include "platform/objfile_io.h"

using mensura::fuzz::Bytes;
using mensura::fuzz::GuardedBuffer;

#ifndef MENSURA_FUZZ_DATA_DIR
#error "MENSURA_FUZZ_DATA_DIR must name fuzz/data"
#endif

namespace {

std::string g_dir;      // scratch folder with copies of the fixtures
std::string g_props, g_project, g_basis, g_values, g_extra;
std::string g_values_text;
int g_messages = 0;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  FUZZ_CHECK(out.good());
}

int NoSync(int) { return 0; }

void LoadAll() {
  units_terminate();
  FUZZ_CHECK(units_initialize(g_props.c_str()) == 1);
  FUZZ_CHECK(units_load_project(g_project.c_str(), g_basis.c_str()) == 1);
}

void RemoveScratch() {
  if (DIR* d = opendir(g_dir.c_str())) {
    while (dirent* ent = readdir(d)) {
      std::string name = ent->d_name;
      if (name != "." && name != "..") ::unlink((g_dir + "/" + name).c_str());
    }
    closedir(d);
  }
  ::rmdir(g_dir.c_str());
}

void Setup() {
  if (!g_dir.empty()) return;
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mensura-cfuzz-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  std::atexit(RemoveScratch);
  const std::string data = MENSURA_FUZZ_DATA_DIR;
  for (const char* name : {"props", "project", "basis", "values"})
    Spit(g_dir + "/" + name + ".rvx", Slurp(data + "/" + name + ".rvx"));
  g_props = g_dir + "/props";
  g_project = g_dir + "/project";
  g_basis = g_dir + "/basis";
  g_values = g_dir + "/values";
  g_extra = g_dir + "/extra";
  g_values_text = Slurp(g_values + ".rvx");
  FUZZ_CHECK(!g_values_text.empty());
  // Commits are made by the thousand; durability is not what is checked here.
  mensura::objfile_io().fsync = &NoSync;
  units_set_message_handler([](const char*, void*) { ++g_messages; }, nullptr);
  LoadAll();
}

// Names the tables know, in several cases, and their neighbours.
const char* const kUnits[] = {"FT",      "ft",    "M",     "IN",       "MM",         "YD",
                              "ROD",     "PSI",   "KPA",   "CELSIUS",  "FAHRENHEIT", "kelvin",
                              "S",       "MIN",   "L1",    "L2",       "L3",         "L4",
                              "AWG",     "MM2",   "ZERO",  "KFT",      "HALFM",      "PLAINFT",
                              "NOFACTOR", "MYPSI", "MILLIKPA", "KSI",  "KSI[PSI]",   "CM",
                              "DEGF",    "KIP",   "MILS",  "LENGTH",   "[",          "]"};
const char* const kEntries[] = {"4/0", "2/0", "2", "10", "14", "107", "5.26", "A", "b", "X", "two", "1", "3"};
const char* const kObjects[] = {"Pump", "pump", "New Object", "Squares", "Holes", "Pair", "Grid", "LENGTH"};
const char* const kAttributes[] = {"length",     "negative",   "extra",    "no_unit",     "not_a_number",
                                   "empty_number", "listed_zero", "listed_nan", "listed_inf", "bare",
                                   "bare_zero",  "bare_padded", "bare_words", "empty",      "real",
                                   "real_zero",  "temperature", "new one"};
const char* const kModes[] = {"round", "ROUND", "Round ", "b", "B", "", "bb", "inherit"};

template <std::size_t N>
const char* Pick(Bytes& in, const char* const (&list)[N]) {
  return list[in.Byte() % N];
}

// A name: mostly known ones, else empty, of the lengths around the limits,
// or any bytes. The string outlives the call that uses it.
std::string Name(Bytes& in, const char* const* known, std::size_t count) {
  std::uint8_t kind = in.Byte();
  switch (kind % 8) {
    case 0: return "";
    case 1: {
      static const std::size_t kLengths[] = {126, 127, 128, 129, 255, 256, 299, 300, 4096};
      std::size_t n = kLengths[in.Byte() % 9];
      std::string s(n, 'A');
      if (n > 0 && (kind & 0x10)) s[n - 1] = "\n[]\"\xff"[in.Byte() % 5];
      return s;
    }
    case 2: return in.Text(24);
    case 3: return in.Text(12, "FTMIN[]\n ft");
    default: return known[in.Byte() % count];
  }
}
std::string Unit(Bytes& in) { return Name(in, kUnits, std::size(kUnits)); }

// A value: the special ones often, any bit pattern otherwise.
double Value(Bytes& in) {
  static const double kSpecial[] = {0.0,
                                    -0.0,
                                    1.0,
                                    -1.5,
                                    20.5,
                                    0.125,
                                    1e300,
                                    -1e308,
                                    std::numeric_limits<double>::denorm_min(),
                                    -std::numeric_limits<double>::denorm_min(),
                                    std::numeric_limits<double>::min(),
                                    std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(),
                                    -std::numeric_limits<double>::quiet_NaN()};
  std::uint8_t kind = in.Byte();
  if (kind < 160) return kSpecial[kind % std::size(kSpecial)];
  return in.Double();
}

// A mode text, or null; KEEP holds a random one.
const char* Mode(Bytes& in, std::string* keep) {
  std::uint8_t kind = in.Byte() % 4;
  if (kind == 0) return nullptr;
  if (kind == 3) {
    *keep = in.Text(6);
    return keep->c_str();
  }
  return Pick(in, kModes);
}

bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

bool Untouched(const GuardedBuffer& b, char fill) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b.data()[i] != fill) return false;
  }
  return true;
}

// The header's promise: 0 for a null or empty unit name or one of
// MENSURA_NAME_MAX bytes or more.
bool AcceptedName(const std::string& s) { return !s.empty() && s.size() < MENSURA_NAME_MAX; }

void Adjust(Bytes& in) {
  std::string from = Unit(in), to = Unit(in), r, o;
  const char* rounding = Mode(in, &r);
  const char* offset = Mode(in, &o);
  double input = Value(in);
  bool same_variable = in.Byte() & 1;
  double output = -7.0;
  double* out = same_variable ? &input : &output;
  const double before = *out;
  GuardedBuffer unit(MENSURA_NAME_MAX, 'Z');
  // Now and then one of the pointers is null: refused, nothing written.
  int null_arg = in.Byte() % 32;
  int rc = units_adjust(null_arg == 0 ? nullptr : from.c_str(), null_arg == 1 ? nullptr : to.c_str(),
                        null_arg == 2 ? nullptr : &input, null_arg == 3 ? nullptr : out,
                        null_arg == 4 ? nullptr : unit.data(), rounding, offset);
  FUZZ_CHECK(unit.Intact());
  bool accepted = AcceptedName(from) && AcceptedName(to) && null_arg > 4;
  FUZZ_CHECK(rc == (accepted ? 1 : 0));
  if (!accepted) {
    FUZZ_CHECK(Untouched(unit, 'Z'));
    FUZZ_CHECK(Same(*out, before));
    return;
  }
  FUZZ_CHECK(unit.Text() == to);
  // The same conversion on an array gives, element by element, exactly
  // what single calls give (also for odd counts and the same array in and out).
  std::size_t count = in.Byte() % 10;
  // One element more than COUNT, so that no array pointer is null.
  std::vector<double> values(count + 1), many_out(count + 1, -7.0), single(count + 1, -7.0);
  for (std::size_t i = 0; i < count; ++i) values[i] = Value(in);
  for (std::size_t i = 0; i < count; ++i) {
    double x = values[i];
    char u[MENSURA_NAME_MAX];
    if (same_variable) {
      single[i] = x;
      FUZZ_CHECK(units_adjust(from.c_str(), to.c_str(), &single[i], &single[i], u, rounding, offset) == 1);
    } else {
      FUZZ_CHECK(units_adjust(from.c_str(), to.c_str(), &x, &single[i], u, rounding, offset) == 1);
    }
  }
  std::vector<double> many_in = values;
  double* many = same_variable ? many_in.data() : many_out.data();
  GuardedBuffer unit2(MENSURA_NAME_MAX, 'Z');
  FUZZ_CHECK(units_adjust_many(from.c_str(), to.c_str(), many_in.data(), many, count, unit2.data(),
                               rounding, offset) == 1);
  FUZZ_CHECK(unit2.Intact() && unit2.Text() == to);
  FUZZ_CHECK(Same(many[count], same_variable ? values[count] : -7.0));  // nothing past COUNT
  for (std::size_t i = 0; i < count; ++i) {
    if (!Same(many[i], single[i])) {
      std::fprintf(stderr, "%s -> %s, element %zu of %zu: %.17g gives %.17g alone, %.17g in an array\n",
                   from.c_str(), to.c_str(), i, count, values[i], single[i], many[i]);
      FUZZ_CHECK(false);
    }
  }
}

// Converting A to B and back, unrounded, gives the value back: within a
// few units of the last place, relative to the value, or to the offset
// for units with one.
void RoundTrip(Bytes& in) {
  struct Pair {
    const char* a;
    const char* b;
    double floor;  // the size below which the error is absolute
  };
  static const Pair kPairs[] = {{"FT", "M", 0},        {"YD", "M", 0},   {"PSI", "KPA", 0},
                                {"S", "MIN", 0},       {"KFT", "FT", 0}, {"KSI", "PSI", 0},
                                {"CELSIUS", "FAHRENHEIT", 100}, {"kelvin", "celsius", 1000}};
  const Pair& pair = kPairs[in.Byte() % std::size(kPairs)];
  double x = Value(in);
  if (!std::isfinite(x) || std::fabs(x) > 1e250 || (x != 0 && std::fabs(x) < 1e-250)) return;
  double there = 0, back = 0;
  char unit[MENSURA_NAME_MAX];
  FUZZ_CHECK(units_adjust(pair.a, pair.b, &x, &there, unit, nullptr, "b") == 1);
  FUZZ_CHECK(units_adjust(pair.b, pair.a, &there, &back, unit, nullptr, "b") == 1);
  if (!(std::fabs(back - x) <= 1e-13 * std::fmax(std::fabs(x), pair.floor))) {
    std::fprintf(stderr, "%s -> %s -> %s: %.17g gives %.17g\n", pair.a, pair.b, pair.a, x, back);
    FUZZ_CHECK(false);
  }
}

// The "round" rule on a factor conversion: above 20 in magnitude a whole
// number within a half of the unrounded value, from 1 to 20 three
// significant figures, below 1 two, each the double nearest its decimal.
void RoundRule(Bytes& in) {
  static const char* const kPairs[][2] = {{"FT", "M"}, {"M", "FT"}, {"PSI", "KPA"}, {"S", "MIN"}};
  const auto& pair = kPairs[in.Byte() % std::size(kPairs)];
  double x = Value(in);
  if (in.Byte() % 2) x = static_cast<double>(static_cast<int>(in.U16()) - 32768) / 64.0;
  double exact = 0, rounded = 0;
  char unit[MENSURA_NAME_MAX];
  FUZZ_CHECK(units_adjust(pair[0], pair[1], &x, &exact, unit, nullptr, nullptr) == 1);
  FUZZ_CHECK(units_adjust(pair[0], pair[1], &x, &rounded, unit, "ROUND", nullptr) == 1);
  if (!std::isfinite(exact)) return;
  char text[64];
  bool ok;
  if (exact > 20 || exact < -20) {
    ok = rounded == std::floor(rounded) && std::fabs(rounded - exact) <= 0.5;
  } else {
    bool two = exact > -1 && exact < 1;
    std::snprintf(text, sizeof text, two ? "%.2g" : "%.3g", rounded);
    ok = std::strtod(text, nullptr) == rounded &&
         std::fabs(rounded - exact) <= (two ? 0.05 : 0.005) * std::fabs(exact) * 1.0000001;
  }
  if (!ok) {
    std::fprintf(stderr, "%s -> %s of %.17g: %.17g rounds to %.17g\n", pair[0], pair[1], x, exact,
                 rounded);
    FUZZ_CHECK(false);
  }
}

void Lookup(Bytes& in) {
  std::string from = Unit(in), to = Unit(in);
  std::string entry = in.Byte() & 1 ? std::string(Pick(in, kEntries)) : Name(in, kEntries, std::size(kEntries));
  std::size_t size = std::max<std::size_t>(MENSURA_ELEMENT_MAX, entry.size() + 1);
  GuardedBuffer out(size, 'Z');
  int rc = units_factor_ver2_lookup_WireSizes(from.c_str(), to.c_str(), entry.c_str(), out.data());
  FUZZ_CHECK(out.Intact());
  if (rc == 1) {
    FUZZ_CHECK(out.Terminated());
  } else {
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(Untouched(out, 'Z') || out.Text() == entry);
  }
}

void LowHigh(Bytes& in) {
  std::string list;
  std::uint8_t kind = in.Byte() % 4;
  if (kind == 0) {
    list = in.Text(64, "0123456789.-e\n ,x");
  } else if (kind == 1) {
    list = std::string(in.Byte() % 2 ? 299 : 4096, '7');
  } else {
    int n = in.Byte() % 8;
    for (int i = 0; i < n; ++i) {
      if (i) list += '\n';
      list += std::to_string(static_cast<int>(in.Byte()) - 64 + i * 3);
    }
  }
  GuardedBuffer text(list.size() + 1);
  std::copy(list.begin(), list.end(), text.data());
  double x = Value(in), x1 = -1, x2 = -1, x3 = -1;
  GuardedBuffer t1(MENSURA_FIELD_MAX, 'Z'), t2(MENSURA_FIELD_MAX, 'Z'), t3(MENSURA_FIELD_MAX, 'Z');
  poly_get_low_high(text.data(), x, &x1, &x2, &x3, t1.data(), t2.data(), t3.data());
  FUZZ_CHECK(text.Intact() && t1.Intact() && t2.Intact() && t3.Intact());
  FUZZ_CHECK(text.Terminated());
  for (GuardedBuffer* t : {&t1, &t2, &t3}) FUZZ_CHECK(Untouched(*t, 'Z') || t->Terminated());
  double y = poly_get(x1, 1, x2, 4, x3, 9, x);
  (void)y;
}

// A path: mostly the values file, else a new scratch file or odd ones
// (all inside the scratch folder).
std::string Path(Bytes& in) {
  switch (in.Byte() % 8) {
    case 0: return g_extra;
    case 1: return g_values + ".RVX";  // names the file "values.RVX" itself
    case 2: return "";
    case 3: return g_dir + "/" + std::string(in.Byte() % 2 ? 600 : 4096, 'p');
    default: return g_values;
  }
}

// The bytes of the file PATH names ("" when there is none).
std::string FileText(const std::string& path) {
  if (path.empty() || path.size() + 4 >= MENSURA_PATH_MAX) return "";
  const bool suffixed = path.size() >= 4 && (path.compare(path.size() - 4, 4, ".rvx") == 0 ||
                                             path.compare(path.size() - 4, 4, ".RVX") == 0);
  return Slurp(suffixed ? path : path + ".rvx");
}

bool Storable(const std::string& unit) {
  return unit.find('\n') == std::string::npos && unit.size() < MENSURA_NAME_MAX;
}

// A value written as NUMBER and UNIT reads back as exactly that (a listed
// 0 reads as "no value", with its unit).
void CheckReadsBack(const std::string& path, const std::string& object, const std::string& attribute,
                    double number, const std::string& unit_name) {
  double back = -7;
  GuardedBuffer unit(MENSURA_NAME_MAX, 'Z');
  const int rc = ob_get_number_and_units(path.c_str(), object.c_str(), attribute.c_str(), &back, unit.data());
  FUZZ_CHECK(unit.Intact());
  FUZZ_CHECK(rc == (number != 0 ? 1 : 0));
  FUZZ_CHECK(back == number);
  FUZZ_CHECK(unit.Text() == unit_name);
}

void Values(Bytes& in, bool* wrote) {
  std::string path = Path(in);
  if (in.Byte() % 8 == 0) path = g_props;  // read below; writes go elsewhere
  std::string object = Name(in, kObjects, std::size(kObjects));
  std::string attribute = Name(in, kAttributes, std::size(kAttributes));
  std::string unit_name = Unit(in);
  switch (in.Byte() % 5) {
    case 0: {
      double number = -7;
      GuardedBuffer unit(MENSURA_NAME_MAX, 'Z');
      int rc = ob_get_number_and_units(path.c_str(), object.c_str(), attribute.c_str(), &number, unit.data());
      FUZZ_CHECK(unit.Intact());
      FUZZ_CHECK(rc == 0 || rc == 1);
      if (rc == 1) FUZZ_CHECK(unit.Terminated());
      break;
    }
    case 1: {
      double number = Value(in);
      GuardedBuffer unit(MENSURA_NAME_MAX, 'Z');
      std::copy(unit_name.begin(), unit_name.begin() + std::min<std::size_t>(unit_name.size(), 127), unit.data());
      unit.data()[std::min<std::size_t>(unit_name.size(), 127)] = '\0';
      int rc = ob_get_and_adjust(path.c_str(), object.c_str(), attribute.c_str(), &number, unit.data());
      FUZZ_CHECK(unit.Intact());
      FUZZ_CHECK(rc == 0 || rc == 1);
      break;
    }
    case 2: {
      double number = Value(in);
      *wrote = true;
      if (path == g_props) path = g_values;
      const std::string before = FileText(path);
      int rc = ob_add_number_and_units(path.c_str(), object.c_str(), attribute.c_str(), number, unit_name.c_str());
      FUZZ_CHECK(rc == 0 || rc == 1);
      // A number that is not finite, or a unit that could not be read back
      // (a line feed, MENSURA_NAME_MAX bytes or more), is never written.
      if (!std::isfinite(number) || !Storable(unit_name)) {
        FUZZ_CHECK(rc == 0);
        FUZZ_CHECK(FileText(path) == before);
      }
      // What was written reads back: the very number, and the unit.
      if (rc == 1) CheckReadsBack(path, object, attribute, number, unit_name);
      break;
    }
    case 3: {
      double number = Value(in), out = -7;
      *wrote = true;
      if (path == g_props) path = g_values;
      const std::string before = FileText(path);
      GuardedBuffer unit(MENSURA_NAME_MAX, 'Z');
      int rc = ob_adjust_and_add(path.c_str(), object.c_str(), attribute.c_str(), number, unit_name.c_str(), &out,
                                 unit.data());
      FUZZ_CHECK(unit.Intact());
      FUZZ_CHECK(rc == 0 || rc == 1);
      // A given unit that could not be read back is written nowhere: not
      // as the unit of an attribute without one, and it converts into none.
      if (!Storable(unit_name)) {
        FUZZ_CHECK(rc == 0);
        FUZZ_CHECK(FileText(path) == before);
      }
      // The outputs are what was written, and what reads back.
      if (rc == 1) {
        FUZZ_CHECK(unit.Terminated());
        CheckReadsBack(path, object, attribute, out, unit.Text());
      }
      break;
    }
    case 4:
      if (in.Byte() % 8 == 0) {
        *wrote = true;
        ob_display_rect2(path == g_props ? g_values.c_str() : path.c_str());
      }
      break;
  }
}

void UnitQueries(Bytes& in) {
  std::string unit = Unit(in);
  switch (in.Byte() % 6) {
    case 0: {
      int size = static_cast<int>(in.Byte() % 140) - 4;  // negative sizes too
      GuardedBuffer buffer(size > 0 ? static_cast<std::size_t>(size) : 0, 'Z');
      int rc = units_get_sub_unit(unit.c_str(), buffer.data(), size);
      FUZZ_CHECK(buffer.Intact());
      if (rc == 1) FUZZ_CHECK(buffer.Terminated());
      break;
    }
    case 1: {
      GuardedBuffer buffer(MENSURA_NAME_MAX, 'Z');
      units_get_dimension(unit.c_str(), buffer.data());
      FUZZ_CHECK(buffer.Intact());
      FUZZ_CHECK(Untouched(buffer, 'Z') || buffer.Terminated());
      break;
    }
    case 2: {
      GuardedBuffer buffer(MENSURA_NAME_MAX, 'Z');
      double input = Value(in), output = -7;
      int rc = units_get_eq_2(unit.c_str(), buffer.data(), &input, &output);
      FUZZ_CHECK(buffer.Intact());
      FUZZ_CHECK(rc == 0 || rc == 1);
      FUZZ_CHECK(Untouched(buffer, 'Z') || buffer.Terminated());
      break;
    }
    case 3:
    case 4: {
      // A context text on entry, the answer on return.
      GuardedBuffer buffer(MENSURA_NAME_MAX, 'Z');
      std::string context = in.Byte() % 2 ? std::string(Pick(in, kUnits)) : in.Text(20);
      context.resize(std::min<std::size_t>(context.size(), MENSURA_NAME_MAX - 1));
      std::copy(context.begin(), context.end(), buffer.data());
      buffer.data()[context.size()] = '\0';
      double input = Value(in), output = -7;
      std::string r, o;
      const char* rounding = Mode(in, &r);
      const char* offset = Mode(in, &o);
      int rc = in.Byte() % 2
                   ? units_get_user_units(in.Byte() % 2, unit.c_str(), buffer.data(), &input, &output, rounding, offset)
                   : units_adjust_sim_units(unit.c_str(), buffer.data(), &input, &output, rounding, offset);
      FUZZ_CHECK(buffer.Intact() && buffer.Terminated());
      FUZZ_CHECK(rc == 0 || rc == 1);
      break;
    }
    case 5: {
      std::size_t size = in.Byte() % 140;
      GuardedBuffer buffer(size, 'Z');
      int rc = units_select_unit(unit.c_str(), buffer.data(), size);
      FUZZ_CHECK(buffer.Intact());
      if (rc == 1) {
        FUZZ_CHECK(buffer.Terminated());
      } else {
        FUZZ_CHECK(rc == 0 && Untouched(buffer, 'Z'));
      }
      break;
    }
  }
}

void Interpolate(Bytes& in) {
  std::string base = Name(in, kObjects, std::size(kObjects));
  double x = Value(in), y = Value(in);
  if (in.Byte() % 2) {
    (void)poly_get_from_object(base.c_str(), x);
  } else {
    std::string second = in.Byte() % 2 ? std::string("P") : in.Text(8);
    (void)poly_get_from_objects(base.c_str(), second.c_str(), x, y);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setup();
  Bytes in(data, size);
  int opens = 0;
  bool wrote = false, state_changed = false;
  for (int step = 0; step < 32 && !in.empty(); ++step) {
    switch (in.Byte() % 10) {
      case 0: case 1: Adjust(in); break;
      case 2:
        if (state_changed) break;  // these need the tables as loaded
        if (in.Byte() % 2) {
          RoundTrip(in);
        } else {
          RoundRule(in);
        }
        break;
      case 3: Lookup(in); break;
      case 4: LowHigh(in); break;
      case 5: Values(in, &wrote); break;
      case 6: UnitQueries(in); break;
      case 7: Interpolate(in); break;
      case 8:  // hold the properties file open over the next calls, or stop
        if (in.Byte() % 2 || opens == 0) {
          FUZZ_CHECK(units_open() != 0);
          ++opens;
        } else {
          FUZZ_CHECK(units_close() != 0);
          --opens;
        }
        FUZZ_CHECK((units_is_open() != 0) == (opens > 0));
        {
          GuardedBuffer path(MENSURA_PATH_MAX, 'Z');
          FUZZ_CHECK(units_get_pxprop_file(path.data()) == 1);
          FUZZ_CHECK(path.Intact() && path.Text() == g_props);
        }
        break;
      case 9:  // reload or drop tables
        state_changed = true;
        switch (in.Byte() % 5) {
          case 0: units_terminate(); break;
          case 1: units_unload_project(); break;
          case 2: FUZZ_CHECK(units_load_basis_only(in.Byte() % 2 ? g_basis.c_str() : nullptr) == 1); break;
          case 3: units_unload_basis_only(); break;
          case 4: {
            std::string odd = Unit(in);
            units_load_project(odd.c_str(), odd.c_str());
            break;
          }
        }
        break;
    }
  }
  while (opens-- > 0) FUZZ_CHECK(units_close() != 0);
  FUZZ_CHECK(units_is_open() == 0);
  // The next input starts from the same files and tables.
  if (wrote) {
    Spit(g_values + ".rvx", g_values_text);
    ::unlink((g_extra + ".rvx").c_str());
    ::unlink((g_values + ".RVX").c_str());  // a file of its own: the suffix is kept as given
  }
  if (state_changed) LoadAll();
  return 0;
}
