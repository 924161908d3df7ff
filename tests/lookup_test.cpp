// units_factor_ver2_lookup_WireSizes: text entries of one lookup column to
// the entries at the same positions of another.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "convert_test_support.h"
#include "mensura.h"
#include "platform/objfile.h"

namespace mensura::test {
namespace {

class LookupTest : public ConvertTest {};

constexpr const char* kKept = "(kept)";

struct LookupCase {
  const char* from;
  const char* to;
  const char* entry;
  int result;
  const char* output;  // kKept: the output is not written
};

TEST_F(LookupTest, Table) {
  // "letter columns": L1 = A B C B 2, L2 = X Y Z W two, L3 = P Q.
  const LookupCase cases[] = {
      {"L1", "L2", "A", 1, "X"},
      {"L1", "L2", "b", 1, "Y"},  // letter case ignored
      {"L1", "L2", "B", 1, "Y"},  // the first occurrence decides, not W
      {"L1", "L2", "c", 1, "Z"},
      {"L1", "L2", "2", 1, "two"},
      {"l1", "l2", "a", 1, "X"},
      {"L1", "L2", "D", 0, kKept},
      {"L1", "L2", " B", 0, kKept},
      {"L1", "L2", "B ", 0, kKept},
      {"L1", "L2", "", 0, kKept},
      {"L1", "L2", "2.0", 0, kKept},  // texts, not numbers
      // Unequal columns: C has no partner and is never compared.
      {"L1", "L3", "B", 1, "Q"},
      {"L1", "L3", "C", 0, kKept},
      // No lookup attribute, or a lookup object without the to-column.
      {"L2", "L1", "Y", 0, "Y"},
      {"L2", "L4", "X", 0, "X"},
      // Different dimensions: a copy of the entry.
      {"L1", "M", "A", 0, "A"},
      {"AWG", "FT", "4/0", 0, "4/0"},
      // No dimension, or names refused: nothing written.
      {"FOO", "L2", "A", 0, kKept},
      {"L1", "FOO", "A", 0, kKept},
      {"", "L2", "A", 0, kKept},
      {"L1", "", "A", 0, kKept},
      {nullptr, "L2", "A", 0, kKept},
      {"L1", nullptr, "A", 0, kKept},
      // Wire sizes.
      {"AWG", "MM2", "4/0", 1, "107"},
      {"AWG", "MM2", "2/0", 1, "67.4"},
      {"awg", "mm2", "14", 1, "2.08"},
      {"AWG", "MM2", "4", 0, kKept},
      {"MM2", "AWG", "107", 0, "107"},  // only the ordered pair has a table
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(std::string(c.from ? c.from : "(null)") + " -> " + (c.to ? c.to : "(null)") +
                 " entry '" + c.entry + "'");
    char output[MENSURA_ELEMENT_MAX];
    std::strcpy(output, kKept);
    EXPECT_EQ(units_factor_ver2_lookup_WireSizes(c.from, c.to, c.entry, output), c.result);
    EXPECT_STREQ(output, c.output);
    EXPECT_EQ(units_is_open(), 0);
  }
  char output[MENSURA_ELEMENT_MAX] = "same";
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes("L1", "L2", nullptr, output), 0);
  EXPECT_STREQ(output, "same");
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes("L1", "L2", "A", nullptr), 0);
}

TEST_F(LookupTest, LeavesThePropertiesFileAsFound) {
  char output[MENSURA_ELEMENT_MAX];
  ASSERT_NE(units_open(), 0);
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes("L1", "L2", "A", output), 1);
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes("L2", "L1", "A", output), 0);
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes("L1", "M", "A", output), 0);
  EXPECT_NE(units_is_open(), 0);
  EXPECT_NE(units_close(), 0);
  EXPECT_EQ(units_is_open(), 0);
}

TEST_F(LookupTest, DifferentDimensionsNeverTouchTheFile) {
  // A properties file that no longer parses shows every attempt to open it
  // in the last object-file failure.
  WriteFile(props() + ".rvx", "[broken\n");
  std::string before = units_last_error();
  char output[MENSURA_ELEMENT_MAX] = "";
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes("L1", "M", "A", output), 0);
  EXPECT_STREQ(output, "A");
  EXPECT_EQ(std::string(units_last_error()), before);
  // A pair of one dimension opens it; the open fails, so no table is read.
  std::strcpy(output, kKept);
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes("L1", "L2", "B", output), 0);
  EXPECT_STREQ(output, "B");
  EXPECT_NE(std::string(units_last_error()).find("props"), std::string::npos)
      << units_last_error();
  EXPECT_EQ(units_is_open(), 0);
}

// A lookup resolved once for a pair is kept; a change of the properties file
// (on disk, or written and held by an open for update) or of the loaded
// tables must still show in the very next lookup.
TEST_F(LookupTest, KeptLookupsFollowEveryChange) {
  char output[MENSURA_ELEMENT_MAX] = "";
  ASSERT_EQ(units_factor_ver2_lookup_WireSizes("L1", "L2", "A", output), 1);
  ASSERT_STREQ(output, "X");

  // The file rewritten with another column, of the same size.
  std::string text = ReadFile(props() + ".rvx");
  const std::string column = "L2 = [\"X\", ";
  ASSERT_NE(text.find(column), std::string::npos);
  text.replace(text.find(column), column.size(), "L2 = [\"Q\", ");
  WriteFile(props() + ".rvx", text);
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes("L1", "L2", "A", output), 1);
  EXPECT_STREQ(output, "Q");

  // A held write of the column, seen while the file stays open.
  ASSERT_EQ(objfile_open_update(props().c_str()), 1);
  ASSERT_EQ(objfile_write_text(props().c_str(), "letter columns", "L2", "R\nS"), 1);
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes("L1", "L2", "a", output), 1);
  EXPECT_STREQ(output, "R");
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes("L1", "L2", "B", output), 1);
  EXPECT_STREQ(output, "S");
  ASSERT_EQ(objfile_close(props().c_str()), 1);

  // Tables loaded from another file: the pair's dimensions now differ.
  text = ReadFile(props() + ".rvx");
  const std::string dimension = "L2 = \"LETTERS\"";
  ASSERT_NE(text.find(dimension), std::string::npos);
  text.replace(text.find(dimension), dimension.size(), "L2 = \"LENGTH\"");
  WriteFile(file("other.rvx"), text);
  ASSERT_EQ(units_initialize(file("other").c_str()), 1) << units_last_error();
  std::strcpy(output, kKept);
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes("L1", "L2", "B", output), 0);
  EXPECT_STREQ(output, "B");
}

TEST(LookupLimits, LongTextsAreRefusedNeverCut) {
  TempDir dir;
  const std::string n127(127, 'U');
  const std::string n128 = n127 + "U";
  const std::string u60(60, 'V');  // a pair whose lookup attribute name is too long
  const std::string e255(255, 'e');
  const std::string e256 = e255 + "e";
  WriteFile(dir / "p.rvx",
            "[Equivalent Units ip]\n[Equivalent Units metric]\n[Units and dimensions]\n"
            "[BaseDimenUnitMap]\nA = \"D\"\nB = \"D\"\nC = \"D\"\n"
            "\"" + n127 + "\" = \"D\"\n\"" + n128 + "\" = \"D\"\n"
            "\"" + u60 + "1\" = \"D\"\n\"" + u60 + "2\" = \"D\"\n"
            "[D]\nA_TO_B_LOOKUP = \"t\"\nA_TO_C_LOOKUP = \"t\"\n"
            "\"" + n127 + "_TO_A_LOOKUP\" = \"t\"\n"
            "\"" + u60 + "1_TO_" + u60 + "2_LOOKUP\" = \"t\"\n"
            "[t]\nA = [\"x\", \"y\", \"" + e256 + "\", \"z\"]\n"
            "B = [\"" + e255 + "\", \"short\", \"q\", \"r\"]\nC = [\"1\", \"2\", \"3\", \"4\"]\n"
            "\"" + u60 + "1\" = [\"x\"]\n\"" + u60 + "2\" = [\"y\"]\n");
  ASSERT_EQ(units_initialize((dir / "p").c_str()), 1) << units_last_error();

  // A to-element of 255 characters fills the 256-byte output, not more.
  char output[MENSURA_ELEMENT_MAX + 16];
  std::memset(output, '#', sizeof output);
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes("A", "B", "X", output), 1);
  EXPECT_EQ(std::string(output), e255);
  for (std::size_t i = MENSURA_ELEMENT_MAX; i < sizeof output; ++i) ASSERT_EQ(output[i], '#');

  std::strcpy(output, kKept);
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes("A", "C", "y", output), 1);
  EXPECT_STREQ(output, "2");
  // An element of 256 characters ends the walk: z is never reached.
  std::strcpy(output, kKept);
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes("A", "C", "z", output), 0);
  EXPECT_STREQ(output, kKept);
  // 127-character names are accepted, 128 are refused. (The pair's lookup
  // attribute name would be over 127 characters, so it is never read and
  // the entry is copied.)
  std::strcpy(output, kKept);
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes(n127.c_str(), "A", "x", output), 0);
  EXPECT_STREQ(output, "x");
  std::strcpy(output, kKept);
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes(n128.c_str(), "A", "x", output), 0);
  EXPECT_STREQ(output, kKept);
  // A lookup attribute name over 127 characters cannot be in the data: no table.
  std::strcpy(output, kKept);
  EXPECT_EQ(units_factor_ver2_lookup_WireSizes((u60 + "1").c_str(), (u60 + "2").c_str(), "x",
                                               output),
            0);
  EXPECT_STREQ(output, "x");
  units_terminate();
}

}  // namespace
}  // namespace mensura::test
