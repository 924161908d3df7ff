// Project and basis unit definitions, on tables built in memory.
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "convert/convert.h"
#include "mensura.h"
#include "platform/slottree.h"
#include "state/state.h"
#include "test_support.h"

namespace mensura {
namespace {

using Slots = std::initializer_list<std::pair<std::string, std::string>>;

// Entries are added in list order, and tests that expect a first match depend on it: with KFT
// listed before HFT, a search for FT must give KFT, although HFT comes first in the alphabet.
std::unique_ptr<CBSTree> Tree(Slots slots) {
  auto tree = std::make_unique<CBSTree>();
  for (const auto& [name, value] : slots) tree->Add(name, value);
  return tree;
}

const std::string kLong127(127, 'B');  // fits a 128-byte unit buffer exactly
const std::string kLong128(128, 'B');  // one too many

// Every test starts and ends with all eight tables empty.
class Definitions : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }

  // The reset leaves each pointer null rather than pointing at an empty tree, so a call made
  // before a test fills its tables covers the case of no table at all. The tables are shared by
  // the whole process, hence the clearing on both sides of a test.
  static void Clear() {
    for (Table* table : {&equiv_units_ip, &equiv_units_metric, &units_and_dimensions,
                            &base_dimen_unit_map, &project_definitions, &project_selections,
                            &basis_definitions, &basis_substituted}) {
      table->reset();
    }
  }

  // A value is either a plain unit, with factor 1, or a factor, a newline and the base unit:
  // "0.001\nFT" makes one KFT from 0.001 times a value in FT. Tests that rename entries or drop a
  // table rely on this building new trees each time.
  static void LoadStandard() {
    // Only the keys of the two equivalence tables matter to these tests, so the values stay empty.
    equiv_units_ip = Tree({{"FT", ""}, {"IN", ""}, {"PSI", ""}});
    equiv_units_metric = Tree({{"M", ""}, {"MM", ""}, {"KPA", ""}});
    project_definitions = Tree({
        {"KFT", "0.001\nFT"},
        {"ALIAS", "M"},
        {"BOTH", "2\nIN"},
        {"NONUM", "abc\nFT"},
        {"EMPTYFACTOR", "\n5"},
        {"PREFIXED", "  2.5 per\nFT"},
        {"LONGBASE", "2\n" + kLong128},
        {"EDGEBASE", "4\n" + kLong127},
        {"FT", "12\nIN"},  // also an equivalent unit
    });
    // Basis keys have the form UNIT[CONTEXT]. The two KSI entries lead to different base units, so
    // the result shows which key was found: an input of 3 divided by the factor gives 3000 PSI
    // through KSI[PSI], but 6 KSF through KSI[KIP].
    basis_definitions = Tree({
        {"BOTH[FT]", "3\nM"},
        {"KSI[PSI]", "0.001\nPSI"},
        {"KSI[KIP]", "0.5\nKSF"},
        {"ONLYBASIS[M]", "10\nM"},
    });
    // The unit part of this value is KSI, which makes KIP the sub-unit of KSI. When KSI has no
    // entry for the context at hand, the lookup goes on to KSI[KIP].
    basis_substituted = Tree({{"KIP", "1\nKSI"}});
  }
};

TEST_F(Definitions, EquivalentUnitsAreKeysOfEitherTable) {
  EXPECT_EQ(is_equivalent_unit("FT"), 0) << "no table loaded";
  LoadStandard();
  equiv_units_ip->Add(kLong128, "");
  struct Case {
    const char* unit;
    int expected;
  } cases[] = {
      {"FT", 1}, {"ft", 1}, {"Mm", 1}, {"KPA", 1}, {"KFT", 0}, {"", 0}, {nullptr, 0},
      {kLong128.c_str(), 0},  // refused, even though the table holds it
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_equivalent_unit(c.unit), c.expected) << (c.unit ? c.unit : "(null)");
}

// No case computes this number, so finding it in an output afterwards means that the call wrote
// nothing there.
constexpr double kUnset = -12345.0;

// The unit buffer works both ways: it brings in the context and takes back the base unit. When a
// unit is not resolved, the buffer holds the unit's own name on return and the output stays
// unwritten.
struct ResolveCase {
  int direction;
  std::string unit;
  std::string context;  // the unit buffer's text on entry
  double input;
  int result;
  std::string buffer;  // on return
  double output;       // kUnset: not written
};

TEST_F(Definitions, ResolveDefinedUnitCases) {
  LoadStandard();
  // Dividing by the factor 0 of a definition without a number gives infinity; multiplying by it
  // gives 0.
  const double inf = std::numeric_limits<double>::infinity();
  const ResolveCase cases[] = {
      {1, "KFT", "FT", 5, 1, "FT", 5 / 0.001},
      {0, "KFT", "", 5, 1, "FT", 5 * 0.001},
      {7, "KFT", "", 5, 1, "FT", 5 * 0.001},  // any direction but 1 multiplies
      {1, "kft", "", 5, 1, "FT", 5 / 0.001},  // keys ignore case
      {1, "ALIAS", "", 7, 1, "M", 7},         // plain value: factor 1
      {0, "ALIAS", "", 7, 1, "M", 7},
      {1, "BOTH", "FT", 10, 1, "IN", 5},  // the project wins over the basis
      {1, "KSI", "PSI", 3, 1, "PSI", 3 / 0.001},
      {1, "ksi", "PSI", 3, 1, "PSI", 3 / 0.001},
      {1, "KSI", "ksi", 3, 1, "KSF", 6},         // differs only in case: looked up, then sub-unit
      {1, "KSI", "KSI", 3, 0, "KSI", kUnset},    // same text: no basis lookup at all
      {1, "KSI", "ANYTHING", 3, 1, "KSF", 6},    // KSI[KIP] through the sub-unit KIP
      {1, "KSI", "", 3, 0, "KSI", kUnset},       // no context: no basis lookup
      {1, "KSI", std::string(126, 'A'), 3, 1, "KSF", 6},  // KSI[A...] too long a key
      {1, "ONLYBASIS", "M", 2, 1, "M", 0.2},
      {1, "ONLYBASIS", "FT", 2, 0, "ONLYBASIS", kUnset},  // no ONLYBASIS[FT], no sub-unit
      {1, "NOPE", "FT", 3, 0, "NOPE", kUnset},
      {1, "NONUM", "", 3, 1, "FT", inf},   // no number: factor 0
      {0, "NONUM", "", 3, 1, "FT", 0},
      {0, "EMPTYFACTOR", "", 3, 1, "5", 0},  // only the first element is the factor
      {0, "PREFIXED", "", 2, 1, "FT", 5},    // blanks skipped, trailing text ignored
      {1, "LONGBASE", "", 3, 0, "LONGBASE", kUnset},  // base unit does not fit: refused
      {0, "EDGEBASE", "", 3, 1, kLong127, 12},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.unit + " against '" + c.context.substr(0, 20) + "'");
    // The eight bytes past kNameMax are a guard. EDGEBASE comes closest to them, with 127
    // characters and a terminator.
    char buffer[kNameMax + 8];
    std::memset(buffer, 'Z', sizeof buffer);
    // The terminator has to be copied too, since the rest of the buffer is filled with 'Z' and
    // would otherwise run on from the context.
    std::memcpy(buffer, c.context.c_str(), c.context.size() + 1);
    double input = c.input;
    double output = kUnset;
    EXPECT_EQ(resolve_defined_unit(c.direction, c.unit.c_str(), buffer, &input, &output),
              c.result);
    EXPECT_EQ(std::string(buffer), c.buffer);
    EXPECT_TRUE(mensura::test::RelNear(output, c.output, 1e-15));
    EXPECT_EQ(input, c.input);
    for (std::size_t i = kNameMax; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 'Z');
  }
}

TEST_F(Definitions, ResolveWithTheSameVariableReadsTheInputFirst) {
  LoadStandard();
  char buffer[kNameMax] = "";
  double value = 5;
  // Input and output are the same variable, so 5 / 0.001 = 5000 comes out only if the input is
  // read before the output is written.
  ASSERT_EQ(resolve_defined_unit(1, "KFT", buffer, &value, &value), 1);
  EXPECT_TRUE(mensura::test::RelNear(value, 5000, 1e-15));
  EXPECT_STREQ(buffer, "FT");
}

TEST_F(Definitions, ResolveRefusesAnOverlongUnitWithoutTouchingTheBuffer) {
  LoadStandard();
  // With the long name present as a key, the refusal must come from its length and not from a
  // failed lookup. An unknown unit of normal length would have its name copied to the buffer; this
  // one leaves "CTX" in place.
  project_definitions->Add(kLong128, "2\nFT");
  char buffer[kNameMax] = "CTX";
  double input = 1, output = kUnset;
  EXPECT_EQ(resolve_defined_unit(1, kLong128.c_str(), buffer, &input, &output), 0);
  EXPECT_STREQ(buffer, "CTX");
  EXPECT_EQ(output, kUnset);
}

TEST_F(Definitions, LookupBasisDefinitionGivesTheTablesOwnText) {
  EXPECT_EQ(lookup_basis_definition("KSI", "PSI"), nullptr) << "no table loaded";
  LoadStandard();
  const char* value = lookup_basis_definition("KSI", "PSI");
  ASSERT_NE(value, nullptr);
  // This compares pointers, not text: the result points into the table's entry, so a caller must
  // not use it once that table is gone.
  EXPECT_EQ(value, basis_definitions->Find("KSI[PSI]")->Value());
  EXPECT_EQ(lookup_basis_definition("KSI", nullptr), nullptr);
  EXPECT_EQ(lookup_basis_definition(nullptr, "PSI"), nullptr);
  EXPECT_EQ(lookup_basis_definition("", "PSI"), nullptr);
  // Without a sub-unit table only the context key is tried.
  basis_substituted.reset();
  // With the sub-unit table loaded, any unknown context would still reach KSI[KIP] through KIP.
  // Without it, that entry is found only when KIP itself is the context, as the next check shows.
  EXPECT_EQ(lookup_basis_definition("KSI", "OTHER"), nullptr);
  EXPECT_NE(lookup_basis_definition("KSI", "KIP"), nullptr);
}

// The unit part is everything after the first newline, or the whole value if there is none. So
// "1\nFT\nX" has the unit "FT\nX" and not "FT", and "\n" has an empty unit that matches "", while
// a wholly empty value matches nothing.
TEST_F(Definitions, MatchValueUnitComparesTheUnitPart) {
  std::unique_ptr<CBSTree> tree = Tree({{"A", "FT"}, {"B", "0.3\nFT"}, {"C", ""}, {"D", "1\nFT\nX"}, {"E", "\n"}});
  struct Case {
    const char* entry;
    const char* unit;
    int expected;
  } cases[] = {
      {"A", "FT", 1}, {"A", "ft", 1}, {"A", "F", 0},   {"B", "FT", 1}, {"B", "0.3", 0},
      {"C", "", 0},   {"D", "FT", 0}, {"D", "FT\nX", 1}, {"E", "", 1},  {"A", nullptr, 0},
  };
  for (const Case& c : cases) {
    const CPairNode* node = tree->Find(c.entry);
    ASSERT_NE(node, nullptr);
    // The parameter is a plain char*, hence the cast. The strings are literals, so the call
    // depends on the function only reading them.
    EXPECT_EQ(match_value_unit(node, const_cast<char*>(c.unit)), c.expected)
        << c.entry << " / " << (c.unit ? c.unit : "(null)");
  }
  EXPECT_EQ(match_value_unit(nullptr, const_cast<char*>("FT")), 0);
}

// The search runs backwards, from a base unit to the entry defined by it, and changes the table:
// the key of the entry found is cut at its "[". The order of the checks therefore matters, as each
// one sees the renames made before it.
TEST_F(Definitions, FindBasisUserUnitShortensTheKeyOfTheFirstMatch) {
  EXPECT_EQ(find_basis_user_unit("PSI", "X"), nullptr) << "no table loaded";
  basis_definitions = Tree({{"[LEAD]", "PSF"},
                            {"KSI[PSI]", "0.001\nPSI"},
                            {"MPSI[PSI]", "0.000001\nPSI"},
                            {"PLAIN", "2\nPSF"}});
  // A missing or empty second argument or an empty unit must stop the search before any rename,
  // which the check of KSI[PSI] below confirms.
  EXPECT_EQ(find_basis_user_unit("PSI", ""), nullptr);
  EXPECT_EQ(find_basis_user_unit("PSI", nullptr), nullptr);
  EXPECT_EQ(find_basis_user_unit("", "X"), nullptr);
  EXPECT_NE(basis_definitions->Find("KSI[PSI]"), nullptr) << "a refused search renames nothing";

  CPairNode* entry = find_basis_user_unit("psi", "X");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->Info(), "KSI");
  EXPECT_EQ(basis_definitions->Find("KSI[PSI]"), nullptr);
  // The same node is found under the shortened key, so the entry was renamed in place and not
  // replaced by a copy.
  EXPECT_EQ(basis_definitions->Find("ksi"), entry);
  EXPECT_NE(basis_definitions->Find("MPSI[PSI]"), nullptr) << "only the first match changes";

  // A key that starts with "[", or has none, stays as it is.
  entry = find_basis_user_unit("PSF", "X");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->Info(), "[LEAD]");
  // By now [LEAD] is the only key starting with "[", so the callback picks exactly that entry.
  // PLAIN has the unit PSF as well; finding GONE next shows that a renamed entry is still met
  // before it.
  basis_definitions->Rename(basis_definitions->firstThat(
                                [](const void* item, void*) {
                                  return static_cast<const CPairNode*>(item)->Info()[0] == '[' ? 1 : 0;
                                },
                                nullptr),
                            "GONE");
  entry = find_basis_user_unit("PSF", "X");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->Info(), "GONE");
}

struct Eq2Case {
  const char* unit;
  int result;
  const char* buffer;
  // A factor of 1 also covers units that are not resolved: the input is then copied to the output,
  // so NOPE gives 4 for 4.
  double factor;  // output = input * factor
};

// FT is both an equivalent unit and a project definition of 12 IN. Getting FT with factor 1 shows
// that the equivalence tables are asked first.
TEST_F(Definitions, GetEq2Cases) {
  LoadStandard();
  const Eq2Case cases[] = {
      {"FT", 1, "FT", 1},         // equivalent before defined
      {"IN", 1, "IN", 1},
      {"KFT", 1, "FT", 0.001},    // always a product
      {"ALIAS", 1, "M", 1},
      {"KSI", 0, "KSI", 1},       // basis only: not resolved
      {"NOPE", 0, "NOPE", 1},
      {"LONGBASE", 0, "LONGBASE", 1},
  };
  for (const Eq2Case& c : cases) {
    SCOPED_TRACE(c.unit);
    // If this text were used as a context, KSI would resolve through KSI[KIP]. The result 0 for
    // KSI shows that it is not.
    char buffer[kNameMax] = "before";
    double input = 4, output = kUnset;
    EXPECT_EQ(units_get_eq_2(c.unit, buffer, &input, &output), c.result);
    EXPECT_STREQ(buffer, c.buffer);
    EXPECT_TRUE(mensura::test::RelNear(output, 4 * c.factor, 1e-15));
  }
}

// Bad arguments differ from an unknown unit: here neither the name nor a copy of the input is
// written.
TEST_F(Definitions, GetEq2RefusesBadArgumentsWritingNothing) {
  LoadStandard();
  char buffer[kNameMax] = "before";
  double input = 4, output = kUnset;
  EXPECT_EQ(units_get_eq_2(nullptr, buffer, &input, &output), 0);
  EXPECT_EQ(units_get_eq_2("", buffer, &input, &output), 0);
  EXPECT_EQ(units_get_eq_2(kLong128.c_str(), buffer, &input, &output), 0);
  EXPECT_EQ(units_get_eq_2("FT", buffer, nullptr, &output), 0);
  EXPECT_EQ(units_get_eq_2("FT", buffer, &input, nullptr), 0);
  EXPECT_EQ(units_get_eq_2("FT", nullptr, &input, &output), 0);
  EXPECT_STREQ(buffer, "before");
  EXPECT_EQ(output, kUnset);
}

// This is the reverse lookup, from a base unit to the name defined by it. Direction also works
// differently from resolve_defined_unit: there only 1 divides, here only 0 multiplies. For KFT and
// an input of 5 that means 0.005 for direction 0 and 5000 for 1 or -3.
TEST_F(Definitions, GetUserUnitsSearchesProjectThenBasis) {
  project_definitions = Tree({{"KFT", "0.001\nFT"}, {"HFT", "0.01\nFT"}, {"ALIAS", "M"}});
  basis_definitions = Tree({{"KSI[PSI]", "0.001\nPSI"}, {"KFT2[FT]", "0.5\nFT"}});

  struct Case {
    int direction;
    const char* unit;
    const char* context;
    int result;
    const char* buffer;
    double output;
  } cases[] = {
      {1, "ft", "", 1, "KFT", 5 / 0.001},      // first project entry in order
      {0, "FT", "", 1, "KFT", 5 * 0.001},
      {-3, "FT", "", 1, "KFT", 5 / 0.001},     // every non-zero direction divides
      {1, "M", "", 1, "ALIAS", 5},
      {1, "PSI", "", 0, "", kUnset},           // empty context: project only
      {1, "NOPE", "ctx", 0, "ctx", kUnset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    char buffer[kNameMax];
    std::strcpy(buffer, c.context);
    double input = 5, output = kUnset;
    EXPECT_EQ(units_get_user_units(c.direction, c.unit, buffer, &input, &output, "round", "b"),
              c.result);
    EXPECT_STREQ(buffer, c.buffer);
    EXPECT_TRUE(mensura::test::RelNear(output, c.output, 1e-15));
  }
}

// The first resolve shows that KSI[PSI] exists, the reverse lookup then shortens its key to KSI,
// and the same resolve fails afterwards. The three calls must stay in this order.
TEST_F(Definitions, GetUserUnitsRenamesTheBasisEntryForGood) {
  LoadStandard();
  char buffer[kNameMax] = "PSI";
  double input = 2, output = kUnset;
  ASSERT_EQ(resolve_defined_unit(1, "KSI", buffer, &input, &output), 1);
  EXPECT_STREQ(buffer, "PSI");

  // The context must not be empty, or the basis table is not searched. Its text need not name a
  // unit.
  std::strcpy(buffer, "context");
  ASSERT_EQ(units_get_user_units(0, "PSI", buffer, &input, &output, nullptr, nullptr), 1);
  EXPECT_STREQ(buffer, "KSI");
  EXPECT_TRUE(mensura::test::RelNear(output, 2 * 0.001, 1e-15));

  // The entry is now "KSI": against PSI it is found only through the sub-unit.
  basis_substituted.reset();
  std::strcpy(buffer, "PSI");
  output = kUnset;
  EXPECT_EQ(resolve_defined_unit(1, "KSI", buffer, &input, &output), 0);
  EXPECT_STREQ(buffer, "KSI");
  EXPECT_EQ(output, kUnset);
}

TEST_F(Definitions, GetUserUnitsRefusesWhatWouldNotFit) {
  project_definitions = Tree({{kLong128, "2\nFT"}});
  char buffer[kNameMax] = "ctx";
  double input = 2, output = kUnset;
  // The entry does match FT, but its key needs 129 bytes with the terminator, so the call fails
  // before writing the buffer or the output.
  EXPECT_EQ(units_get_user_units(1, "FT", buffer, &input, &output, "", "b"), 0);
  EXPECT_STREQ(buffer, "ctx");
  EXPECT_EQ(output, kUnset);
  EXPECT_EQ(units_get_user_units(1, kLong128.c_str(), buffer, &input, &output, "", "b"), 0);
  EXPECT_EQ(units_get_user_units(1, "FT", nullptr, &input, &output, "", "b"), 0);
  EXPECT_EQ(units_get_user_units(1, "FT", buffer, nullptr, &output, "", "b"), 0);
  EXPECT_EQ(units_get_user_units(1, "FT", buffer, &input, nullptr, "", "b"), 0);
  EXPECT_STREQ(buffer, "ctx");
  EXPECT_EQ(output, kUnset);
}

TEST_F(Definitions, AdjustSimUnitsResolvesWithDivision) {
  LoadStandard();
  char buffer[kNameMax] = "PSI";
  double input = 3, output = kUnset;
  EXPECT_EQ(units_adjust_sim_units("KSI", buffer, &input, &output, "round", "b"), 1);
  EXPECT_STREQ(buffer, "PSI");
  EXPECT_TRUE(mensura::test::RelNear(output, 3000, 1e-15));

  // The context is set again so that only the unit differs from the call above. An unknown unit
  // puts its name in the buffer but leaves the output alone, unlike units_get_eq_2, which copies
  // the input.
  std::strcpy(buffer, "PSI");
  output = kUnset;
  EXPECT_EQ(units_adjust_sim_units("NOPE", buffer, &input, &output, nullptr, nullptr), 0);
  EXPECT_STREQ(buffer, "NOPE");
  EXPECT_EQ(output, kUnset);

  // The buffer still holds "NOPE" from the call before. KFT would resolve and turn it into "FT",
  // so the unchanged text shows that each null argument is refused before any write.
  EXPECT_EQ(units_adjust_sim_units(nullptr, buffer, &input, &output, nullptr, nullptr), 0);
  EXPECT_EQ(units_adjust_sim_units("KFT", nullptr, &input, &output, nullptr, nullptr), 0);
  EXPECT_EQ(units_adjust_sim_units("KFT", buffer, nullptr, &output, nullptr, nullptr), 0);
  EXPECT_EQ(units_adjust_sim_units("KFT", buffer, &input, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(buffer, "NOPE");
  EXPECT_EQ(output, kUnset);
}

TEST_F(Definitions, GetSubUnitCopiesTheKeyWithinTheSize) {
  char buffer[16] = "untouched";
  EXPECT_EQ(units_get_sub_unit("KSI", buffer, sizeof buffer), 0) << "no table loaded";
  EXPECT_STREQ(buffer, "untouched");

  // The search compares the unit part of the values and returns the key. The last entry has an
  // empty unit after its newline, which is what the search for "" finds.
  basis_substituted = Tree({{"KIP", "1\nKSI"}, {"KIPS", "1\nKSI"}, {"LBF", "PSF"}, {"Z", "1\n"}});
  EXPECT_EQ(units_get_sub_unit("ksi", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "KIP") << "first in order";
  // LBF takes three characters and a terminator, so 4 is the smallest size that works.
  EXPECT_EQ(units_get_sub_unit("PSF", buffer, 4), 1);
  EXPECT_STREQ(buffer, "LBF") << "exactly fits";
  EXPECT_EQ(units_get_sub_unit("", buffer, sizeof buffer), 1) << "an empty unit is searched too";
  EXPECT_STREQ(buffer, "Z");

  std::strcpy(buffer, "untouched");
  EXPECT_EQ(units_get_sub_unit("NOPE", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "untouched");
  // A size of 0 or less leaves no room even for a terminator, so nothing may be written. This
  // differs from a size that is merely too small, tested last.
  EXPECT_EQ(units_get_sub_unit("PSF", buffer, 0), 0);
  EXPECT_EQ(units_get_sub_unit("PSF", buffer, -1), 0);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(units_get_sub_unit(nullptr, buffer, sizeof buffer), 0);
  EXPECT_EQ(units_get_sub_unit("PSF", nullptr, 4), 0);

  // Three bytes cannot hold LBF and its terminator. The key is not cut to "LB", which could pass
  // for another unit; the result is 0 and the old text is lost.
  EXPECT_EQ(units_get_sub_unit("PSF", buffer, 3), 0);
  EXPECT_STREQ(buffer, "") << "a key that does not fit leaves the buffer empty";
}

}  // namespace
}  // namespace mensura
