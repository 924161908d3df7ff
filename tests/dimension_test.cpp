// Dimensional conversion (lookup objects, factors, offsets), the "round"
// rule, the properties file's open state and units_get_dimension.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "convert/conversion_plan.h"
#include "convert/convert.h"
#include "convert_test_support.h"
#include "mensura.h"

namespace mensura::test {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// --- The "round" rule ---

struct RoundCase {
  const char* mode;
  double value;
  double expected;
};

TEST(ApplyRounding, RuleAndBoundaries) {
  const RoundCase cases[] = {
      // Modes: only "round", in any case, rounds.
      {nullptr, 1.23456, 1.23456},
      {"", 1.23456, 1.23456},
      {"rounded", 1.23456, 1.23456},
      {"b", 1.23456, 1.23456},
      {"round", 1.23456, 1.23},
      {"ROUND", 1.23456, 1.23},
      {"RoUnD", 1.23456, 1.23},
      // Above 20 in magnitude: to a whole number, halves away from zero.
      {"round", 20.4, 20},
      {"round", 20.5, 21},
      {"round", -20.5, -21},
      {"round", -20.4, -20},
      {"round", 123.456, 123},
      {"round", 1e6 + 0.5, 1e6 + 1},
      // 1 to 20 in magnitude, both ends included: 3 significant figures.
      {"round", 20, 20},
      {"round", -20, -20},
      {"round", 19.96, 20},
      {"round", 12.345, 12.3},
      {"round", -12.345, -12.3},
      {"round", 1, 1},
      {"round", -1, -1},
      {"round", 1.0049, 1.0},
      {"round", 1.234, 1.23},
      // Below 1 in magnitude: 2 significant figures.
      {"round", 0.99, 0.99},
      {"round", 0.999, 1.0},
      {"round", 0.987, 0.99},
      {"round", -0.987, -0.99},
      {"round", -0.5, -0.5},
      {"round", 0.012345, 0.012},
      {"round", 0.0, 0.0},
      {"round", kInf, kInf},
      {"round", -kInf, -kInf},
  };
  for (const RoundCase& c : cases) {
    double out = kUntouched;
    apply_rounding(c.mode, c.value, &out);
    EXPECT_EQ(out, c.expected) << (c.mode ? c.mode : "(null)") << " " << c.value;
  }
  double out = 0;
  apply_rounding("round", kNaN, &out);
  EXPECT_TRUE(std::isnan(out));
}

// --- Conversion by dimension ---

struct DimensionCase {
  const char* from;
  const char* to;
  const char* rounding;
  const char* offset;
  double input;
  std::optional<double> expected;  // none: the output is not written
};

class DimensionTest : public ConvertTest {
 protected:
  // Runs convert_between_units with separate and with shared variables.
  void Check(const DimensionCase& c) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " of " + std::to_string(c.input) +
                 " rounding " + (c.rounding ? c.rounding : "(null)") + " offset " +
                 (c.offset ? c.offset : "(null)"));
    double in = c.input;
    double out = kUntouched;
    convert_between_units(c.from, c.to, &in, &out, c.rounding, c.offset);
    double same = c.input;
    convert_between_units(c.from, c.to, &same, &same, c.rounding, c.offset);
    EXPECT_EQ(in, c.input);
    if (c.expected && *c.expected == 0) {
      // Offsets cancel only to within rounding of the operands.
      EXPECT_NEAR(out, 0, 1e-12);
      EXPECT_NEAR(same, 0, 1e-12);
    } else if (c.expected) {
      EXPECT_TRUE(RelNear(out, *c.expected, 1e-14));
      EXPECT_TRUE(RelNear(same, *c.expected, 1e-14));
    } else {
      EXPECT_EQ(out, kUntouched);
      EXPECT_EQ(same, c.input);
    }
    EXPECT_EQ(units_is_open(), 0) << "the conversion left the file open";
  }
};

TEST_F(DimensionTest, Factors) {
  const DimensionCase cases[] = {
      // 1 ft = 0.3048 m exactly; 1 in = 25.4 mm exactly.
      {"FT", "M", nullptr, "b", 10, 3.048},
      {"M", "FT", nullptr, "b", 3.048, 10},
      {"ft", "m", nullptr, "b", 10, 3.048},
      {"Ft", "MM", "", nullptr, 1, 304.8},
      {"FT", "M", "round", "b", 10, 3.05},
      {"FT", "M", "ROUND", "b", 100, 30},
      {"FT", "MM", "round", "b", 1, 305},
      {"FT", "M", nullptr, "b", 0, 0},
      {"FT", "M", nullptr, "b", -1, -0.3048},
      // 1 psi = 6.894757293168361 kPa.
      {"PSI", "KPA", nullptr, "b", 1, 6.894757293168361},
      // 1 min = 60 s.
      {"MIN", "S", nullptr, "b", 2, 120},
  };
  for (const DimensionCase& c : cases) Check(c);
}

TEST_F(DimensionTest, Offsets) {
  const DimensionCase cases[] = {
      {"FAHRENHEIT", "CELSIUS", nullptr, "b", 212, 100},
      {"FAHRENHEIT", "CELSIUS", nullptr, "B", 212, 100},
      {"FAHRENHEIT", "CELSIUS", "", "b", 32, 0},
      {"CELSIUS", "FAHRENHEIT", nullptr, "b", 100, 212},
      {"CELSIUS", "FAHRENHEIT", nullptr, "b", -40, -40},
      {"KELVIN", "CELSIUS", nullptr, "b", 273.15, 0},
      {"CELSIUS", "KELVIN", nullptr, "b", 0, 273.15},
      {"KELVIN", "FAHRENHEIT", nullptr, "b", 373.15, 212},
      {"FAHRENHEIT", "CELSIUS", "round", "b", 60, 15.6},
      {"FAHRENHEIT", "CELSIUS", "round", "b", 100, 38},
      // Any other offset mode, or none: factors alone.
      {"FAHRENHEIT", "CELSIUS", nullptr, "x", 212, 212 / 1.8},
      {"FAHRENHEIT", "CELSIUS", nullptr, "", 212, 212 / 1.8},
      {"FAHRENHEIT", "CELSIUS", nullptr, "bb", 212, 212 / 1.8},
      {"FAHRENHEIT", "CELSIUS", nullptr, nullptr, 212, 212 / 1.8},
  };
  for (const DimensionCase& c : cases) Check(c);
}

TEST_F(DimensionTest, LookupTables) {
  const DimensionCase cases[] = {
      // IN to MM: from 1, 2, 3 to 10.5, 20.5, 30.5.
      {"IN", "MM", nullptr, "b", 2.04, 20.5},  // within 0.05 of 2
      {"IN", "MM", nullptr, "b", 2, 20.5},
      {"IN", "MM", nullptr, "b", 2.06, 30.5},  // 3 is the first from-value above it
      {"IN", "MM", nullptr, "b", 0.2, 10.5},
      {"IN", "MM", nullptr, "b", -7, 10.5},
      {"in", "mm", nullptr, "b", 1, 10.5},
      {"IN", "MM", "round", "b", 2, 20.5},  // a table value is never rounded
      {"IN", "MM", nullptr, "b", 3.04, 30.5},
      // No match: the factors decide, and rounding applies.
      {"IN", "MM", nullptr, "b", 4, 101.6},
      {"IN", "MM", "round", "b", 4, 102},
      {"IN", "MM", nullptr, "b", kInf, kInf},
      // Unequal columns: the from-value 3 has no partner and is never reached.
      {"YD", "FT", nullptr, "b", 1.5, 6.5},
      {"YD", "FT", nullptr, "b", 2.5, 7.5},
      {"YD", "FT", nullptr, "b", 3, 9},
      // A lookup object without the pair's columns, or no such object.
      {"M", "FT", nullptr, "b", 1, 3.280839895013123},
      {"FT", "IN", nullptr, "b", 1, 12},
      // Only the ordered pair has a table.
      {"MM", "IN", nullptr, "b", 25.4, 1},
  };
  for (const DimensionCase& c : cases) Check(c);

  // An input that is not a number matches no entry; the factors give NaN.
  double in = kNaN;
  double out = kUntouched;
  convert_between_units("IN", "MM", &in, &out, nullptr, "b");
  EXPECT_TRUE(std::isnan(out));
}

TEST_F(DimensionTest, NothingToConvertWith) {
  const DimensionCase cases[] = {
      // Different dimensions: the input, unchanged and not rounded.
      {"FT", "S", nullptr, "b", 1.23456, 1.23456},
      {"FT", "S", "round", "b", 1.23456, 1.23456},
      {"CELSIUS", "M", "round", "b", 21.7, 21.7},
      // A factor missing: nothing is written.
      {"FT", "ROD", nullptr, "b", 1, std::nullopt},
      {"ROD", "FT", "round", "b", 1, std::nullopt},
      // No dimension: nothing is written.
      {"FOO", "FT", nullptr, "b", 1, std::nullopt},
      {"FT", "FOO", nullptr, "b", 1, std::nullopt},
      {"FOO", "BAR", "round", "b", 1, std::nullopt},
      {"", "FT", nullptr, "b", 1, std::nullopt},
      // Equal names ignoring case: the rounding rule alone, no table consulted.
      {"FOO", "foo", "round", "b", 1.23456, 1.23},
      {"FOO", "foo", nullptr, "b", 1.23456, 1.23456},
      {"ROD", "rod", nullptr, "b", 7, 7},
      {"", "", "round", "b", 12.345, 12.3},
      // A factor without a number reads as 0.
      {"M", "ZERO", nullptr, "b", 5, 0},
  };
  for (const DimensionCase& c : cases) Check(c);

  // Dividing by that 0 gives what floating point gives: the offset term
  // 0 x 1 / 0 is not a number, with offsets or without.
  double in = 5;
  double out = kUntouched;
  convert_between_units("ZERO", "M", &in, &out, nullptr, "x");
  EXPECT_TRUE(std::isnan(out));
  out = kUntouched;
  convert_between_units("ZERO", "M", &in, &out, nullptr, "b");
  EXPECT_TRUE(std::isnan(out));

  // Null names and pointers write nothing and do not crash.
  out = kUntouched;
  convert_between_units(nullptr, "FT", &in, &out, nullptr, "b");
  convert_between_units("FT", nullptr, &in, &out, nullptr, "b");
  convert_between_units("FT", "M", nullptr, &out, nullptr, "b");
  convert_between_units("FT", "M", &in, nullptr, nullptr, "b");
  convert_between_units("FT", "ft", nullptr, &out, nullptr, "b");
  EXPECT_EQ(out, kUntouched);
}

// The plan that the driver keeps gives what the conversion itself gives.
TEST_F(DimensionTest, PlanEqualsTheConversion) {
  const char* pairs[][2] = {
      {"FT", "M"},    {"m", "ft"},   {"FAHRENHEIT", "CELSIUS"}, {"KELVIN", "FAHRENHEIT"},
      {"IN", "MM"},   {"YD", "FT"},  {"FT", "IN"},  {"FT", "S"},  {"FT", "ROD"},
      {"FOO", "foo"}, {"FOO", "BAR"}, {"ZERO", "M"}, {"M", "ZERO"}, {"", "FT"},
  };
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-30, 30);
  // Table boundaries, and values that are not ordinary numbers.
  const double specials[] = {0.96, 1, 2.05, 3.05, 3.06, kNaN, kInf, -0.0};
  for (const auto& pair : pairs) {
    for (const char* offset : {"b", "x", static_cast<const char*>(nullptr)}) {
      ConversionPlan plan;
      MakeConversionPlan(pair[0], pair[1], offset, &plan);
      for (const char* rounding : {"round", static_cast<const char*>(nullptr)}) {
        for (int i = 0; i < 200; ++i) {
          double x = i < 8 ? specials[i] : value(rng);
          double direct = kUntouched;
          convert_between_units(pair[0], pair[1], &x, &direct, rounding, offset);
          double planned = kUntouched;
          plan.Apply(x, &planned, RoundingSelected(rounding));
          ASSERT_TRUE(std::memcmp(&direct, &planned, sizeof(double)) == 0 ||
                      (std::isnan(direct) && std::isnan(planned)))
              << pair[0] << " -> " << pair[1] << " of " << x << ": " << direct << " vs "
              << planned;
        }
      }
      EXPECT_EQ(units_is_open(), 0);
    }
  }
}

// --- The properties file's state ---

TEST_F(DimensionTest, LeavesThePropertiesFileAsFound) {
  double in = 10;
  double out = 0;
  convert_between_units("FT", "M", &in, &out, nullptr, "b");
  EXPECT_EQ(units_is_open(), 0);
  convert_between_units("FT", "ROD", &in, &out, nullptr, "b");
  EXPECT_EQ(units_is_open(), 0);
  convert_between_units("FT", "S", &in, &out, nullptr, "b");
  EXPECT_EQ(units_is_open(), 0);

  ASSERT_NE(units_open(), 0);
  for (const char* to : {"M", "ROD", "S", "MM", "FOO"}) {
    convert_between_units("FT", to, &in, &out, nullptr, "b");
    convert_between_units("IN", to, &in, &out, nullptr, "b");
    EXPECT_NE(units_is_open(), 0) << to;
  }
  EXPECT_NE(units_close(), 0);
  EXPECT_EQ(units_is_open(), 0);
}

TEST_F(DimensionTest, TouchesTheFileOnlyWhenItReadsIt) {
  // A properties file that no longer parses shows every attempt to open it
  // in the last object-file failure.
  WriteFile(props() + ".rvx", "[broken\n");
  std::string before = units_last_error();
  double in = 1.5;
  double out = kUntouched;
  convert_between_units("FT", "ft", &in, &out, "round", "b");  // equal names
  EXPECT_EQ(out, 1.5);
  convert_between_units("FT", "FOO", &in, &out, nullptr, "b");  // no dimension
  EXPECT_EQ(std::string(units_last_error()), before);

  // Units of different dimensions open it (the open fails, the copy is made).
  out = kUntouched;
  convert_between_units("FT", "S", &in, &out, nullptr, "b");
  EXPECT_EQ(out, 1.5);
  EXPECT_NE(std::string(units_last_error()), before);
  EXPECT_NE(std::string(units_last_error()).find("props"), std::string::npos)
      << units_last_error();
  EXPECT_EQ(units_is_open(), 0);

  // Without the file, a factor conversion writes nothing.
  out = kUntouched;
  convert_between_units("FT", "M", &in, &out, nullptr, "b");
  EXPECT_EQ(out, kUntouched);
}

// --- Limits of the data model ---

TEST(DimensionLimits, LongNamesAreRefusedNeverCut) {
  TempDir dir;
  const std::string n127(127, 'Q');
  const std::string n128 = n127 + "Q";
  const std::string dim127(127, 'D');
  const std::string long_element(300, '7');
  std::string text =
      "[Equivalent Units ip]\n[Equivalent Units metric]\n[Units and dimensions]\n"
      "[BaseDimenUnitMap]\n"
      "M = \"LENGTH\"\n"
      "\"" + n127 + "\" = \"LENGTH\"\n"
      "\"" + n128 + "\" = \"LENGTH\"\n"
      "A = \"" + dim127 + "\"\nB = \"" + dim127 + "\"\n"
      "C = \"" + dim127 + "D\"\nE = \"" + dim127 + "D\"\n"
      "X1 = \"LENGTH\"\nX2 = \"LENGTH\"\nX3 = \"LENGTH\"\n"
      "[LENGTH]\nM = 1\n"
      "\"" + n127 + "\" = 2\n"
      "\"" + n128 + "\" = 3\n"
      "X1 = 1\nX2 = 2\nX3 = 3\n"
      "X1_TO_X2_LOOKUP = \"long element\"\n"
      "X1_TO_X3_LOOKUP = \"long column\"\n"
      "[\"long element\"]\nX1 = [\"1\", \"" + long_element + "\", \"3\"]\nX2 = [10, 20, 30]\n"
      "[\"long column\"]\nX1 = [\"1\", \"" + std::string(70000, '1') + "\"]\nX3 = [10, 20]\n"
      "[\"" + dim127 + "\"]\nA = 1\nB = 4\n"
      "[\"" + dim127 + "D\"]\nC = 1\nE = 4\n";
  WriteFile(dir / "long.rvx", text);
  ASSERT_EQ(units_initialize((dir / "long").c_str()), 1) << units_last_error();

  struct Case {
    std::string from, to;
    double input;
    std::optional<double> expected;
  } cases[] = {
      {n127, "M", 4, 2},                // 127 characters: converts
      {"M", n127, 1, 2},
      {n128, "M", 4, std::nullopt},     // 128: refused, not cut to the 127 above
      {"M", n128, 1, std::nullopt},
      {"A", "B", 1, 4},                 // dimension name of 127 characters
      {"C", "E", 1, std::nullopt},      // of 128: refused
      {"A", "C", 1.5, 1.5},             // different dimensions: the input
      {"X1", "X2", 0.5, 10},            // before the long element
      {"X1", "X2", 2.5, 5},             // the walk stops there: factors
      {"X1", "X3", 0.5, 0.5 * 3},       // a column too long is no column
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.substr(0, 8) + " " + std::to_string(c.from.size()) + " -> " +
                 c.to.substr(0, 8) + " " + std::to_string(c.to.size()));
    double out = kUntouched;
    convert_between_units(c.from.c_str(), c.to.c_str(), &c.input, &out, nullptr, "b");
    if (c.expected) {
      EXPECT_TRUE(RelNear(out, *c.expected, 1e-15));
    } else {
      EXPECT_EQ(out, kUntouched);
    }
  }
  units_terminate();
}

// --- units_get_dimension ---

TEST_F(DimensionTest, GetDimension) {
  struct Case {
    const char* unit;
    const char* expected;
  } cases[] = {
      {"FT", "LENGTH"}, {"ft", "LENGTH"}, {"CELSIUS", "TEMPERATURE"}, {"AWG", "WIRE"},
      {"FOO", "(unchanged)"}, {"", "(unchanged)"},
  };
  for (const Case& c : cases) {
    char buffer[MENSURA_NAME_MAX];
    std::strcpy(buffer, "(unchanged)");
    units_get_dimension(c.unit, buffer);
    EXPECT_STREQ(buffer, c.expected) << c.unit;
  }
  char buffer[8] = "same";
  units_get_dimension(nullptr, buffer);
  EXPECT_STREQ(buffer, "same");
  units_get_dimension("FT", nullptr);  // no crash
}

TEST(DimensionLimits, GetDimensionRefusesALongDimensionName) {
  TempDir dir;
  const std::string dim127(127, 'D');
  WriteFile(dir / "p.rvx",
            "[Equivalent Units ip]\n[Equivalent Units metric]\n[Units and dimensions]\n"
            "[BaseDimenUnitMap]\nA = \"" + dim127 + "\"\nB = \"" + dim127 + "D\"\n");
  ASSERT_EQ(units_initialize((dir / "p").c_str()), 1) << units_last_error();
  // Guard bytes after the 128 the caller must provide.
  char buffer[MENSURA_NAME_MAX + 16];
  std::memset(buffer, '#', sizeof buffer);
  buffer[0] = '\0';
  units_get_dimension("A", buffer);
  EXPECT_EQ(std::string(buffer), dim127);
  std::strcpy(buffer, "kept");
  units_get_dimension("B", buffer);
  EXPECT_STREQ(buffer, "kept");
  for (std::size_t i = MENSURA_NAME_MAX; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#');
  units_terminate();
}

}  // namespace
}  // namespace mensura::test
