// units_convert and units_convert_many: every failure has its own status,
// leaves the output as it was and says why in units_last_error; every
// success gives the bits units_adjust gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "alloc_failure_support.h"
#include "convert_test_support.h"
#include "mensura.h"
#include "platform/slottree.h"
#include "state/state.h"

namespace mensura::test {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares the stored bytes, where == would fail twice: a NaN left untouched would count as
// changed, and 0.0 would pass for -0.0.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class CheckedConversionTest : public ConvertTest {};

// One row drives both calls: input goes alone to units_convert and as the middle value of three to
// units_convert_many, and both must return status.
struct FailureCase {
  const char* from;
  const char* to;
  double input;
  int status;
  std::vector<const char*> reason;  // words the sentence must hold
};

// The M to MM row overflows in the result, not the input: 1e306 is finite, but times 1000 it is
// 1e309, past the largest double of about 1.8e308.
TEST_F(CheckedConversionTest, EachFailureHasItsStatusAndLeavesTheOutput) {
  const std::vector<FailureCase> cases = {
      {"FOO", "M", 1, UNITS_UNKNOWN_FROM, {"FOO", "no table knows"}},
      {"M", "FOO", 1, UNITS_UNKNOWN_TO, {"FOO", "no table knows"}},
      {"FOO", "foo", 1, UNITS_UNKNOWN_FROM, {"FOO"}},  // equal names, but nobody's unit
      {"ROD", "M", 1, UNITS_UNKNOWN_FROM, {"ROD", "LENGTH", "no factor"}},
      {"M", "ROD", 1, UNITS_UNKNOWN_TO, {"ROD", "LENGTH", "no factor"}},
      {"PSI", "FT", 40, UNITS_DIMENSION_MISMATCH, {"PSI", "PRESSURE", "FT", "LENGTH"}},
      {"MYPSI", "KFT", 40, UNITS_DIMENSION_MISMATCH, {"MYPSI (defined on PSI)", "KFT (defined on FT)"}},
      {"KFT", "BOGUS", -1, UNITS_UNKNOWN_TO, {"BOGUS"}},
      {"S", "L1", 1, UNITS_DIMENSION_MISMATCH, {"TIME", "LETTERS"}},
      {"FT", "M", kInf, UNITS_NOT_FINITE, {"not a finite number"}},
      {"FT", "M", -kInf, UNITS_NOT_FINITE, {"not a finite number"}},
      {"FT", "M", kNaN, UNITS_NOT_FINITE, {"not a finite number"}},
      {"M", "MM", 1e306, UNITS_NOT_FINITE, {"beyond the range"}},
      {"M", "M", kInf, UNITS_NOT_FINITE, {"not a finite number"}},
  };
  for (const FailureCase& c : cases) {
    for (bool same : {false, true}) {
      SCOPED_TRACE(std::string(c.from) + " -> " + c.to + (same ? " in place" : ""));
      double in = c.input;
      double out = kUntouched;
      // In place, the output is the input variable itself, so a failed call must leave the
      // caller's input as it was too.
      double* output = same ? &in : &out;
      const double before = *output;
      EXPECT_EQ(units_convert(c.from, c.to, &in, output, "round", "b"), c.status);
      EXPECT_TRUE(SameBits(*output, before)) << *output;
      const std::string why = units_last_error();
      for (const char* word : c.reason) EXPECT_NE(why.find(word), std::string::npos) << why;
      // Besides the row's own words, the sentence must name the pair as the caller spelled it,
      // such as "FOO to M".
      EXPECT_NE(why.find(std::string(c.from) + " to " + c.to), std::string::npos) << why;

      // The row's value sits between two ordinary ones, so the index reported tells the kinds of
      // failure apart: 1 for a bad value, 0 for a bad pair. The 1 before it might convert well,
      // yet outputs[0] must stay unwritten as well.
      double ins[3] = {1, c.input, 2};
      double outs[3] = {kUntouched, kUntouched, kUntouched};
      double* outputs = same ? ins : outs;
      const double first = outputs[0];
      // 99 is neither index the call may report, so a call that never sets it is caught.
      std::size_t failed = 99;
      EXPECT_EQ(units_convert_many(c.from, c.to, ins, outputs, 3, "round", "b", &failed),
                c.status);
      EXPECT_TRUE(SameBits(outputs[0], first) && SameBits(outputs[2], same ? 2.0 : kUntouched));
      // A failure of the value names the value; a failure of the pair, index 0.
      EXPECT_EQ(failed, c.status == UNITS_NOT_FINITE ? 1u : 0u);
    }
  }
}

TEST_F(CheckedConversionTest, RefusedArguments) {
  // A name of 128 characters is refused in either position, just like a null or empty one.
  const std::string n128(128, 'F');
  double in = 2;
  double out = kUntouched;
  struct Case {
    const char* from;
    const char* to;
    const double* input;
    double* output;
  } cases[] = {
      {nullptr, "M", &in, &out},      {"", "M", &in, &out},           {"FT", nullptr, &in, &out},
      {"FT", "", &in, &out},          {"FT", "M", nullptr, &out},     {"FT", "M", &in, nullptr},
      {n128.c_str(), "M", &in, &out}, {"FT", n128.c_str(), &in, &out},
  };
  // All cases share out and none resets it, so a write by one case also fails the check in those
  // after it. The null last argument shows that the failed index is optional.
  for (const Case& c : cases) {
    EXPECT_EQ(units_convert(c.from, c.to, c.input, c.output, nullptr, "b"), UNITS_BAD_ARGUMENT);
    EXPECT_EQ(units_convert_many(c.from, c.to, c.input, c.output, 1, nullptr, "b", nullptr),
              UNITS_BAD_ARGUMENT);
    EXPECT_EQ(out, kUntouched);
    EXPECT_NE(std::string(units_last_error()).find("bad argument"), std::string::npos);
  }
  // Arrays that overlap without being one: refused, nothing written.
  double values[4] = {1, 2, 3, 4};
  // Reads values[0] to values[2] and writes values[1] to values[3]: a plain forward loop would
  // overwrite values[1] before reading it.
  EXPECT_EQ(units_convert_many("FT", "M", values, values + 1, 3, nullptr, "b", nullptr),
            UNITS_BAD_ARGUMENT);
  EXPECT_EQ(values[1], 2);
  // No values: the pair alone is checked.
  EXPECT_EQ(units_convert_many("FT", "M", values, values, 0, nullptr, "b", nullptr), UNITS_OK);
  // A count of 0 does not skip the check of the pair: length to pressure is still a mismatch.
  EXPECT_EQ(units_convert_many("FT", "PSI", values, values, 0, nullptr, "b", nullptr),
            UNITS_DIMENSION_MISMATCH);
}

TEST_F(CheckedConversionTest, StatusTexts) {
  const int statuses[] = {UNITS_OK,         UNITS_UNKNOWN_FROM, UNITS_UNKNOWN_TO,
                          UNITS_DIMENSION_MISMATCH, UNITS_OUTSIDE_TABLE, UNITS_BAD_ARGUMENT,
                          UNITS_NO_MEMORY,  UNITS_NOT_FINITE,   UNITS_NO_PROPERTIES};
  std::vector<std::string> seen;
  for (int s : statuses) {
    std::string text = units_status_text(s);
    EXPECT_FALSE(text.empty());
    // Each text must differ from those before it, so a status added with a copied text fails here.
    for (const std::string& other : seen) EXPECT_NE(text, other);
    seen.push_back(text);
  }
  EXPECT_STREQ(units_status_text(-1), "unknown status");
  // 9 must stay outside the statuses: a new one given that value, with a text of its own, makes
  // this line fail.
  EXPECT_STREQ(units_status_text(9), "unknown status");
}

TEST_F(CheckedConversionTest, UnreadablePropertiesFile) {
  // props() is the path without its extension, which has to be added to reach the file.
  std::remove((props() + ".rvx").c_str());
  double in = 1;
  double out = kUntouched;
  EXPECT_EQ(units_convert("FT", "M", &in, &out, nullptr, "b"), UNITS_NO_PROPERTIES);
  EXPECT_EQ(out, kUntouched);
  EXPECT_NE(std::string(units_last_error()).find(props() + ".rvx is missing"), std::string::npos)
      << units_last_error();
  // The map alone tells different dimensions apart.
  EXPECT_EQ(units_convert("FT", "PSI", &in, &out, nullptr, "b"), UNITS_DIMENSION_MISMATCH);
}

// Successes: the bits of units_adjust, for every kind of conversion the
// fixture holds (tables, offsets, definitions both ways, rounding).
TEST_F(CheckedConversionTest, SuccessesGiveTheBitsOfUnitsAdjust) {
  struct Case {
    const char* from;
    const char* to;
    double input;
  } cases[] = {
      {"FT", "M", 10},       {"IN", "MM", 2.04},    {"IN", "MM", 7.3},  {"YD", "FT", 2},
      {"FAHRENHEIT", "CELSIUS", 212},    {"CELSIUS", "KELVIN", -40},   {"KFT", "M", 1.234},
      {"M", "KFT", 380},     {"KSI", "PSI", 3},     {"CM", "M", 12},   {"ft", "FT", 0.123456},
      {"HALFM", "FT", 7},    {"MILLIKPA", "PSI", 5}, {"ROD", "ROD", 3}, {"PLAINFT", "M", 2},
  };
  // ROD to ROD succeeds although ROD to M fails for want of a factor: a known unit needs none to
  // convert to itself.
  for (const Case& c : cases) {
    for (const char* rounding : {"", "round"}) {
      for (bool same : {false, true}) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " " + rounding + (same ? " in place" : ""));
        // Each function gets its own copy of the input, because an in-place call overwrites it.
        double in_a = c.input;
        double out_a = kUntouched;
        char buffer[MENSURA_NAME_MAX];
        ASSERT_EQ(units_adjust(c.from, c.to, &in_a, same ? &in_a : &out_a, buffer, rounding, "b"), 1);
        double in_c = c.input;
        double out_c = kUntouched;
        ASSERT_EQ(units_convert(c.from, c.to, &in_c, same ? &in_c : &out_c, rounding, "b"),
                  UNITS_OK)
            << units_last_error();
        EXPECT_TRUE(SameBits(same ? in_a : out_a, same ? in_c : out_c));
        double ins[5] = {c.input, c.input, c.input, c.input, c.input};
        double outs[5];
        std::size_t failed = 0;
        ASSERT_EQ(units_convert_many(c.from, c.to, ins, same ? ins : outs, 5, rounding, "b",
                                     &failed),
                  UNITS_OK);
        // On success the failed index equals the count, one past the last value.
        EXPECT_EQ(failed, 5u);
        // Both arrays have five elements, so the conditional yields an array that the loop can
        // walk; with different sizes they would decay to pointers and this would not compile.
        for (double v : same ? ins : outs) EXPECT_TRUE(SameBits(v, same ? in_a : out_a));
      }
    }
  }
}

// Each round lets one more allocation succeed than the last and fails all the later ones. The test
// ends at the first round that succeeds with no allocation refused; a success despite a refusal
// goes on to the next round.
TEST_F(CheckedConversionTest, OutOfMemoryIsAStatusWithNothingWritten) {
  const std::string text = ReadFile(props() + ".rvx");
  for (long at = 0; at < 5000; ++at) {
    // A changed file, so that the conversion reads it again.
    WriteFile(props() + ".rvx", text + std::string(at % 2 + 1, '#') + "\n");
    double in = 3;
    double out = kUntouched;
    g_allocations = 0;
    g_fail_rest = true;
    // Set last, as this arms the counter: an allocation between here and the call would be counted
    // and could fail.
    g_fail_at = at;
    int status = units_convert("IN", "MM", &in, &out, nullptr, "b");
    const bool failed = g_failed;
    g_failed = false;
    // Disarmed before any check runs, since the test macros may allocate themselves. With -1 here,
    // g_fail_rest has no effect although it stays true.
    g_fail_at = -1;
    if (status == UNITS_OK) {
      // The fixture's data decide this value: 25.4 to the inch would give 76.2 for 3.
      EXPECT_EQ(out, 30.5);
      if (!failed) return;
    } else {
      EXPECT_EQ(status, UNITS_NO_MEMORY);
      EXPECT_EQ(out, kUntouched);
    }
  }
  // Reached only if all 5000 rounds met a failed allocation; without it the test would pass having
  // never seen a full conversion.
  ADD_FAILURE() << "the conversion never got to the end";
}

// The shipped data: every pair of its units (with the inch-pound project and
// the basis loaded), each way of calling.
class ShippedPairsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string data = std::string(MENSURA_SOURCE_DIR) + "/data/";
    ASSERT_EQ(units_initialize((data + "units").c_str()), 1) << units_last_error();
    ASSERT_EQ(units_load_project((data + "project-ip").c_str(), (data + "basis").c_str()), 1);
  }
  // Releases the tables, so that no later test finds the shipped data still loaded.
  void TearDown() override { units_terminate(); }
};

TEST_F(ShippedPairsTest, EveryPairConvertsAsUnitsAdjustOrSaysWhyNot) {
  std::vector<std::string> units;
  // The list's type is spelled out so that each Table converts to its tree pointer. The names are
  // copied into strings, and one held by both tables is merely walked twice.
  for (const CBSTree* tree : std::initializer_list<const CBSTree*>{base_dimen_unit_map, project_definitions}) {
    for (std::size_t i = 0; i < tree->Count(); ++i) units.push_back(tree->At(i).Info());
  }
  // Nearly empty tables would let the walk below pass without testing much.
  ASSERT_GT(units.size(), 100u);
  ASSERT_EQ(units_open(), 1);  // one parse for the whole walk
  long converted = 0;
  for (const std::string& from : units) {
    for (const std::string& to : units) {
      for (double x : {1.0, -40.0, 12.5}) {
        for (bool same : {false, true}) {
          // Only 12.5 is rounded; 1 and -40 compare the unrounded results.
          const char* rounding = x == 12.5 ? "round" : "";
          double in_a = x;
          double out_a = kUntouched;
          char buffer[MENSURA_NAME_MAX];
          // The return value is not looked at: the status of units_convert below decides whether
          // the two outputs must agree.
          units_adjust(from.c_str(), to.c_str(), &in_a, same ? &in_a : &out_a, buffer, rounding,
                       "b");
          double in_c = x;
          double out_c = kUntouched;
          int status = units_convert(from.c_str(), to.c_str(), &in_c, same ? &in_c : &out_c,
                                     rounding, "b");
          const double adjusted = same ? in_a : out_a;
          const double checked = same ? in_c : out_c;
          if (status == UNITS_OK) {
            ++converted;
            ASSERT_TRUE(SameBits(adjusted, checked))
                << from << " -> " << to << " " << x << (same ? " in place" : "") << ": "
                << adjusted << " and " << checked;
          } else {
            ASSERT_TRUE(SameBits(checked, same ? x : kUntouched)) << from << " -> " << to;
            // Only these fail among the shipped units: different dimensions,
            // the gauge, which converts by its tables alone (a value beyond
            // them; a pair without one), and a negative area to a metric size.
            const bool gauge = EqualsIgnoreCase(from, "AWG") || EqualsIgnoreCase(to, "AWG") ||
                               (EqualsIgnoreCase(to, "SQMM") && status == UNITS_OUTSIDE_TABLE);
            // For example, a result of UNITS_OUTSIDE_TABLE is accepted for a pair ending in SQMM,
            // but UNITS_UNKNOWN_TO for that pair only if it starts from AWG.
            ASSERT_TRUE(status == UNITS_DIMENSION_MISMATCH ||
                        (gauge && (status == UNITS_OUTSIDE_TABLE || status == UNITS_UNKNOWN_FROM ||
                                   status == UNITS_UNKNOWN_TO)))
                << from << " -> " << to << ": " << units_last_error();
          }
        }
      }
    }
  }
  EXPECT_EQ(units_close(), 1);
  // Keeps the walk from passing on refusals alone. A pair that converts adds up to 6: three
  // values, each in place and apart.
  EXPECT_GT(converted, static_cast<long>(units.size()));
}

}  // namespace
}  // namespace mensura::test
