// The query exports against the shipped data: texts of tab-separated
// records, and the size protocol of their buffers.
#include <string>
#include <vector>

#include "mensura.h"
#include "test_support.h"

namespace {

// Runs the text-returning query exports against the units loaded from the data directory. The
// loaded units are library-wide state, so the fixture loads them before a test body and terminates
// them after it. Text asks for the size, allocates and calls again; Lines splits the result into
// records and Has looks for one whole record, so tabs, digits and field order all count. Refused
// input shows as a size of 0, with the reason in units_last_error.
const std::string kData = std::string(MENSURA_SOURCE_DIR) + "/data/";

class QueryTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no query runs without its data.
  void SetUp() override {
    ASSERT_EQ(units_initialize((kData + "units").c_str()), 1) << units_last_error();
  }
  void TearDown() override { units_terminate(); }
};

// A query's whole text, through the size protocol.
template <typename Query>
std::string Text(Query query) {
  // The size includes the closing NUL, so even an empty text would need 1 and 0 is free to mean
  // refusal.
  size_t need = query(nullptr, 0);
  if (need == 0) return "<refused>";
  std::vector<char> buffer(need);
  EXPECT_EQ(query(buffer.data(), buffer.size()), need);
  return std::string(buffer.data());
}

// For "A\nB\n" start moves 0, 2, 4 and stops at the size, so the last newline adds no empty entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

TEST_F(QueryTest, DimensionsWithTheirMakes) {
  std::vector<std::string> lines =
      Lines(Text([](char* b, size_t s) { return units_list_dimensions(b, s); }));
  EXPECT_EQ(lines.front(), "LENGTH\tlength\t1");
  EXPECT_TRUE(Has(lines, "ENERGY\tlength^2 mass time^-2\t1"));
  EXPECT_TRUE(Has(lines, "FREQUENCY\ttime^-1 angle\t1"));
  // A make without base dimensions is written as 1, not left empty.
  EXPECT_TRUE(Has(lines, "CONCENTRATION\t1\t1"));
  EXPECT_TRUE(Has(lines, "TEMPERATURE\ttemperature\t1"));
}

TEST_F(QueryTest, TheBufferIsFilledOnlyWhenTheWholeTextFits) {
  const size_t need = units_list_dimensions(nullptr, 0);
  // A need of 0 would wrap need - 1 to the largest size_t and leave no buffer[0] to look at.
  ASSERT_GT(need, 10u);
  std::vector<char> buffer(need, 'x');
  EXPECT_EQ(units_list_dimensions(buffer.data(), need - 1), need);
  EXPECT_EQ(buffer[0], 'x');  // untouched, not cut short
  EXPECT_EQ(units_list_dimensions(buffer.data(), need), need);
  EXPECT_EQ(buffer[need - 1], '\0');
  EXPECT_EQ(std::string(buffer.data()).size(), need - 1);
}

TEST_F(QueryTest, UnitsOfADimensionWithFactorOffsetAndDefinition) {
  std::vector<std::string> lines =
      Lines(Text([](char* b, size_t s) { return units_list_units("temperature", b, s); }));
  // Fields are name, factor, offset and definition, counted from the base unit: 100 degC gives 100
  // * 1.8 + 32 = 212 degF.
  EXPECT_EQ(lines.front(), "KELVIN\t1\t273.15\tT/K = t/degC + 273.15");
  EXPECT_TRUE(Has(lines, "FAHRENHEIT\t1.8\t32\tt/degF = 1.8 t/degC + 32"));
  lines = Lines(Text([](char* b, size_t s) { return units_list_units("AREA", b, s); }));
  // Factor and offset stay empty but keep their tabs, so the definition is still the fourth field.
  EXPECT_TRUE(Has(lines, "AWG\t\t\tAmerican Wire Gauge (ASTM B258); converts only by table"));
  lines = Lines(Text([](char* b, size_t s) { return units_list_units("MASS", b, s); }));
  EXPECT_TRUE(Has(lines,
                  "TON\t0.001102311310924387903614869006725135169271\t\t1 short ton = 2000 lb "
                  "(TON is the US short ton; LTON the long ton, TONNE the metric)"));
  char buffer[16] = "untouched";
  EXPECT_EQ(units_list_units("NO SUCH", buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_NE(std::string(units_last_error()).find("NO SUCH"), std::string::npos);
}

TEST_F(QueryTest, TheMakeOfANameOrAnExpression) {
  // The factor here runs towards the base units, the reverse of units_list_units: 1 foot is 0.3048
  // m. N*M and LBF-FT share one make yet report different dimensions, so the make alone does not
  // settle the name.
  struct Case {
    const char* unit;
    const char* line;
  } cases[] = {
      {"BTU/(LB*F)", "SPECIFIC HEAT\tlength^2 time^-2 temperature^-1\t4186.8\n"},
      {"N*M", "ENERGY\tlength^2 mass time^-2\t1\n"},  // the first dimension of the make
      {"LBF-FT", "TORQUE\tlength^2 mass time^-2\t1.3558179483314\n"},
      {"M/S3", "\tlength time^-3\t1\n"},  // no dimension has it
      {"feet", "LENGTH\tlength\t0.3048\n"},
      {"AWG", "AREA\t\t\n"},  // by table only
      {"1/S", "\ttime^-1\t1\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Text([&](char* b, size_t s) { return units_unit_make(c.unit, b, s); }), c.line)
        << c.unit;
  // Counted from 1, character 4 is the parenthesis that is never closed.
  EXPECT_EQ(units_unit_make("KG/(M", nullptr, 0), 0u);
  EXPECT_NE(std::string(units_last_error()).find("at character 4"), std::string::npos);
  EXPECT_EQ(units_unit_make(nullptr, nullptr, 0), 0u);
}

TEST_F(QueryTest, TheUnitsAUnitConvertsTo) {
  auto convertible = [](const char* unit) {
    return Lines(Text([unit](char* b, size_t s) { return units_list_convertible(unit, b, s); }));
  };
  // The whole list is compared, order included: a table-only unit reaches just these four, not all
  // of AREA.
  EXPECT_EQ(convertible("AWG"), (std::vector<std::string>{"MM2", "SQMM", "CMIL", "KCMIL"}));
  std::vector<std::string> hz = convertible("HZ");
  EXPECT_TRUE(Has(hz, "RPM"));
  EXPECT_TRUE(Has(hz, "RAD/S"));
  EXPECT_FALSE(Has(hz, "HZ"));
  // An expression also finds named units of its make, while LB/IN3, of another make, stays out.
  std::vector<std::string> psi = convertible("LBF/IN2");
  EXPECT_TRUE(Has(psi, "PSI"));
  EXPECT_TRUE(Has(psi, "KPA"));
  EXPECT_FALSE(Has(psi, "LB/IN3"));
  std::vector<std::string> ft = convertible("FT");
  EXPECT_TRUE(Has(ft, "M"));
  EXPECT_FALSE(Has(ft, "FT"));
  EXPECT_FALSE(Has(ft, "M2"));
}

}  // namespace
