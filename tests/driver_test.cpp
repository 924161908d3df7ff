// units_adjust (definitions, the order of scaling and conversion, the unit
// buffer) and units_adjust_many against a loop of units_adjust.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "alloc_failure_support.h"
#include "convert_test_support.h"
#include "mensura.h"
#include "object_file_support.h"
#include "platform/objfile.h"
#include "platform/objfile_io.h"

namespace mensura::test {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

class DriverTest : public ConvertTest {};

// --- Arguments ---

TEST_F(DriverTest, RefusedArgumentsWriteNothing) {
  const std::string n128(128, 'F');
  const std::string n127(127, 'F');
  double in = 2;
  double out = kUntouched;
  char buffer[MENSURA_NAME_MAX];
  struct Case {
    const char* from;
    const char* to;
    const double* input;
    double* output;
  } cases[] = {
      {nullptr, "M", &in, &out}, {"", "M", &in, &out},         {"FT", nullptr, &in, &out},
      {"FT", "", &in, &out},     {"FT", "M", nullptr, &out},   {"FT", "M", &in, nullptr},
      {n128.c_str(), "M", &in, &out}, {"FT", n128.c_str(), &in, &out},
  };
  for (const Case& c : cases) {
    std::strcpy(buffer, "kept");
    EXPECT_EQ(units_adjust(c.from, c.to, c.input, c.output, buffer, nullptr, "b"), 0);
    EXPECT_STREQ(buffer, "kept");
    EXPECT_EQ(out, kUntouched);
  }
  EXPECT_EQ(units_adjust("FT", "M", &in, &out, nullptr, nullptr, "b"), 0);
  EXPECT_EQ(out, kUntouched);
  // 127 characters are accepted (no table knows the name: the output stays).
  EXPECT_EQ(units_adjust(n127.c_str(), "M", &in, &out, buffer, nullptr, "b"), 1);
  EXPECT_STREQ(buffer, "M");
  EXPECT_EQ(units_adjust("M", n127.c_str(), &in, &out, buffer, nullptr, "b"), 1);
  EXPECT_EQ(std::string(buffer), n127);
  EXPECT_EQ(out, kUntouched);
}

TEST_F(DriverTest, UnitBufferHoldsTheToUnitAndNoMore) {
  const std::string n127(127, 'k');
  // Every length from 1 to 17 (the short names are copied word-wise) and the longest.
  std::vector<std::string> names = {"kft", "Ft", "CM", "FOO", "FT", "M", n127};
  for (std::size_t n = 1; n <= 17; ++n) names.push_back(std::string(n - 1, 'q') + "Z");
  for (int held = 0; held < 2; ++held) {
    if (held) {
      ASSERT_NE(units_open(), 0);
    }
    for (int round = 0; round < 2; ++round) {  // the second time from a kept plan
      for (const std::string& to : names) {
        char buffer[MENSURA_NAME_MAX + 32];
        std::memset(buffer, '#', sizeof buffer);
        double in = 1;
        double out = 0;
        EXPECT_EQ(units_adjust("M", to.c_str(), &in, &out, buffer, "round", "b"), 1);
        EXPECT_EQ(std::string(buffer), to) << held << round;
        for (std::size_t i = to.size() + 1; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << i;
      }
    }
  }
}

// Held open, each thread keeps plans by both names byte for byte: names
// that share their first and last eight bytes and their length, that
// differ in one byte of a short name, or where one is the other with a
// byte more, each convert by their own factor, in any order.
TEST(DriverKeptPlans, EachPairConvertsByItsOwnNames) {
  const std::vector<std::string> names = {
      "A", "B", "AXB", "AYB", "ABCDE", "ABXDE", "LONGNAME", "LONGNAMES",
      "HEADHEAD1TAILTAIL", "HEADHEAD2TAILTAIL", "HEADHEADXXXXXXXXTAILTAIL",
      "HEADHEADXXXXYXXXTAILTAIL", "HEADHEADXXXXXXXXTAILTAILS"};
  std::string text =
      "[Equivalent Units ip]\nFT = \"M\"\n[Equivalent Units metric]\nM = \"FT\"\n"
      "[Units and dimensions]\nM = \"LENGTH\"\n[BaseDimenUnitMap]\nM = \"LENGTH\"\n";
  for (const std::string& n : names) text += n + " = \"LENGTH\"\n";
  text += "[LENGTH]\nM = 1\n";
  // Unit I is 2^(I+1) per metre: every result is exact.
  for (std::size_t i = 0; i < names.size(); ++i)
    text += names[i] + " = " + std::to_string(2 << i) + "\n";
  TempDir dir;
  WriteFile(dir / "props.rvx", text);
  ASSERT_EQ(units_initialize((dir / "props").c_str()), 1) << units_last_error();
  ASSERT_NE(units_open(), 0);
  char buffer[MENSURA_NAME_MAX];
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < 2 * names.size(); ++k) {
      // Forward, then backward: each pair follows every other at least once.
      const std::size_t i = k < names.size() ? k : 2 * names.size() - 1 - k;
      const double f = double(2 << i);
      const double x = 3.0 + round;
      double to_m = 0, from_m = 0;
      ASSERT_EQ(units_adjust(names[i].c_str(), "M", &x, &to_m, buffer, nullptr, "b"), 1);
      ASSERT_EQ(units_adjust("M", names[i].c_str(), &x, &from_m, buffer, nullptr, "b"), 1);
      EXPECT_EQ(to_m, x / f) << names[i];
      EXPECT_EQ(from_m, x * f) << names[i];
    }
  }
  units_close();
  units_terminate();
}

// --- The conversion and the order of its steps ---

struct DriverCase {
  const char* from;
  const char* to;
  const char* rounding;
  double input;
  std::optional<double> separate;  // output with its own variable (none: untouched)
  double same;                     // output when input and output are one variable
};

TEST_F(DriverTest, Conversions) {
  const DriverCase cases[] = {
      // One equivalent unit on both sides: the rounding rule alone.
      {"FT", "FT", "round", 1.23456, 1.23, 1.23},
      {"FT", "ft", nullptr, 1.23456, 1.23456, 1.23456},
      {"FT", "M", nullptr, 10, 3.048, 3.048},
      {"FAHRENHEIT", "CELSIUS", nullptr, 212, 100, 100},
      {"IN", "MM", "round", 2.04, 20.5, 20.5},
      {"FT", "S", "round", 1.23456, 1.23456, 1.23456},
      // A project unit (KFT = 0.001 per FT) onto its base unit. Separate
      // variables: rounded, then scaled; one variable: scaled, then rounded.
      {"KFT", "FT", nullptr, 1.5, 1500, 1500},
      {"KFT", "FT", "round", 1234.5678, 1235000, 1234568},
      {"KFT", "M", nullptr, 1, 304.8, 304.8},
      {"KFT", "M", "round", 1.23456, 380, 376},
      {"kft", "M", nullptr, 1, 304.8, 304.8},
      // An equivalent unit onto a project unit: converted first, then scaled.
      {"FT", "KFT", "round", 1234.5678, 1.235, 1.235},
      {"FT", "KFT", nullptr, 1500, 1.5, 1.5},
      {"FT", "HALFM", nullptr, 1, 0.6096, 0.6096},
      {"HALFM", "FT", nullptr, 2, 3.280839895013123, 3.280839895013123},
      {"PLAINFT", "M", nullptr, 1, 0.3048, 0.3048},
      {"MILLIKPA", "PSI", nullptr, 1000, 0.14503773773020923, 0.14503773773020923},
      // Basis units: CM[M] against M only; KSI[PSI] against PSI only.
      {"M", "CM", nullptr, 2.5, 250, 250},
      {"FT", "CM", nullptr, 2.5, std::nullopt, 2.5},
      {"KSI", "PSI", nullptr, 2, 2000, 2000},
      {"KSI", "KPA", nullptr, 2, std::nullopt, 2},
      {"DEGF", "CELSIUS", nullptr, 212, 100, 100},
      // The context for the from-unit is the to-unit as given, never its
      // base unit: KSI[MYPSI] does not exist, although MYPSI rests on PSI.
      {"KSI", "MYPSI", nullptr, 2, std::nullopt, 2},
      {"PSI", "MYPSI", nullptr, 2, 2, 2},
      // Units no table knows.
      {"FOO", "BAR", nullptr, 2, std::nullopt, 2},
      {"FOO", "BAR", "round", 1.23456, std::nullopt, 1.23456},
      {"FOO", "foo", "round", 1.23456, 1.23, 1.23},
      {"FOO", "FT", nullptr, 2, std::nullopt, 2},
      {"FT", "BAR", nullptr, 2, std::nullopt, 2},
  };
  // Three passes: the first makes each pair's plan, the second watches the
  // file, the third converts by the kept plan alone, in both orders of steps.
  for (int pass = 0; pass < 3; ++pass) {
    for (const DriverCase& c : cases) {
      SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " of " + std::to_string(c.input) +
                   " rounding " + (c.rounding ? c.rounding : "(null)") + ", pass " +
                   std::to_string(pass));
      char buffer[MENSURA_NAME_MAX];
      double in = c.input;
      double out = kUntouched;
      ASSERT_EQ(units_adjust(c.from, c.to, &in, &out, buffer, c.rounding, "b"), 1);
      EXPECT_STREQ(buffer, c.to);
      EXPECT_EQ(in, c.input);
      if (c.separate) {
        EXPECT_TRUE(RelNear(out, *c.separate, 1e-14));
      } else {
        EXPECT_EQ(out, kUntouched);
      }
      double same = c.input;
      std::strcpy(buffer, "x");
      ASSERT_EQ(units_adjust(c.from, c.to, &same, &same, buffer, c.rounding, "b"), 1);
      EXPECT_STREQ(buffer, c.to);
      EXPECT_TRUE(RelNear(same, c.same, 1e-14));
      EXPECT_EQ(units_is_open(), 0);
    }
  }
}

TEST_F(DriverTest, FactorWithoutANumber) {
  // NOFACTOR = ["abc", "FT"]: the factor reads as 0 and 1 / 0 scales.
  char buffer[MENSURA_NAME_MAX];
  double in = 2;
  double out = 0;
  EXPECT_EQ(units_adjust("NOFACTOR", "FT", &in, &out, buffer, nullptr, "b"), 1);
  EXPECT_EQ(out, kInf);
  in = 0;
  EXPECT_EQ(units_adjust("NOFACTOR", "FT", &in, &out, buffer, nullptr, "b"), 1);
  EXPECT_TRUE(std::isnan(out));
  in = 2;
  EXPECT_EQ(units_adjust("FT", "NOFACTOR", &in, &out, buffer, nullptr, "b"), 1);
  EXPECT_EQ(out, 0);
  EXPECT_STREQ(buffer, "NOFACTOR");
}

TEST_F(DriverTest, HeldOpenOrNot) {
  char buffer[MENSURA_NAME_MAX];
  double in = 10;
  double out = 0;
  ASSERT_EQ(units_adjust("FT", "M", &in, &out, buffer, nullptr, "b"), 1);
  EXPECT_EQ(units_is_open(), 0);
  ASSERT_NE(units_open(), 0);
  out = 0;
  ASSERT_EQ(units_adjust("FT", "M", &in, &out, buffer, nullptr, "b"), 1);
  EXPECT_TRUE(RelNear(out, 3.048, 1e-15));
  ASSERT_EQ(units_adjust_many("FT", "M", &in, &out, 1, buffer, nullptr, "b"), 1);
  EXPECT_NE(units_is_open(), 0);
  EXPECT_NE(units_close(), 0);
  ASSERT_EQ(units_adjust_many("IN", "MM", &in, &out, 1, buffer, nullptr, "b"), 1);
  EXPECT_EQ(units_is_open(), 0);
}

// --- Conversions see every change of the tables and the properties file ---

class DriverChangesTest : public DriverTest {
 protected:
  double Convert(const char* from, const char* to, double x = 1) {
    char buffer[MENSURA_NAME_MAX];
    double out = kUntouched;
    EXPECT_EQ(units_adjust(from, to, &x, &out, buffer, nullptr, "b"), 1);
    double many = kUntouched;
    EXPECT_EQ(units_adjust_many(from, to, &x, &many, 1, buffer, nullptr, "b"), 1);
    EXPECT_TRUE(out == many || (std::isnan(out) && std::isnan(many))) << out << " " << many;
    return out;
  }
  // The fixture's properties with FT's factor replaced, written to FILE.
  static void WriteFootFactor(const std::string& file, const char* factor) {
    std::string text = ConvertFixture("props.rvx");
    std::size_t at = text.find("FT = 3.280839895013123");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::strlen("FT = 3.280839895013123"), std::string("FT = ") + factor);
    WriteFile(file, text);
  }
  void RewriteFootFactor(const char* factor) { WriteFootFactor(props() + ".rvx", factor); }
};

TEST_F(DriverChangesTest, ChangedPropertiesFile) {
  EXPECT_TRUE(RelNear(Convert("FT", "M"), 0.3048, 1e-15));
  // Same length, same second: the change is still seen.
  RewriteFootFactor("1.000000000000000");
  EXPECT_EQ(Convert("FT", "M"), 1.0);
  RewriteFootFactor("2");
  EXPECT_EQ(Convert("FT", "M"), 0.5);

  // Held open, the file is read as it was opened; closed, as it is now.
  ASSERT_NE(units_open(), 0);
  EXPECT_EQ(Convert("FT", "M"), 0.5);
  RewriteFootFactor("4");
  EXPECT_EQ(Convert("FT", "M"), 0.5);
  ASSERT_NE(units_close(), 0);
  EXPECT_EQ(Convert("FT", "M"), 0.25);

  // A file that no longer parses: nothing to convert with.
  WriteFile(props() + ".rvx", "[broken\n");
  EXPECT_EQ(Convert("FT", "M"), kUntouched);
  RewriteFootFactor("8");
  EXPECT_EQ(Convert("FT", "M"), 0.125);
}

TEST_F(DriverChangesTest, HeldWritesToThePropertiesFile) {
  EXPECT_TRUE(RelNear(Convert("FT", "M"), 0.3048, 1e-15));
  ASSERT_NE(units_open(), 0);
  std::string path = props();
  ASSERT_NE(objfile_open_update(path.c_str()), 0);
  ASSERT_NE(objfile_write_number(path.c_str(), "LENGTH", "FT", 10.0), 0);
  EXPECT_EQ(Convert("FT", "M"), 0.1);
  ASSERT_NE(objfile_write_number(path.c_str(), "LENGTH", "FT#b", 5.0), 0);
  EXPECT_EQ(Convert("FT", "M", 15), 1.0);
  ASSERT_NE(objfile_write_text(path.c_str(), "LENGTH", "IN_TO_MM_LOOKUP", "nothing"), 0);
  EXPECT_TRUE(RelNear(Convert("IN", "MM", 2), 50.8, 1e-15));
  objfile_close(path.c_str());
  ASSERT_NE(units_close(), 0);  // commits
  EXPECT_EQ(Convert("FT", "M", 15), 1.0);
}

TEST_F(DriverChangesTest, ReloadedTables) {
  EXPECT_EQ(Convert("KFT", "FT"), 1000);
  EXPECT_EQ(Convert("M", "CM"), 100);
  // Another project: KFT is now 0.01 per FT.
  std::string project = ConvertFixture("project.rvx");
  project.replace(project.find("KFT = [0.001"), std::strlen("KFT = [0.001"), "KFT = [0.01");
  WriteFile(file("project2.rvx"), project);
  ASSERT_EQ(units_load_project(file("project2").c_str(), file("basis").c_str()), 1);
  EXPECT_EQ(Convert("KFT", "FT"), 100);
  units_unload_project();
  EXPECT_EQ(Convert("KFT", "FT"), kUntouched);
  EXPECT_EQ(Convert("M", "CM"), kUntouched);
  ASSERT_EQ(units_load_basis_only(file("basis").c_str()), 1);
  EXPECT_EQ(Convert("M", "CM"), 100);

  // Other properties: FT and M no longer one dimension.
  std::string other = ConvertFixture("props.rvx");
  std::size_t map = other.find("[BaseDimenUnitMap]");
  other.replace(other.find("FT = \"LENGTH\"", map), std::strlen("FT = \"LENGTH\""),
                "FT = \"TIME\"");
  WriteFile(file("other.rvx"), other);
  ASSERT_EQ(units_initialize(file("other").c_str()), 1);
  EXPECT_EQ(Convert("FT", "M", 7), 7);
  units_terminate();
  EXPECT_EQ(Convert("FT", "M", 7), kUntouched);
  ASSERT_EQ(units_initialize(props().c_str()), 1);
  EXPECT_TRUE(RelNear(Convert("FT", "M"), 0.3048, 1e-15));
}

TEST_F(DriverChangesTest, RenamedBasisKey) {
  EXPECT_EQ(Convert("DEGF", "CELSIUS", 212), 100);
  // The reverse search renames DEGF[CELSIUS] to DEGF for as long as the
  // basis tables stay loaded: DEGF against CELSIUS is no longer defined.
  char buffer[MENSURA_NAME_MAX] = "context";
  double in = 1;
  double out = 0;
  ASSERT_EQ(units_get_user_units(0, "FAHRENHEIT", buffer, &in, &out, nullptr, "b"), 1);
  EXPECT_STREQ(buffer, "DEGF");
  EXPECT_EQ(Convert("DEGF", "CELSIUS", 212), kUntouched);
}

// Without units_open a pair's plan is kept while the properties file is
// watched and nothing happened to it: each kind of change must still be
// seen by the very next conversion. Every version of the file has the same
// size and the same times, so only the watch (or a read) tells them apart.
TEST_F(DriverChangesTest, KeptPlansWithoutOpenSeeEveryKindOfChange) {
  const time_t when = std::time(nullptr) - 1000;
  // Each change in a folder of its own.
  std::string sub, old, path, rvx;
  // The fixture's properties with FT's factor replaced, in file F.
  auto put = [&](const std::string& f, const char* factor) {
    WriteFootFactor(f, factor);
    Backdate(f, when);
  };
  struct Change {
    const char* name;
    std::function<void()> apply;  // FT becomes 2.000000000000000
  };
  const Change changes[] = {
      {"written in place, times put back", [&] { put(rvx, "2.000000000000000"); }},
      {"replaced by a rename",
       [&] {
         put(file("new.rvx"), "2.000000000000000");
         ASSERT_EQ(std::rename(file("new.rvx").c_str(), rvx.c_str()), 0);
       }},
      {"deleted and made again",
       [&] {
         ASSERT_EQ(std::remove(rvx.c_str()), 0);
         put(rvx, "2.000000000000000");
       }},
      {"its folder moved away and another put in its place",
       [&] {
         ASSERT_EQ(std::rename(sub.c_str(), old.c_str()), 0);
         ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
         put(rvx, "2.000000000000000");
       }},
      {"committed by this process under another name of the file",
       [&] {
         const std::string other = sub + "/./props";
         ASSERT_EQ(objfile_open_update(other.c_str()), 1);
         ASSERT_EQ(objfile_write_number(other.c_str(), "LENGTH", "FT", 2.0), 1);
         ASSERT_EQ(objfile_close(other.c_str()), 1);
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(&c - changes);
    sub = file("sub" + n);
    old = file("old" + n);
    path = sub + "/props";
    rvx = path + ".rvx";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    put(rvx, "1.000000000000000");
    ASSERT_EQ(units_initialize(path.c_str()), 1) << units_last_error();
    // Converted three times: the plan is made, then found current by the watch.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Convert("FT", "M", 3), 3.0);
    ASSERT_TRUE(objfile_watched(path.c_str())) << "this file system gives no watches";
    c.apply();
    EXPECT_EQ(Convert("FT", "M", 3), 1.5);
    // Kept again, and a second change in place is seen too.
    EXPECT_EQ(Convert("FT", "M", 3), 1.5);
    put(rvx, "4.000000000000000");
    EXPECT_EQ(Convert("FT", "M", 3), 0.75);
    units_terminate();
  }
}

// A path with a symbolic link in it gets no watch: plans without units_open
// are kept on a stat of the file at each conversion, which must see the link
// swapped, an edit with its times put back and a replacement.
TEST_F(DriverChangesTest, PlansKeptByStatSeeEveryKindOfChange) {
  const time_t when = std::time(nullptr) - 1000;
  auto put = [&](const std::string& f, const char* factor) {
    WriteFootFactor(f, factor);
    Backdate(f, when);
  };
  ASSERT_EQ(mkdir(file("a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(file("b").c_str(), 0700), 0);
  put(file("a/props.rvx"), "1.000000000000000");
  put(file("b/props.rvx"), "2.000000000000000");
  ASSERT_EQ(symlink("a", file("link").c_str()), 0);
  ASSERT_EQ(units_initialize(file("link/props").c_str()), 1) << units_last_error();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Convert("FT", "M", 4), 4.0);
  EXPECT_FALSE(objfile_watched(file("link/props").c_str()));
  ASSERT_EQ(std::remove(file("link").c_str()), 0);
  ASSERT_EQ(symlink("b", file("link").c_str()), 0);
  EXPECT_EQ(Convert("FT", "M", 4), 2.0) << "the link swapped";
  EXPECT_EQ(Convert("FT", "M", 4), 2.0);
  put(file("b/props.rvx"), "4.000000000000000");
  EXPECT_EQ(Convert("FT", "M", 4), 1.0) << "written in place, times put back";
  EXPECT_EQ(Convert("FT", "M", 4), 1.0);
  put(file("b/new.rvx"), "8.000000000000000");
  ASSERT_EQ(std::rename(file("b/new.rvx").c_str(), file("b/props.rvx").c_str()), 0);
  EXPECT_EQ(Convert("FT", "M", 4), 0.5) << "replaced by a rename";
}

// --- units_adjust_many is a loop of units_adjust ---

struct ManyCase {
  const char* from;
  const char* to;
  const char* rounding;
  const char* offset;
};

// Values for every branch: the lookup range, rounding bands, signs and
// the special values.
std::vector<double> RandomValues(std::mt19937_64& rng, std::size_t n) {
  std::uniform_real_distribution<double> small(-1.5, 4.5);
  std::uniform_real_distribution<double> wide(-1e4, 1e4);
  std::uniform_int_distribution<int> pick(0, 9);
  const double specials[] = {0.0, -0.0, kInf, -kInf, kNaN, 1.0, 2.0, 20.0, -20.5, 1e-310};
  std::vector<double> v(n);
  for (double& x : v) {
    int k = pick(rng);
    x = k < 5 ? small(rng) : k < 9 ? wide(rng) : specials[rng() % std::size(specials)];
  }
  return v;
}

void ExpectSameDoubles(const std::vector<double>& a, const std::vector<double>& b,
                       const char* what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bit for bit: the same arithmetic in the same order.
    ASSERT_TRUE(std::memcmp(&a[i], &b[i], sizeof(double)) == 0 ||
                (std::isnan(a[i]) && std::isnan(b[i])))
        << what << " at " << i << ": " << a[i] << " vs " << b[i];
  }
}

TEST_F(DriverTest, ManyEqualsALoopOfSingleConversions) {
  const ManyCase cases[] = {
      {"FT", "M", nullptr, "b"},            // factors
      {"M", "FT", "round", "b"},            // factors, rounded
      {"FAHRENHEIT", "CELSIUS", nullptr, "b"},  // offsets
      {"CELSIUS", "KELVIN", "ROUND", "B"},
      {"FAHRENHEIT", "CELSIUS", nullptr, nullptr},  // no offsets
      {"IN", "MM", nullptr, "b"},           // lookup table, factors beyond it
      {"IN", "MM", "round", "b"},
      {"YD", "FT", nullptr, "b"},           // columns of unequal length
      {"KFT", "FT", nullptr, "b"},          // project unit, scaled before or after
      {"KFT", "FT", "round", "b"},
      {"FT", "KFT", "round", "b"},          // to-unit defined: converted first
      {"KFT", "M", "round", "b"},
      {"HALFM", "KFT", "round", "b"},       // both defined
      {"M", "CM", "round", "b"},            // basis unit with context
      {"KSI", "PSI", nullptr, "b"},
      {"DEGF", "CELSIUS", "round", "b"},
      {"NOFACTOR", "FT", nullptr, "b"},     // factor 0
      {"FT", "FT", "round", "b"},           // one unit
      {"FOO", "foo", nullptr, "b"},
      {"FT", "S", "round", "b"},            // different dimensions
      {"FT", "ROD", nullptr, "b"},          // factor missing: nothing written
      {"FOO", "BAR", nullptr, "b"},         // unknown units
      {"FOO", "FT", "round", "b"},
      {"KSI", "MYPSI", nullptr, "b"},
      {"FT", "CM", nullptr, "b"},
  };
  std::mt19937_64 rng(20261222);
  const std::size_t n = 777;
  for (const ManyCase& c : cases) {
    for (bool held_open : {false, true}) {
      SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " rounding " +
                   (c.rounding ? c.rounding : "(null)") + " offset " +
                   (c.offset ? c.offset : "(null)") + (held_open ? " held open" : ""));
      if (held_open) {
        ASSERT_NE(units_open(), 0);
      }
      std::vector<double> in = RandomValues(rng, n);
      std::vector<double> prior = RandomValues(rng, n);
      char buffer_many[MENSURA_NAME_MAX];
      char buffer_one[MENSURA_NAME_MAX];

      // Different variables.
      std::vector<double> many = prior;
      std::vector<double> loop = prior;
      ASSERT_EQ(units_adjust_many(c.from, c.to, in.data(), many.data(), n, buffer_many,
                                  c.rounding, c.offset),
                1);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(units_adjust(c.from, c.to, &in[i], &loop[i], buffer_one, c.rounding, c.offset),
                  1);
      }
      ExpectSameDoubles(many, loop, "separate");
      EXPECT_STREQ(buffer_many, c.to);

      // One variable per value.
      many = in;
      loop = in;
      ASSERT_EQ(units_adjust_many(c.from, c.to, many.data(), many.data(), n, buffer_many,
                                  c.rounding, c.offset),
                1);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(
            units_adjust(c.from, c.to, &loop[i], &loop[i], buffer_one, c.rounding, c.offset), 1);
      }
      ExpectSameDoubles(many, loop, "in place");

      // Overlapping arrays, output one behind and one ahead of the input.
      for (int shift : {-1, 1}) {
        std::vector<double> buf_many = RandomValues(rng, n + 1);
        std::vector<double> buf_loop = buf_many;
        std::size_t in_at = shift > 0 ? 0 : 1;
        std::size_t out_at = shift > 0 ? 1 : 0;
        ASSERT_EQ(units_adjust_many(c.from, c.to, buf_many.data() + in_at,
                                    buf_many.data() + out_at, n, buffer_many, c.rounding,
                                    c.offset),
                  1);
        for (std::size_t i = 0; i < n; ++i) {
          units_adjust(c.from, c.to, buf_loop.data() + in_at + i, buf_loop.data() + out_at + i,
                       buffer_one, c.rounding, c.offset);
        }
        ExpectSameDoubles(buf_many, buf_loop, shift > 0 ? "overlap ahead" : "overlap behind");
      }
      EXPECT_EQ(units_is_open() != 0, held_open);
      if (held_open) {
        ASSERT_NE(units_close(), 0);
      }
    }
  }
}

// A lookup table longer than the driver keeps: walked in the file by each
// single conversion, and still the same values from units_adjust_many.
TEST(DriverLongTable, SameResultsEitherWay) {
  TempDir dir;
  std::string from = "X1 = [";
  std::string to = "X2 = [";
  for (int i = 1; i <= 300; ++i) {
    from += (i > 1 ? ", " : "") + std::to_string(i);
    to += (i > 1 ? ", " : "") + std::to_string(1000 + i);
  }
  WriteFile(dir / "p.rvx",
            "[Equivalent Units ip]\nX1 = \"X2\"\n[Equivalent Units metric]\nX2 = \"X1\"\n"
            "[Units and dimensions]\n[BaseDimenUnitMap]\nX1 = \"D\"\nX2 = \"D\"\n"
            "[D]\nX1 = 1\nX2 = 2\nX1_TO_X2_LOOKUP = \"t\"\n[t]\n" + from + "]\n" + to + "]\n");
  ASSERT_EQ(units_initialize((dir / "p").c_str()), 1) << units_last_error();
  char buffer[MENSURA_NAME_MAX];
  const double cases[][2] = {{0.5, 1001}, {150.02, 1150}, {150.06, 1151}, {299.96, 1300},
                             {300.1, 600.2}, {-1, 1001}};
  for (const auto& c : cases) {
    double out = kUntouched;
    ASSERT_EQ(units_adjust("X1", "X2", &c[0], &out, buffer, nullptr, "b"), 1);
    EXPECT_TRUE(RelNear(out, c[1], 1e-15)) << c[0];
  }
  std::mt19937_64 rng(3);
  std::vector<double> in = RandomValues(rng, 500);
  for (double& x : in) x *= 80;
  std::vector<double> many(in.size(), kUntouched);
  std::vector<double> loop(in.size(), kUntouched);
  ASSERT_EQ(units_adjust_many("X1", "X2", in.data(), many.data(), in.size(), buffer, "round", "b"),
            1);
  for (std::size_t i = 0; i < in.size(); ++i)
    units_adjust("X1", "X2", &in[i], &loop[i], buffer, "round", "b");
  ExpectSameDoubles(many, loop, "long table");
  units_terminate();
}

// --- Out of memory: a clear failure, never a wrong value or an exception ---

TEST_F(DriverTest, OutOfMemoryGivesTheValueOrAFailureWithTheOutputKept) {
  // A pair with a table too long to keep (walked in the file by each single
  // conversion) and a project unit KX = 0.5 X1 on it; X2 is an equivalent
  // unit, so KX to X2 in one variable scales before it converts.
  std::string props = ConvertFixture("props.rvx");
  props.insert(props.find("[BaseDimenUnitMap]\n") + 19, "X1 = \"XD\"\nX2 = \"XD\"\n");
  props.insert(props.find("[Equivalent Units metric]\n") + 26, "X2 = \"X1\"\n");
  std::string from = "X1 = [";
  std::string to = "X2 = [";
  for (int i = 1; i <= 300; ++i) {
    from += (i > 1 ? ", " : "") + std::to_string(i);
    to += (i > 1 ? ", " : "") + std::to_string(1000 + i);
  }
  props += "[XD]\nX1 = 1\nX2 = 2\nX1_TO_X2_LOOKUP = \"t\"\n[t]\n" + from + "]\n" + to + "]\n";
  WriteFile(this->props() + ".rvx", props);
  std::string project = ConvertFixture("project.rvx");
  project.insert(project.find("[Project Definitions]\n") + 22, "KX = [0.5, \"X1\"]\n");
  WriteFile(file("project.rvx"), project);
  ASSERT_EQ(units_initialize(this->props().c_str()), 1) << units_last_error();
  ASSERT_EQ(units_load_project(file("project").c_str(), file("basis").c_str()), 1);

  struct Case {
    const char* from;
    const char* to;
    bool same;  // input and output one variable
    double input;
    double expected;
  } cases[] = {
      {"KX", "X2", true, 10, 1020},  // scaled to 20 first, then the table
      {"KX", "X2", false, 10, 2020},  // the table for 10, then scaled
      {"KFT", "M", true, 1, 304.8},
      {"FT", "M", false, 10, 3.048},
  };
  for (const Case& c : cases) {
    for (bool rest : {false, true}) {
      bool failed_somewhere = true;
      for (long at = 0; failed_somewhere && at < 5000; ++at) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to + (c.same ? " in place" : "") +
                     ", allocation " + std::to_string(at) + (rest ? " and on" : " alone"));
        // A changed file, so that the conversion reads it again.
        WriteFile(this->props() + ".rvx", props + std::string(at % 2 + 1, '#') + "\n");
        char buffer[MENSURA_NAME_MAX] = "kept";
        double in = c.input;
        double out = kUntouched;
        double* output = c.same ? &in : &out;
        const double before = *output;
        g_allocations = 0;
        g_fail_rest = rest;
        g_fail_at = at;
        int result = -1;
        try {
          result = units_adjust(c.from, c.to, &in, output, buffer, nullptr, "b");
        } catch (...) {
          result = -2;
        }
        failed_somewhere = g_allocations > at;
        g_fail_at = -1;
        ASSERT_NE(result, -2) << "an exception left units_adjust";
        if (result == 1) {
          EXPECT_TRUE(RelNear(*output, c.expected, 1e-14)) << *output;
          EXPECT_STREQ(buffer, c.to);
        } else {
          ASSERT_EQ(result, 0);
          EXPECT_EQ(*output, before);
          EXPECT_STREQ(buffer, "kept");
        }
        EXPECT_EQ(units_is_open(), 0);

        // The same for an array of two values, over a file changed again.
        WriteFile(this->props() + ".rvx", props + std::string(at % 2 + 3, '#') + "\n");
        double ins[2] = {c.input, c.input};
        double outs[2] = {kUntouched, kUntouched};
        double* outputs = c.same ? ins : outs;
        std::strcpy(buffer, "kept");
        g_allocations = 0;
        g_fail_at = at;
        try {
          result = units_adjust_many(c.from, c.to, ins, outputs, 2, buffer, nullptr, "b");
        } catch (...) {
          result = -2;
        }
        failed_somewhere = failed_somewhere || g_allocations > at;
        g_fail_at = -1;
        ASSERT_NE(result, -2) << "an exception left units_adjust_many";
        for (double v : {outputs[0], outputs[1]}) {
          if (result == 1) {
            EXPECT_TRUE(RelNear(v, c.expected, 1e-14)) << v;
          } else {
            ASSERT_EQ(result, 0);
            EXPECT_TRUE(v == before || RelNear(v, c.expected, 1e-14)) << v;
          }
        }
        EXPECT_STREQ(buffer, result == 1 ? c.to : "kept");
      }
      EXPECT_FALSE(failed_somewhere) << "the conversion never got to the end";
    }
  }
  // And nothing is left behind: the same conversions give their values.
  for (const Case& c : cases) {
    char buffer[MENSURA_NAME_MAX];
    double in = c.input;
    double out = kUntouched;
    double* output = c.same ? &in : &out;
    ASSERT_EQ(units_adjust(c.from, c.to, &in, output, buffer, nullptr, "b"), 1);
    EXPECT_TRUE(RelNear(*output, c.expected, 1e-14));
  }
}

// What the header says of a conversion that converts nothing: the output
// (or the input, for one variable) still takes the definition factors.
TEST_F(DriverTest, UnconvertedOutputTakesTheDefinitionFactors) {
  struct Case {
    const char* from;
    const char* to;
    double input;
    double preset;  // *OUTPUT before the call, for two variables
    double apart;   // two variables
    double same;    // one variable
  } cases[] = {
      {"KFT", "BOGUS", 5, -1, -1000, 5000},  // no table knows BOGUS: 1 KFT = 1000 FT
      {"KFT", "PSI", 2, -1, 2000, 2000},     // different dimensions: the input, scaled
      {"FOO", "BAR", 7, -1, -1, 7},          // nothing known, nothing scaled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    char buffer[MENSURA_NAME_MAX];
    double in = c.input;
    double out = c.preset;
    ASSERT_EQ(units_adjust(c.from, c.to, &in, &out, buffer, "round", "b"), 1);
    EXPECT_EQ(out, c.apart);
    ASSERT_EQ(units_adjust(c.from, c.to, &in, &in, buffer, "round", "b"), 1);
    EXPECT_EQ(in, c.same);
    // The checked conversion says why and writes nothing.
    double checked = c.preset;
    in = c.input;
    EXPECT_NE(units_convert(c.from, c.to, &in, &checked, "round", "b"), UNITS_OK);
    EXPECT_EQ(checked, c.preset);
  }
}

TEST_F(DriverTest, ManyArguments) {
  double in[2] = {1, 2};
  double out[2] = {kUntouched, kUntouched};
  char buffer[MENSURA_NAME_MAX] = "kept";
  const std::string n128(128, 'F');
  EXPECT_EQ(units_adjust_many(nullptr, "M", in, out, 2, buffer, nullptr, "b"), 0);
  EXPECT_EQ(units_adjust_many("FT", "", in, out, 2, buffer, nullptr, "b"), 0);
  EXPECT_EQ(units_adjust_many(n128.c_str(), "M", in, out, 2, buffer, nullptr, "b"), 0);
  EXPECT_EQ(units_adjust_many("FT", "M", nullptr, out, 2, buffer, nullptr, "b"), 0);
  EXPECT_EQ(units_adjust_many("FT", "M", in, nullptr, 2, buffer, nullptr, "b"), 0);
  EXPECT_EQ(units_adjust_many("FT", "M", in, out, 2, nullptr, nullptr, "b"), 0);
  EXPECT_STREQ(buffer, "kept");
  EXPECT_EQ(out[0], kUntouched);
  // No values: accepted, the unit buffer says the unit.
  EXPECT_EQ(units_adjust_many("FT", "M", in, out, 0, buffer, nullptr, "b"), 1);
  EXPECT_STREQ(buffer, "M");
  EXPECT_EQ(out[0], kUntouched);
}

}  // namespace
}  // namespace mensura::test
