// Number-and-units attribute values: reading, converting, writing.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "alloc_failure_support.h"
#include "mensura.h"
#include "objvalues/values.h"
#include "platform/objfile.h"
#include "test_support.h"

namespace mensura::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const std::string kDataDir = std::string(MENSURA_TEST_DATA_DIR) + "/values";

// A copy of the value fixture in a fresh folder, with the unit tables of the
// small properties file loaded for conversions.
class ObValues : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "values.rvx", ReadFile(kDataDir + "/values.rvx"));
    WriteFile(dir_ / "props.rvx", ReadFile(kDataDir + "/props.rvx"));
    ASSERT_EQ(units_initialize(props_.c_str()), 1);
  }
  void TearDown() override { units_terminate(); }

  // The stored text and type of an attribute, read straight from the file.
  struct Stored {
    bool found = false;
    std::string text, type;
  };
  static Stored Read(const std::string& path, const char* object, const char* attribute) {
    Stored s;
    char text[4096] = "", type[16] = "";
    double number = 0;
    if (!objfile_open_read(path.c_str())) return s;
    s.found = objfile_read_typed(path.c_str(), object, attribute, text, sizeof text, type,
                                 sizeof type, &number, "inherit") != 0;
    objfile_close(path.c_str());
    s.text = text;
    s.type = type;
    return s;
  }

  TempDir dir_;
  const std::string values_ = dir_ / "values";
  const std::string props_ = dir_ / "props";
};

// A caller's unit buffer of the documented size, with guard bytes behind it.
struct UnitBuffer {
  char bytes[MENSURA_NAME_MAX + 16];
  UnitBuffer() {
    std::memset(bytes, 'G', sizeof bytes);
    std::strcpy(bytes, "junk");
  }
  bool GuardsIntact() const {
    for (std::size_t i = MENSURA_NAME_MAX; i < sizeof bytes; ++i)
      if (bytes[i] != 'G') return false;
    return true;
  }
};

// ------------------------------------------------------------------ reading

struct ReadCase {
  const char* attribute;
  int result;
  double number;
  const char* unit;
};

TEST_F(ObValues, ReadDecisionTable) {
  const ReadCase cases[] = {
      {"length", 1, 12.5, "FT"},
      {"negative", 1, -3.25, "M"},
      {"extra", 1, 1.5, "FT"},           // further elements are ignored
      {"no_unit", 1, 3.0, ""},
      {"not_a_number", 0, 0.0, "M"},     // the unit is delivered anyway
      {"empty_number", 0, 0.0, "M"},
      {"listed_zero", 0, 0.0, "FT"},     // a listed 0 is no value
      {"listed_nan", 1, kNaN, "CELSIUS"},
      {"listed_inf", 1, -kInf, "M"},
      {"bare", 1, 42.5, ""},
      {"bare_zero", 1, 0.0, ""},         // a bare 0 is a value
      {"bare_padded", 1, 7.5, ""},
      {"bare_words", 0, 12.0, ""},       // the number the read stored stays
      {"empty", 0, 0.0, ""},
      {"real", 1, 7.25, ""},             // a number attribute: no unit
      {"real_zero", 1, 0.0, ""},
      {"missing", 0, 0.0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    double number = 99.0;
    UnitBuffer unit;
    EXPECT_EQ(ob_get_number_and_units(values_.c_str(), "Pump", c.attribute, &number,
                                      unit.bytes),
              c.result);
    if (std::isnan(c.number)) {
      EXPECT_TRUE(std::isnan(number));
    } else {
      EXPECT_EQ(number, c.number);
    }
    EXPECT_STREQ(unit.bytes, c.unit);
    EXPECT_TRUE(unit.GuardsIntact());
  }
  EXPECT_EQ(objfile_is_open(values_.c_str()), 0);  // every read closed what it opened
}

TEST_F(ObValues, ReadOfMissingObjectOrFileGivesNothing) {
  const std::string no_file = dir_ / "absent";
  for (const auto& [path, object] : {std::pair{values_, "Motor"}, std::pair{no_file, "Pump"}}) {
    double number = 5.0;
    UnitBuffer unit;
    EXPECT_EQ(ob_get_number_and_units(path.c_str(), object, "length", &number, unit.bytes), 0);
    EXPECT_EQ(number, 0.0);
    EXPECT_STREQ(unit.bytes, "");
  }
  EXPECT_FALSE(FileExists(no_file + ".rvx"));
}

TEST_F(ObValues, NullArgumentsAreRefused) {
  double number = 5.0;
  char unit[MENSURA_NAME_MAX] = "junk";
  EXPECT_EQ(ob_get_number_and_units(nullptr, "Pump", "length", &number, unit), 0);
  EXPECT_EQ(number, 0.0);
  EXPECT_STREQ(unit, "");
  EXPECT_EQ(ob_get_number_and_units(values_.c_str(), "Pump", "length", nullptr, unit), 0);
  EXPECT_EQ(ob_get_number_and_units(values_.c_str(), "Pump", "length", &number, nullptr), 0);
  EXPECT_EQ(ob_get_and_adjust(values_.c_str(), nullptr, "length", &number, "M"), 0);
  EXPECT_EQ(ob_add_number_and_units(values_.c_str(), "Pump", "length", 1.0, nullptr), 0);
  EXPECT_EQ(ob_add_number_and_units(values_.c_str(), "Pump", nullptr, 1.0, "M"), 0);
  EXPECT_EQ(ob_adjust_and_add(values_.c_str(), "Pump", "length", 1.0, "M", nullptr, unit), 0);
  EXPECT_EQ(ob_adjust_and_add(values_.c_str(), "Pump", "length", 1.0, nullptr, &number, unit),
            0);
  EXPECT_EQ(ob_display_rect2(nullptr), 0);
  EXPECT_EQ(Read(values_, "Pump", "length").text, "12.500000\nFT");
}

// Values at and past the buffers' limits, written by the test itself.
TEST_F(ObValues, LimitsOfTheReadBuffers) {
  const std::string path = dir_ / "limits";
  const std::string unit127(127, 'U'), unit128(128, 'U');
  const std::string number299 = std::string(296, '0') + "1.5";  // 299 characters
  const std::string number300 = "0" + number299;
  const std::string bare1023 = std::string(1020, ' ') + "7.5";
  const std::string bare1024 = " " + bare1023;
  ASSERT_NE(objfile_open_update(path.c_str()), 0);
  objfile_write_text(path.c_str(), "L", "unit127", ("2.000000\n" + unit127).c_str());
  objfile_write_text(path.c_str(), "L", "unit128", ("2.000000\n" + unit128).c_str());
  objfile_write_text(path.c_str(), "L", "number299", (number299 + "\nFT").c_str());
  objfile_write_text(path.c_str(), "L", "number300", (number300 + "\nFT").c_str());
  objfile_write_text(path.c_str(), "L", "bare1023", bare1023.c_str());
  objfile_write_text(path.c_str(), "L", "bare1024", bare1024.c_str());
  ASSERT_NE(objfile_close(path.c_str()), 0);

  const ReadCase cases[] = {
      {"unit127", 1, 2.0, unit127.c_str()},
      {"unit128", 0, 0.0, ""},  // refused: the caller's buffer holds 128 bytes
      {"number299", 1, 1.5, "FT"},
      {"number300", 0, 0.0, ""},
      {"bare1023", 1, 7.5, ""},
      {"bare1024", 0, 0.0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    double number = 99.0;
    UnitBuffer unit;
    EXPECT_EQ(ob_get_number_and_units(path.c_str(), "L", c.attribute, &number, unit.bytes),
              c.result);
    EXPECT_EQ(number, c.number);
    EXPECT_STREQ(unit.bytes, c.unit);
    EXPECT_TRUE(unit.GuardsIntact());
  }
}

// --------------------------------------------------------------- conversion

struct AdjustCase {
  const char* attribute;
  const char* unit;
  int result;
  double number;
};

TEST_F(ObValues, GetAndAdjustConvertsWithoutRounding) {
  const AdjustCase cases[] = {
      {"length", "M", 1, 3.81},
      {"extra", "M", 1, 0.4572},             // "round" would give 0.46
      {"temperature", "FAHRENHEIT", 1, 68.0},  // offsets are applied
      {"length", "PARSEC", 1, 12.5},          // unknown unit: as read
      {"length", "FT", 1, 12.5},
      {"bare", "M", 1, 42.5},                 // no unit: as read
      {"real", "M", 1, 7.25},
      {"listed_zero", "M", 0, 0.0},
      {"not_a_number", "M", 0, 0.0},
      {"missing", "M", 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + " in " + c.unit);
    double number = 99.0;
    EXPECT_EQ(ob_get_and_adjust(values_.c_str(), "Pump", c.attribute, &number, c.unit),
              c.result);
    EXPECT_TRUE(RelNear(number, c.number, 1e-12));
  }
}

// ------------------------------------------------------------------ writing

struct WriteCase {
  double number;
  const char* unit;
  const char* text;  // as stored
};

// "%f" where it reads back as the same double (what files always held);
// any other number in the shortest text that does, never cut to six places.
TEST_F(ObValues, StoresEveryNumberWholeAndReadsItBack) {
  const WriteCase cases[] = {
      {12.5, "FT", "12.500000\nFT"},
      {-0.5, "M", "-0.500000\nM"},
      {3.0, "", "3.000000\n"},
      {-0.0, "M", "-0.000000\nM"},
      {123456789.125, "PSI", "123456789.125000\nPSI"},
      {2.0000004, "M", "2.0000004\nM"},
      {1e-7, "M3/S", "1e-07\nM3/S"},
      {1.004e-6, "M2/S", "1.004e-06\nM2/S"},
      {123456789.12345679, "M", "123456789.12345679\nM"},
      {1.0 / 3.0, "M", "0.3333333333333333\nM"},
      {DBL_MAX, "FT", "1.7976931348623157e+308\nFT"},
      {5e-324, "FT", "5e-324\nFT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(ob_add_number_and_units(values_.c_str(), "Pump", "written", c.number, c.unit),
              1);
    const Stored s = Read(values_, "Pump", "written");
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.type, "x");
    double number = 0;
    UnitBuffer unit;
    EXPECT_EQ(ob_get_number_and_units(values_.c_str(), "Pump", "written", &number, unit.bytes),
              c.number != 0.0);  // a listed 0 reads as no value, as it always did
    EXPECT_EQ(std::memcmp(&number, &c.number, sizeof number), 0) << number;
    EXPECT_STREQ(unit.bytes, c.unit);
  }
}

TEST_F(ObValues, NonFiniteNumbersAreRefused) {
  const std::string before = ReadFile(values_ + ".rvx");
  for (double number : {kNaN, kInf, -kInf}) {
    EXPECT_EQ(ob_add_number_and_units(values_.c_str(), "Pump", "length", number, "K"), 0);
    double number_out = 0;
    UnitBuffer unit_out;
    // Into an attribute without a unit the number would go as given.
    EXPECT_EQ(ob_adjust_and_add(values_.c_str(), "Pump", "bare", number, "M", &number_out,
                                unit_out.bytes),
              0);
  }
  EXPECT_EQ(ReadFile(values_ + ".rvx"), before);
}

TEST_F(ObValues, GoldenWrites) {
  const std::string path = dir_ / "written";
  WriteFile(path + ".rvx", ReadFile(kDataDir + "/write-input.rvx"));
  EXPECT_EQ(ob_add_number_and_units(path.c_str(), "Pump", "length", 3.5, "M"), 1);
  EXPECT_EQ(ob_add_number_and_units(path.c_str(), "pump", "new one", -2.0, ""), 1);
  EXPECT_EQ(ob_add_number_and_units(path.c_str(), "Motor", "speed", 1800.0, "RPM"), 1);
  EXPECT_NE(ob_display_rect2(path.c_str()), 0);
  EXPECT_EQ(ReadFile(path + ".rvx"), ReadFile(kDataDir + "/write-expected.rvx"));
}

TEST_F(ObValues, ValueThatDoesNotFitIsNotWritten) {
  const std::string before = ReadFile(values_ + ".rvx");
  EXPECT_EQ(ob_add_number_and_units(values_.c_str(), "Pump", "length", 12.5,
                                    std::string(290, 'U').c_str()),
            0);  // 300 characters
  EXPECT_EQ(ReadFile(values_ + ".rvx"), before);
}

// What a writer accepts, a reader gives back; a unit that could not be read
// back (a line feed, MENSURA_NAME_MAX bytes or more) is refused with nothing
// written, by both writers.
TEST_F(ObValues, WrittenUnitsReadBackOrAreRefused) {
  struct Case {
    std::string unit;
    int accepted;
  };
  const Case cases[] = {
      {"FT", 1},
      {"", 1},
      {std::string(MENSURA_NAME_MAX - 1, 'U'), 1},
      {std::string(MENSURA_NAME_MAX, 'U'), 0},
      {std::string(289, 'U'), 0},
      {"F\nT", 0},
      {"FT\n", 0},
      {"\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.unit));
    const std::string before = ReadFile(values_ + ".rvx");
    EXPECT_EQ(ob_add_number_and_units(values_.c_str(), "Pump", "length", 12.5, c.unit.c_str()),
              c.accepted);
    double number_out = 0;
    UnitBuffer unit_out;
    EXPECT_EQ(ob_adjust_and_add(values_.c_str(), "Pump", "fresh", 7.25, c.unit.c_str(),
                                &number_out, unit_out.bytes),
              c.accepted);
    EXPECT_TRUE(unit_out.GuardsIntact());
    if (!c.accepted) {
      EXPECT_EQ(ReadFile(values_ + ".rvx"), before);
      continue;
    }
    for (const auto& [attribute, number] : {std::pair{"length", 12.5}, std::pair{"fresh", 7.25}}) {
      double read = 0;
      UnitBuffer unit;
      EXPECT_EQ(ob_get_number_and_units(values_.c_str(), "Pump", attribute, &read, unit.bytes), 1);
      EXPECT_EQ(read, number);
      EXPECT_EQ(std::string(unit.bytes), c.unit);
    }
    // The next case starts without the attribute that takes the given unit.
    WriteFile(values_ + ".rvx", ReadFile(kDataDir + "/values.rvx"));
  }
}

TEST_F(ObValues, FailedWriteOrCommitGivesZero) {
  // A folder that does not exist: the file opens for update, but the commit fails.
  const std::string lost = dir_ / "no-such-folder/values";
  EXPECT_EQ(ob_add_number_and_units(lost.c_str(), "Pump", "length", 1.0, "M"), 0);
  EXPECT_FALSE(FileExists(dir_ / "no-such-folder"));
  EXPECT_EQ(objfile_is_open(lost.c_str()), 0);

  // A file that does not parse is never opened nor rewritten.
  const std::string broken = dir_ / "broken";
  const std::string content = "[Pump]\nlength = [\"1.0\", \n";
  WriteFile(broken + ".rvx", content);
  EXPECT_EQ(ob_add_number_and_units(broken.c_str(), "Pump", "length", 1.0, "M"), 0);
  EXPECT_EQ(ReadFile(broken + ".rvx"), content);
}

TEST_F(ObValues, WriteChangesOnlyItsAttribute) {
  const std::string keep = dir_ / "before";
  WriteFile(keep + ".rvx", ReadFile(values_ + ".rvx"));
  ASSERT_EQ(ob_add_number_and_units(values_.c_str(), "Pump", "bare", 1.25, "M"), 1);
  EXPECT_EQ(Read(values_, "Pump", "bare").text, "1.250000\nM");
  for (const char* attribute : {"length", "negative", "bare_zero", "real", "temperature"}) {
    EXPECT_EQ(Read(values_, "Pump", attribute).text, Read(keep, "Pump", attribute).text)
        << attribute;
  }
}

// --------------------------------------------------- writing in its own unit

struct AdjustAddCase {
  const char* attribute;
  double number;
  const char* unit;
  double number_out;  // also what the attribute holds afterwards
  const char* unit_out;
  const char* text;
};

TEST_F(ObValues, AdjustAndAddKeepsTheAttributesUnit) {
  const AdjustAddCase cases[] = {
      // The "round" rule: 1 M is 3.2808... FT, 3 figures from 1 to 20;
      // 0.3048 FT is 0.0929... M, 2 figures below 1; 100 M is 328.08... FT,
      // a whole number above 20.
      {"length", 1.0, "M", 3.28, "FT", "3.280000\nFT"},
      {"negative", 0.3048, "FT", 0.093, "M", "0.093000\nM"},
      {"extra", 100.0, "M", 328.0, "FT", "328.000000\nFT"},
      {"temperature", 212.0, "FAHRENHEIT", 100.0, "CELSIUS", "100.000000\nCELSIUS"},
      // No unit: written as given, not rounded.
      {"bare", 1.23456, "M", 1.23456, "M", "1.234560\nM"},
      {"real", 2.5, "PSI", 2.5, "PSI", "2.500000\nPSI"},
      {"missing", 4.5, "M", 4.5, "M", "4.500000\nM"},
      {"no_unit", 5.0, "", 5.0, "", "5.000000\n"},
      // The attribute's own unit (any case): the rounding rule alone.
      {"temperature", 12.34, "celsius", 12.3, "CELSIUS", "12.300000\nCELSIUS"},
      // A listed 0 still names its unit, so the number is converted into it.
      {"listed_zero", 0.6096, "M", 2.0, "FT", "2.000000\nFT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    double number_out = -1.0;
    UnitBuffer unit_out;
    EXPECT_EQ(ob_adjust_and_add(values_.c_str(), "Pump", c.attribute, c.number, c.unit,
                                &number_out, unit_out.bytes),
              1);
    if (std::isnan(c.number_out)) {
      EXPECT_TRUE(std::isnan(number_out));
    } else {
      EXPECT_EQ(number_out, c.number_out);
    }
    EXPECT_STREQ(unit_out.bytes, c.unit_out);
    EXPECT_TRUE(unit_out.GuardsIntact());
    if (c.text) {
      EXPECT_EQ(Read(values_, "Pump", c.attribute).text, c.text);
    }
  }
}

// A unit that does not convert into the attribute's unit: nothing is
// written (the file stays byte for byte), 0, the outputs hold the value read.
TEST_F(ObValues, AdjustAndAddRefusesAUnitThatDoesNotConvert) {
  struct Case {
    const char* attribute;
    double number;
    const char* unit;
    double number_read;
    const char* unit_read;
    const char* reason;
  } cases[] = {
      {"length", 40.0, "PSI", 12.5, "FT", "no table knows the unit PSI"},
      {"length", 60.0, "FOO", 12.5, "FT", "FOO"},
      {"length", 40.0, "CELSIUS", 12.5, "FT", "of dimension TEMPERATURE"},
      {"length", 99.0, "", 12.5, "FT", "bad argument"},
      {"temperature", 5.0, "M", 20.0, "CELSIUS", "of dimension LENGTH"},
      {"listed_nan", 5.0, "", kNaN, "CELSIUS", "bad argument"},
      {"listed_zero", 5.0, "FAHRENHEIT", 0.0, "FT", "FAHRENHEIT"},
  };
  const std::string before = ReadFile(values_ + ".rvx");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + " " + c.unit);
    double number_out = -1.0;
    UnitBuffer unit_out;
    EXPECT_EQ(ob_adjust_and_add(values_.c_str(), "Pump", c.attribute, c.number, c.unit,
                                &number_out, unit_out.bytes),
              0);
    EXPECT_TRUE(std::isnan(c.number_read) ? std::isnan(number_out) : number_out == c.number_read)
        << number_out;
    EXPECT_STREQ(unit_out.bytes, c.unit_read);
    EXPECT_NE(std::string(units_last_error()).find(c.reason), std::string::npos)
        << units_last_error();
    EXPECT_EQ(ReadFile(values_ + ".rvx"), before);
  }
}

TEST_F(ObValues, AdjustAndAddReportsAFailedWrite) {
  const std::string lost = dir_ / "no-such-folder/values";
  double number_out = 0;
  UnitBuffer unit_out;
  EXPECT_EQ(ob_adjust_and_add(lost.c_str(), "Pump", "length", 2.0, "M", &number_out,
                              unit_out.bytes),
            0);
  EXPECT_EQ(number_out, 2.0);
  EXPECT_STREQ(unit_out.bytes, "M");
}

TEST_F(ObValues, AdjustAndAddRefusesUnitsLongerThanTheBuffer) {
  const std::string path = dir_ / "long";
  const std::string unit128(128, 'U');
  ASSERT_NE(objfile_open_update(path.c_str()), 0);
  objfile_write_text(path.c_str(), "L", "long_unit", ("2.000000\n" + unit128).c_str());
  objfile_write_text(path.c_str(), "L", "bare", "3");
  ASSERT_NE(objfile_close(path.c_str()), 0);
  const std::string before = ReadFile(path + ".rvx");

  double number_out = 0;
  UnitBuffer unit_out;
  // The attribute's own unit does not fit: it is not replaced by another.
  EXPECT_EQ(ob_adjust_and_add(path.c_str(), "L", "long_unit", 1.0, "M", &number_out,
                              unit_out.bytes),
            0);
  EXPECT_TRUE(unit_out.GuardsIntact());
  // The given unit does not fit where it would be copied.
  EXPECT_EQ(ob_adjust_and_add(path.c_str(), "L", "bare", 1.0, unit128.c_str(), &number_out,
                              unit_out.bytes),
            0);
  EXPECT_STREQ(unit_out.bytes, "");
  EXPECT_TRUE(unit_out.GuardsIntact());
  EXPECT_EQ(ReadFile(path + ".rvx"), before);
}

// ------------------------------------------------------------ fixed objects

TEST_F(ObValues, DisplayRect2WritesThreeFixedObjects) {
  const std::string path = dir_ / "display";
  for (int round = 0; round < 2; ++round) {  // the same objects every time
    ASSERT_NE(ob_display_rect2(path.c_str()), 0);
  }
  EXPECT_EQ(std::strlen(kDisplayObject1), 46u);
  EXPECT_EQ(std::strlen(kDisplayObject2), 32u);
  EXPECT_EQ(std::strlen(kDisplayObject3), 32u);

  double number = 0;
  UnitBuffer unit;
  EXPECT_EQ(ob_get_number_and_units(path.c_str(), kDisplayObject1, "Pv", &number, unit.bytes),
            1);
  EXPECT_EQ(number, 4432.4232);
  EXPECT_STREQ(unit.bytes, "Pa");
  const struct {
    const char* object;
    const char* attribute;
    double value;
  } numbers[] = {{kDisplayObject2, "pressure", 8823.0},
                 {kDisplayObject3, "density", 12.443},
                 {kDisplayObject3, "heat cap", 77.882}};
  for (const auto& n : numbers) {
    const Stored s = Read(path, n.object, n.attribute);
    EXPECT_TRUE(s.found) << n.attribute;
    EXPECT_EQ(s.type, "r") << n.attribute;
    EXPECT_EQ(ob_get_number_and_units(path.c_str(), n.object, n.attribute, &number,
                                      unit.bytes),
              1);
    EXPECT_EQ(number, n.value);
  }
  EXPECT_EQ(ob_display_rect2((dir_ / "no-such-folder/display").c_str()), 0);
}

// ------------------------------------------------------------ out of memory

// A call that runs out of memory at any of its allocations fails without
// leaving a file open: the next writer's close still commits.
TEST_F(ObValues, OutOfMemoryLeavesNoFileOpen) {
  const std::string display = dir_ / "display";
  double number_out = 0;
  char unit_out[MENSURA_NAME_MAX];
  const struct {
    const char* name;
    std::function<void()> run;
  } calls[] = {
      {"ob_get_number_and_units",
       [&] { ob_get_number_and_units(values_.c_str(), "Pump", "length", &number_out, unit_out); }},
      {"ob_get_and_adjust",
       [&] { ob_get_and_adjust(values_.c_str(), "Pump", "length", &number_out, "M"); }},
      {"ob_add_number_and_units",
       [&] { ob_add_number_and_units(values_.c_str(), "Pump", "length", 2.5, "M"); }},
      {"ob_adjust_and_add",
       [&] {
         ob_adjust_and_add(values_.c_str(), "Pump", "length", 1.0, "M", &number_out, unit_out);
       }},
      {"ob_display_rect2", [&] { ob_display_rect2(display.c_str()); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    for (long n = 0;; ++n) {
      g_allocations = 0;
      g_failed = false;
      g_fail_at = n;
      call.run();
      g_fail_at = -1;
      for (const std::string* path : {&values_, &display, &props_}) {
        EXPECT_EQ(objfile_is_open(path->c_str()), 0) << "allocation " << n << ": " << *path;
        while (objfile_is_open(path->c_str())) objfile_close(path->c_str());
      }
      if (!g_failed) break;  // the call made fewer than N + 1 allocations
    }
  }
  // The writes that got through reached the file: 2.5 M, then 1 M into M.
  EXPECT_EQ(Read(values_, "Pump", "length").text, "1.000000\nM");
}

}  // namespace
}  // namespace mensura::test
