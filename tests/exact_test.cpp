// Conversions against exact values computed here in rational arithmetic
// (GMP's C++ classes), from the decimal texts of the shipped data: every
// result must be the double nearest the exact one, for one value and for
// arrays alike.
#include <gmpxx.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mensura.h"
#include "platform/objfile_text.h"
#include "test_support.h"

namespace {

const std::string kData = std::string(MENSURA_SOURCE_DIR) + "/data/";

// The exact value of a decimal literal (digits, point, exponent).
mpq_class Decimal(const std::string& text) {
  std::string digits;
  long exponent = 0;
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  bool point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      point = true;
    } else {
      digits.push_back(text[i]);
      if (point) --exponent;
    }
  }
  if (i < text.size()) exponent += std::stol(text.substr(i + 1));
  mpz_class n(digits, 10);
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(std::labs(exponent)));
  mpq_class v = exponent >= 0 ? mpq_class(n * p) : mpq_class(n, p);
  v.canonicalize();
  return negative ? mpq_class(-v) : v;
}

mpq_class Exact(double d) { return mpq_class(d); }

// The double nearest V: of the truncated value and its two neighbours, the
// closest, halves to the even one.
double Nearest(const mpq_class& v) {
  // From the largest double plus half its ulp on, the nearest is infinite.
  const mpq_class overflow = Exact(0x1p1023) * 2 - Exact(0x1p970);
  if (abs(v) >= overflow) return v < 0 ? -HUGE_VAL : HUGE_VAL;
  const double t = v.get_d();
  double best = t;
  mpq_class best_distance = abs(v - Exact(t));
  for (double c : {std::nextafter(t, HUGE_VAL), std::nextafter(t, -HUGE_VAL)}) {
    if (!std::isfinite(c)) continue;
    mpq_class distance = abs(v - Exact(c));
    std::uint64_t bits;
    std::memcpy(&bits, &c, sizeof bits);
    if (distance < best_distance || (distance == best_distance && (bits & 1) == 0)) {
      best = c;
      best_distance = distance;
    }
  }
  return best;
}

// How close V lies to a rounding boundary, as a fraction of an ulp: 0 for
// a value halfway between two doubles, 0.5 for one that is a double.
double TieCloseness(const mpq_class& v) {
  const double r = Nearest(v);
  const double neighbour = std::nextafter(r, Exact(r) < v ? HUGE_VAL : -HUGE_VAL);
  mpq_class fraction = abs(v - Exact(r)) / abs(Exact(neighbour) - Exact(r));
  return 0.5 - fraction.get_d();
}

struct Unit {
  std::string name;
  mpq_class factor;
  mpq_class offset;  // 0 without an offset attribute
  std::vector<std::string> by_table;  // units it converts to by a lookup table
};

// The units of each dimension object with a factor, read from the file
// as texts.
std::vector<std::vector<Unit>> ShippedDimensions() {
  mensura::ObjDocument doc;
  std::string error;
  EXPECT_TRUE(mensura::ParseObjectFile(kData + "units.rvx", &doc, &error)) << error;
  const mensura::ObjObject& map = doc.object(doc.FindObject("BaseDimenUnitMap"));
  std::vector<std::vector<Unit>> dims;
  for (const mensura::ObjObject& object : doc.objects()) {
    std::vector<Unit> units;
    for (const mensura::ObjAttribute& entry : map.attributes) {
      if (entry.text != object.name) continue;
      const mensura::ObjAttribute* factor = doc.Find(object.name, entry.name);
      if (!factor || factor->type != 'r') continue;  // converts by table only
      const std::string name(entry.name.view());
      Unit u{name, Decimal(std::string(factor->text.view())), 0, {}};
      if (const mensura::ObjAttribute* offset = doc.Find(object.name, name + "#b"))
        u.offset = Decimal(std::string(offset->text.view()));
      // A pair with a lookup attribute converts by its table, not its factors.
      for (const mensura::ObjAttribute& other : map.attributes) {
        if (doc.Find(object.name, name + "_TO_" + std::string(other.name.view()) + "_LOOKUP"))
          u.by_table.emplace_back(other.name.view());
      }
      units.push_back(u);
    }
    if (units.size() > 1) dims.push_back(units);
  }
  return dims;
}

// x in unit A to unit B: x fB / fA + (oB - oA fB / fA).
mpq_class Convert(const mpq_class& x, const Unit& a, const Unit& b) {
  mpq_class ratio = b.factor / a.factor;
  return x * ratio + (b.offset - a.offset * ratio);
}

class ExactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(units_initialize((kData + "units").c_str()), 1) << units_last_error();
    ASSERT_EQ(units_open(), 1);
  }
  void TearDown() override {
    units_close();
    units_terminate();
  }
};

// Every pair of every dimension, both ways, for integers, short decimals,
// values next to exact ones, and per pair the inputs (of forty
// tried) whose exact results lie nearest a halfway point: zero ulp, through
// units_adjust, units_adjust_many, units_convert and units_convert_many.
TEST_F(ExactTest, EveryShippedPairIsCorrectlyRounded) {
  const std::vector<double> common = {
      0, 1, 2, 3, 7, 12, 100, 1000, -40, 1e6, 123456789, 0.1, 0.5, 2.54, 25.4, 3.6576, 233.15,
      -459.67, 98.6, 1e-3, 273.15, 5280, 0.3048,
      1 + 0x1p-52, 1 + 3 * 0x1p-52, 0x1p53 - 1, (0x1p52 + 1) * 0x1p-50, 3 - 0x1p-51,
      1e-300, 1e200, -0.0, 0x1.fffffffffffffp1023, -0x1.8p1023, 0x1p-1000};
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> exponent(-3, 6);
  std::size_t pairs = 0;
  std::size_t values = 0;
  for (const std::vector<Unit>& units : ShippedDimensions()) {
    for (const Unit& a : units) {
      for (const Unit& b : units) {
        if (&a == &b) continue;
        if (std::find(a.by_table.begin(), a.by_table.end(), b.name) != a.by_table.end()) continue;
        std::vector<double> inputs = common;
        // The hardest of forty: results nearest a halfway point.
        std::vector<std::pair<double, double>> tried;
        for (int i = 0; i < 40; ++i) {
          double x = std::pow(10.0, exponent(rng));
          tried.push_back({TieCloseness(Convert(Exact(x), a, b)), x});
        }
        std::partial_sort(tried.begin(), tried.begin() + 3, tried.end());
        for (int i = 0; i < 3; ++i) inputs.push_back(tried[i].second);

        std::vector<double> wants;
        for (double x : inputs) wants.push_back(Nearest(Convert(Exact(x), a, b)));
        // Inputs whose results overflow would fail the whole checked array.
        std::vector<double> finite, finite_wants;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          if (!std::isfinite(wants[i])) continue;
          finite.push_back(inputs[i]);
          finite_wants.push_back(wants[i]);
        }
        std::vector<double> checked_many(finite.size());
        ASSERT_EQ(units_convert_many(a.name.c_str(), b.name.c_str(), finite.data(),
                                     checked_many.data(), finite.size(), nullptr, "b", nullptr),
                  UNITS_OK);
        ASSERT_EQ(checked_many, finite_wants) << a.name << " -> " << b.name << " (checked array)";
        std::vector<double> many(inputs.size());
        char unit[128];
        ASSERT_EQ(units_adjust_many(a.name.c_str(), b.name.c_str(), inputs.data(), many.data(),
                                    inputs.size(), unit, nullptr, "b"),
                  1);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          const double x = inputs[i];
          const double want = wants[i];
          double one = 0;
          ASSERT_EQ(units_adjust(a.name.c_str(), b.name.c_str(), &x, &one, unit, nullptr, "b"), 1);
          ASSERT_EQ(one, want) << x << " " << a.name << " -> " << b.name;
          ASSERT_EQ(many[i], want) << x << " " << a.name << " -> " << b.name << " (array)";
          double checked = 0;
          const int status =
              units_convert(a.name.c_str(), b.name.c_str(), &x, &checked, nullptr, "b");
          if (std::isfinite(want)) {
            ASSERT_EQ(status, UNITS_OK) << x << " " << a.name << " -> " << b.name;
            ASSERT_EQ(checked, want) << x << " " << a.name << " -> " << b.name << " (checked)";
          } else {
            ASSERT_EQ(status, UNITS_NOT_FINITE) << x << " " << a.name << " -> " << b.name;
          }
          ++values;
        }
        ++pairs;
      }
    }
  }
  // The shipped data has a few hundred pairs; none found means nothing was tested.
  EXPECT_GT(pairs, 300u);
  EXPECT_GT(values, 10000u);
}

// The unit named NAME with the dimension it belongs to, from the shipped data.
const Unit* FindUnit(const std::vector<std::vector<Unit>>& dims, const std::string& name,
                     std::size_t* dimension) {
  for (std::size_t d = 0; d < dims.size(); ++d) {
    for (const Unit& u : dims[d]) {
      if (u.name == name) {
        *dimension = d;
        return &u;
      }
    }
  }
  return nullptr;
}

// Long arrays go through the vector kernels a group at a time, so every
// input is tried at every position of a group (the array shifted by 0 to
// 7 values), in place and into a second array, against the exact values:
// runs of short decimals (exact ties among them for the offset pairs), the
// neighbours of the input whose result cancels to 0, large powers of two,
// signed zeros, subnormals, the largest doubles, infinities and not-a-number.
TEST_F(ExactTest, LongArraysAreCorrectlyRoundedInEveryLane) {
  const std::vector<std::vector<Unit>> dims = ShippedDimensions();
  const std::pair<const char*, const char*> pairs[] = {
      {"FT", "M"},           {"M", "FT"},          {"YD", "FT"},
      {"IN", "MM"},          {"FAHRENHEIT", "CELSIUS"}, {"CELSIUS", "FAHRENHEIT"},
      {"KELVIN", "FAHRENHEIT"}, {"CELSIUS", "KELVIN"},   {"FAHRENHEIT", "KELVIN"},
      {"KELVIN", "RANKINE"}};
  std::mt19937_64 rng(2026);
  std::uniform_real_distribution<double> exponent(-30, 30);
  std::size_t checked = 0;
  std::size_t ties = 0;
  for (const auto& [from, to] : pairs) {
    std::size_t da = 0, db = 0;
    const Unit* a = FindUnit(dims, from, &da);
    const Unit* b = FindUnit(dims, to, &db);
    ASSERT_TRUE(a && b && da == db) << from << " -> " << to;
    std::vector<double> inputs;
    for (int i = 0; i < 1000; ++i) inputs.push_back(1 + 0.001 * i);
    for (int i = 0; i < 200; ++i) inputs.push_back(-40 - 0.37 * i);
    // The input that converts to 0, its neighbours and values a little off.
    const mpq_class ratio = b->factor / a->factor;
    const double zero_at = Nearest(mpq_class(-(b->offset - a->offset * ratio) / ratio));
    double up = zero_at, down = zero_at;
    for (int i = 0; i < 24; ++i) {
      inputs.push_back(up = std::nextafter(up, HUGE_VAL));
      inputs.push_back(down = std::nextafter(down, -HUGE_VAL));
    }
    for (int j = 14; j <= 30; ++j) {
      inputs.push_back(zero_at + std::ldexp(1.0, -j));
      inputs.push_back(zero_at - std::ldexp(3.0, -j));
    }
    // Every power of two from 2^16 to 2^64 with its neighbours and a value
    // between, both signs: a vector kernel's range of inputs ends somewhere
    // there, and the inputs on either side of that end must agree.
    for (int j = 16; j <= 64; ++j) {
      const double p = std::ldexp(1.0, j);
      for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL), p * 0.7 + 0.37}) {
        inputs.push_back(v);
        inputs.push_back(-v);
      }
    }
    for (double v : {0.0, -0.0, DBL_MIN, -DBL_MIN, 0x1p-1074, -1e-310, 0x1p-1000, 1e-300, 1e300,
                     -1e300, DBL_MAX, -DBL_MAX, HUGE_VAL, -HUGE_VAL, std::nan("")})
      inputs.push_back(v);
    for (int i = 0; i < 300; ++i)
      inputs.push_back(((rng() & 1) ? 1 : -1) * std::pow(10.0, exponent(rng)));

    std::vector<double> wants;
    for (double x : inputs) {
      if (std::isnan(x)) {
        wants.push_back(x);
      } else if (std::isinf(x)) {
        wants.push_back(x);  // the factors are positive
      } else {
        const mpq_class v = Convert(Exact(x), *a, *b);
        wants.push_back(Nearest(v));
        if (std::fabs(wants.back()) < 1e300 && TieCloseness(v) == 0) ++ties;
      }
    }
    char unit[128];
    for (std::size_t shift = 0; shift < 8; ++shift) {
      std::vector<double> in(shift, 1.0);
      in.insert(in.end(), inputs.begin(), inputs.end());
      std::vector<double> out(in.size(), -1.0);
      ASSERT_EQ(units_adjust_many(from, to, in.data(), out.data(), in.size(), unit, nullptr, "b"),
                1);
      std::vector<double> same = in;
      ASSERT_EQ(units_adjust_many(from, to, same.data(), same.data(), same.size(), unit, nullptr,
                                  "b"),
                1);
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        const double want = wants[i];
        for (double got : {out[shift + i], same[shift + i]}) {
          if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << inputs[i] << " " << from << " -> " << to;
          } else {
            ASSERT_EQ(got, want) << std::hexfloat << inputs[i] << " " << from << " -> " << to
                                 << " at lane " << (shift + i) % 8;
          }
        }
        ++checked;
      }
    }
    // The checked array: finite inputs and results only.
    std::vector<double> finite, finite_wants;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (!std::isfinite(inputs[i]) || !std::isfinite(wants[i])) continue;
      finite.push_back(inputs[i]);
      finite_wants.push_back(wants[i]);
    }
    std::vector<double> checked_out(finite.size());
    ASSERT_EQ(units_convert_many(from, to, finite.data(), checked_out.data(), finite.size(),
                                 nullptr, "b", nullptr),
              UNITS_OK);
    EXPECT_EQ(checked_out, finite_wants) << from << " -> " << to << " (checked array)";
  }
  EXPECT_GT(checked, 50000u);
  // The runs hold exact ties for the offset pairs; none would leave the
  // ties-to-even branch untried.
  EXPECT_GT(ties, 10u);
}

// A typed decimal converts from its exact value, not from its double: every
// pair, both ways, against the exact result of the decimal itself.
TEST_F(ExactTest, TypedDecimalsConvertFromTheirExactValue) {
  const char* texts[] = {"0.1", "25.4", "233.15", "-459.67", "3.6576", "1e-3", "12", "98.6",
                         "0.3048", "1609.344", " 2.54 "};
  std::size_t checked = 0;
  for (const std::vector<Unit>& units : ShippedDimensions()) {
    for (const Unit& a : units) {
      for (const Unit& b : units) {
        if (&a == &b) continue;
        if (std::find(a.by_table.begin(), a.by_table.end(), b.name) != a.by_table.end()) continue;
        for (const char* text : texts) {
          std::string trimmed = text;
          trimmed.erase(0, trimmed.find_first_not_of(' '));
          trimmed.erase(trimmed.find_last_not_of(' ') + 1);
          const double want = Nearest(Convert(Decimal(trimmed), a, b));
          double out = 0;
          ASSERT_EQ(units_convert_text(a.name.c_str(), b.name.c_str(), text, &out, nullptr, "b"),
                    UNITS_OK)
              << text << " " << a.name << " -> " << b.name << ": " << units_last_error();
          ASSERT_EQ(out, want) << text << " " << a.name << " -> " << b.name;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 3000u);
}

// What is not one decimal number: refused, nothing written; inf converts
// as its double, and is refused as not finite.
TEST_F(ExactTest, TypedTextsThatAreNoDecimal) {
  struct Case {
    const char* text;
    int status;
  };
  const Case cases[] = {
      {"abc", UNITS_BAD_ARGUMENT}, {"12abc", UNITS_BAD_ARGUMENT}, {"", UNITS_BAD_ARGUMENT},
      {"1 2", UNITS_BAD_ARGUMENT}, {"inf", UNITS_NOT_FINITE},    {nullptr, UNITS_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    double out = -1;
    EXPECT_EQ(units_convert_text("FT", "M", c.text, &out, nullptr, "b"), c.status)
        << (c.text ? c.text : "(null)");
    EXPECT_EQ(out, -1);
  }
  double out = -1;
  EXPECT_EQ(units_convert_text("FT", "M", "0x10", &out, nullptr, "b"), UNITS_OK);
  EXPECT_EQ(out, 16 * 0.3048);
}

// Temperatures whose exact answers are whole: no residue of the offsets.
TEST_F(ExactTest, TemperatureOffsetsLeaveNoResidue) {
  struct Case {
    double x;
    const char* from;
    const char* to;
    double want;
  };
  const Case cases[] = {
      {0, "KELVIN", "RANKINE", 0},        {100, "KELVIN", "RANKINE", 180},
      {-40, "CELSIUS", "FAHRENHEIT", -40}, {-40, "FAHRENHEIT", "CELSIUS", -40},
      {212, "FAHRENHEIT", "CELSIUS", 100}, {32, "FAHRENHEIT", "KELVIN", 273.15},
      {0, "RANKINE", "KELVIN", 0},        {180, "RANKINE", "KELVIN", 100},
      {-40, "FAHRENHEIT", "KELVIN", 233.15}, {0, "RANKINE", "FAHRENHEIT", -459.67},
  };
  for (const Case& c : cases) {
    double out = -1;
    char unit[128];
    ASSERT_EQ(units_adjust(c.from, c.to, &c.x, &out, unit, nullptr, "b"), 1);
    EXPECT_EQ(out, c.want) << c.x << " " << c.from << " -> " << c.to;
    double many = -1;
    ASSERT_EQ(units_adjust_many(c.from, c.to, &c.x, &many, 1, unit, nullptr, "b"), 1);
    EXPECT_EQ(many, c.want) << c.x << " " << c.from << " -> " << c.to << " (array)";
  }
}

}  // namespace
