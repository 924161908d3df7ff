// Units as people type them: spellings, aliases, prefixes and expressions,
// against results the data generator worked out exactly from the
// definitions (tests/data/unit-expressions.txt), and the refusals with the
// position of the fault.
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "convert/exact.h"
#include "convert/expression.h"
#include "mensura.h"
#include "test_support.h"

namespace {

using mensura::test::RelNear;

const std::string kData = std::string(MENSURA_SOURCE_DIR) + "/data/";

class ExpressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(units_initialize((kData + "units").c_str()), 1) << units_last_error();
  }
  void TearDown() override { units_terminate(); }
};

struct TypedCase {
  int line;
  std::string value, from, to, expected;
};

std::vector<TypedCase> ReadCases() {
  std::ifstream in(std::string(MENSURA_TEST_DATA_DIR) + "/unit-expressions.txt");
  std::vector<TypedCase> cases;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, '\t')) f.push_back(field);
    if (f.size() == 4) cases.push_back({number, f[0], f[1], f[2], f[3]});
  }
  return cases;
}

TEST_F(ExpressionTest, TypedConversionsGiveTheExactResults) {
  const std::vector<TypedCase> cases = ReadCases();
  ASSERT_GT(cases.size(), 300u);  // the fixture is there and read whole
  for (const TypedCase& c : cases) {
    double value = std::stod(c.value);
    double expected = std::stod(c.expected);
    double out = std::nan("");
    std::string where = "line " + std::to_string(c.line) + ": " + c.value + " " + c.from +
                        " -> " + c.to;
    // The checked conversion, as a host calls it.
    ASSERT_EQ(units_convert(c.from.c_str(), c.to.c_str(), &value, &out, "", "b"), UNITS_OK)
        << where << ": " << units_last_error();
    // Factors are read from their shortest double texts, so a result is
    // within a few units in the last place of the exact one.
    if (expected == 0)
      EXPECT_NEAR(out, 0.0, 1e-12) << where;
    else
      EXPECT_TRUE(RelNear(out, expected, 4e-15)) << where << ": got " << out;
  }
}

struct Refusal {
  const char* from;
  const char* to;
  int side;               // 0 from, 1 to, 2 the pair
  std::size_t position;   // byte offset of the fault in the refused text
  const char* reason;     // a part of the reason
};

TEST_F(ExpressionTest, MalformedAndAmbiguousTextsAreRefusedWithThePosition) {
  const std::vector<Refusal> cases = {
      {"FT/", "M", 0, 3, "expected a unit"},
      {"M", "N*(M", 1, 2, "'(' without its ')'"},
      {"N*M)", "J", 0, 3, "')' without its '('"},
      {"FOO/S", "M/S", 0, 0, "unknown unit 'FOO'"},
      {"KG/FOOBAR", "KG/M3", 0, 3, "unknown unit 'FOOBAR'"},
      {"  KG/FOO", "KG/M3", 0, 5, "unknown unit 'FOO'"},
      {"MN", "N", 0, 0, "ambiguous"},
      {"KG*MN", "N*KG", 0, 3, "ambiguous"},
      {"PW", "W", 0, 0, "ambiguous"},
      {"M/S^", "M/S2", 0, 4, "a power needs a whole number"},
      {"M^99", "M2", 0, 2, "power too large"},
      {"M^4444488888888888888888", "M2", 0, 2, "power too large"},  // no overflow on the way
      {"(((M^12)^12)^12)", "M", 0, 2, "power too large"},             // nor powers of powers
      {"(((PPM^9)^9)^9)", "PPM", 0, 1, "power too large"},           // nor a size that explodes
      {"2*FT", "FT", 0, 0, "a number cannot be part of a unit"},
      {"1.5/S", "HZ", 0, 0, "a number cannot be part of a unit"},
      {"M\xE2\x81\xBB", "M", 0, 1, "superscript minus"},
      {"C", "M", 0, 0, "only against a TEMPERATURE"},
      {"AWG*M", "M3", 0, 0, "converts only by table"},
      {"", "M", 0, 0, "no unit given"},
      {"((((((((((((((((((M))))))))))))))))))", "M", 0, 17, "nested too deep"},
      {"FT", "KG", 2, 0, "cannot convert FT (LENGTH, length) to KG (MASS, mass)"},
      {"N*M", "M/S", 2, 0, "cannot convert"},
      {"1/S", "HZ", 2, 0, "time^-1"},  // a rate is not a frequency: a cycle is an angle
      {"N-M", "J", 2, 0, "TORQUE"},   // two names the data keeps apart
      {"KVA", "KW", 2, 0, "APPARENT POWER"},
  };
  for (const Refusal& c : cases) {
    double out = 7.0;
    mensura::ExpressionError error;
    int side = -1;
    EXPECT_FALSE(mensura::ConvertUnitTexts(c.from, c.to, 1.0, &out, &error, &side))
        << c.from << " -> " << c.to;
    EXPECT_EQ(side, c.side) << c.from << " -> " << c.to;
    if (c.side != 2) {
      EXPECT_EQ(error.position, c.position) << c.from << ": " << error.reason;
    }
    EXPECT_NE(error.reason.find(c.reason), std::string::npos)
        << c.from << " -> " << c.to << ": " << error.reason;
    EXPECT_EQ(out, 7.0);
  }
  std::string long_text(200, 'M');
  mensura::ExpressionError error;
  int side = -1;
  double out = 0;
  EXPECT_FALSE(mensura::ConvertUnitTexts(long_text, "M", 1, &out, &error, &side));
  EXPECT_NE(error.reason.find("at most 127"), std::string::npos);
}

TEST_F(ExpressionTest, TheDataNamesWinOverEveryOtherReading) {
  // MPA is the data's megapascal (not milli-peta-anything), MIN the minute,
  // N/MM2 and LBF-FT named units; an alias never shadows a name.
  struct Case {
    const char* from;
    const char* to;
    double expected;
  } cases[] = {
      {"MPA", "PA", 1e6}, {"MIN", "S", 60}, {"MW", "W", 1e6}, {"MM", "M", 1e-3},
      {"MS", "S", 1e-3},  {"MA", "A", 1e-3}, {"MHZ", "HZ", 1e6}, {"T", "KG", 1000},
      {"H", "S", 3600},   {"K", "DEGC", -273.15},
  };
  for (const Case& c : cases) {
    double out = 0;
    mensura::ExpressionError error;
    int side = -1;
    ASSERT_TRUE(mensura::ConvertUnitTexts(c.from, c.to, c.expected == -273.15 ? 0 : 1, &out,
                                          &error, &side))
        << c.from << ": " << error.reason;
    EXPECT_TRUE(RelNear(out, c.expected, 1e-15)) << c.from << " -> " << c.to << ": " << out;
  }
  mensura::ExpressionPlan plan;
  mensura::ExpressionError error;
  int side = -1;
  ASSERT_TRUE(mensura::PlanExpressionConversion("inches", "°F", &plan, &error, &side) == false);
  ASSERT_TRUE(mensura::PlanExpressionConversion("inches", "FEET", &plan, &error, &side));
  EXPECT_EQ(plan.kind, mensura::ExpressionPlan::Kind::kNames);  // through the data's own rules
  EXPECT_EQ(plan.from, "IN");
  EXPECT_EQ(plan.to, "FT");
  ASSERT_TRUE(mensura::PlanExpressionConversion("BTU/(LB*F)", "KJ/(KG*K)", &plan, &error, &side));
  EXPECT_EQ(plan.kind, mensura::ExpressionPlan::Kind::kFactor);
  EXPECT_EQ(plan.factor, 4.1868);  // 1055.05585262 / 0.45359237 x 1.8 / 1000, rounded once
}

TEST_F(ExpressionTest, TheCheckedConversionReportsEachRefusal) {
  struct Case {
    const char* from;
    const char* to;
    int status;
    const char* reason;
  } cases[] = {
      {"FT/", "M", UNITS_UNKNOWN_FROM, "expected a unit (at character 4 of 'FT/')"},
      {"M", "KG/(M", UNITS_UNKNOWN_TO, "'(' without its ')' (at character 4 of 'KG/(M')"},
      {"MN", "N", UNITS_UNKNOWN_FROM, "ambiguous"},
      {"N*M", "M/S", UNITS_DIMENSION_MISMATCH, "cannot convert N*M"},
      {"BOGUS", "M", UNITS_UNKNOWN_FROM, "no table knows the unit BOGUS"},  // the data's own words
      {"FEET", "BOGUS", UNITS_UNKNOWN_TO, "no table knows the unit BOGUS"},
      {"FT", "KG", UNITS_DIMENSION_MISMATCH, "of dimension LENGTH"},  // names: as before
  };
  for (const Case& c : cases) {
    double in = 1, out = 5;
    EXPECT_EQ(units_convert(c.from, c.to, &in, &out, "", "b"), c.status) << c.from;
    EXPECT_EQ(out, 5) << c.from;
    EXPECT_NE(std::string(units_last_error()).find(c.reason), std::string::npos)
        << c.from << ": " << units_last_error();
  }
  // An array: resolved once, every value checked before any is written.
  double in[3] = {1, 2, std::nan("")};
  double out[3] = {0, 0, 0};
  size_t failed = 99;
  EXPECT_EQ(units_convert_many("LB/FT^3", "KG/M3", in, out, 2, "", "b", &failed), UNITS_OK);
  EXPECT_EQ(failed, 2u);
  EXPECT_TRUE(RelNear(out[1], 2 * 0.45359237 / (0.3048 * 0.3048 * 0.3048), 1e-15));
  out[0] = out[1] = 0;
  EXPECT_EQ(units_convert_many("LB/FT^3", "KG/M3", in, out, 3, "", "b", &failed),
            UNITS_NOT_FINITE);
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(out[0], 0);
  // The rounding rule and the offset mode as for named units.
  double v = 100, r = 0;
  EXPECT_EQ(units_convert("KPA", "LBF/IN^2", &v, &r, "round", "b"), UNITS_OK);
  EXPECT_EQ(r, 14.5);
  v = 212;
  EXPECT_EQ(units_convert("°F", "°C", &v, &r, "", "b"), UNITS_OK);
  EXPECT_EQ(r, 100);
  EXPECT_EQ(units_convert("°F", "°C", &v, &r, "", ""), UNITS_OK);
  EXPECT_TRUE(RelNear(r, 212 / 1.8, 1e-15));
}

TEST_F(ExpressionTest, TheSeedConversionKnowsNoneOfTheNewReadings) {
  // units_adjust keeps its behaviour: an alias or an expression is a name
  // that no table knows, so nothing is written.
  for (const char* from : {"INCH", "N*M", "°C", "KG/M^3"}) {
    double in = 1, out = -1;
    char unit[MENSURA_NAME_MAX] = "";
    EXPECT_EQ(units_adjust(from, "M", &in, &out, unit, "", "b"), 1) << from;
    EXPECT_EQ(out, -1) << from;
  }
}

// Typed conversions and queries from many threads while another thread
// loads the data again and again: every answer is the single-thread one.
TEST_F(ExpressionTest, TypedConversionsAndQueriesBesideReloads) {
  const double in = 1000.0;
  double answer = 0;
  ASSERT_EQ(units_convert("KG/M^3", "LB/FT^3", &in, &answer, nullptr, nullptr), UNITS_OK);
  const size_t make_size = units_unit_make("BTU/(LB*F)", nullptr, 0);
  ASSERT_GT(make_size, 0u);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 100; ++round) {
        double out = -1;
        if (units_convert("KG/M^3", "LB/FT^3", &in, &out, nullptr, nullptr) != UNITS_OK ||
            out != answer)
          ++wrong;
        char make[128];
        if (units_unit_make("BTU/(LB*F)", make, sizeof make) != make_size) ++wrong;
      }
    });
  }
  std::thread loader([&] {
    while (!stop.load())
      if (units_initialize((kData + "units").c_str()) != 1) ++wrong;
  });
  for (std::thread& t : threads) t.join();
  stop = true;
  loader.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ExactNumbers, DecimalsAreReadExactlyAndRoundedOnce) {
  mpq_class q;
  ASSERT_TRUE(mensura::ParseExactDecimal("0.3048", &q));
  EXPECT_EQ(q, mpq_class(381, 1250));
  ASSERT_TRUE(mensura::ParseExactDecimal("-6.4516E-4", &q));
  EXPECT_EQ(q, mpq_class(-16129, 25000000));
  ASSERT_TRUE(mensura::ParseExactDecimal("1e3", &q));
  EXPECT_EQ(q, 1000);
  for (const char* bad : {"", "-", ".", "1e", "1e+", "inf", "nan", "0x10", " 1", "1 ", "1.2.3"})
    EXPECT_FALSE(mensura::ParseExactDecimal(bad, &q)) << bad;
  // Correct rounding: 1/3 and 2/3, a tie that goes to even, and a value
  // a hair above the tie that goes up.
  EXPECT_EQ(mensura::RoundedDouble(mpq_class(1, 3)), 1.0 / 3);
  EXPECT_EQ(mensura::RoundedDouble(mpq_class(-2, 3)), -2.0 / 3);
  mpq_class tie = mpq_class(1) + mpq_class(1, mpz_class(1) << 53);  // 1 + 2^-53
  EXPECT_EQ(mensura::RoundedDouble(tie), 1.0);
  mpq_class above = tie + mpq_class(1, mpz_class(1) << 80);
  EXPECT_EQ(mensura::RoundedDouble(above), std::nextafter(1.0, 2.0));
  EXPECT_EQ(mensura::RoundedDouble(mpq_class(1, 10)), 0.1);
  EXPECT_EQ(mensura::RoundedDouble(mpq_class(0)), 0.0);
}

}  // namespace
