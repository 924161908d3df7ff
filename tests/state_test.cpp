// Module tables and lifecycle: loading, replacing and releasing the eight
// tables, the properties path, the unit type and the open state.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "alloc_failure_support.h"
#include "mensura.h"
#include "platform/objfile.h"
#include "platform/objfile_io.h"
#include "platform/slottree.h"
#include "state/state.h"
#include "test_support.h"

namespace mensura {
namespace {

using mensura::test::MessageCapture;
using mensura::test::TempDir;
using mensura::test::WriteFile;

const std::string kData = std::string(MENSURA_TEST_DATA_DIR) + "/state/";
const std::string kProps = kData + "props";
const std::string kPropsOther = kData + "props_other";
const std::string kPropsNoUnitsAndDimensions = kData + "props_no_units_and_dimensions";
const std::string kPropsNoEquivalentIp = kData + "props_no_equivalent_ip";
const std::string kPropsUnreadable = kData + "props_unreadable";
const std::string kProjectIp = kData + "project_ip";
const std::string kProjectMetric = kData + "project_metric";
const std::string kProjectNoDefinitions = kData + "project_no_definitions";
const std::string kProjectNoUnitsOfMeasure = kData + "project_no_units_of_measure";
const std::string kBasis = kData + "basis";
const std::string kBasisDefinitionsOnly = kData + "basis_definitions_only";

const char* Value(const CBSTree* tree, const char* slot) { return slottree_get_value(tree, slot); }

std::string PropsPath() {
  char buffer[kPathMax];
  return units_get_pxprop_file(buffer) ? buffer : "";
}

// The four properties tables at one moment, to see which were replaced.
struct PropertiesTables {
  CBSTree* ip = equiv_units_ip;
  CBSTree* metric = equiv_units_metric;
  CBSTree* dimensions = units_and_dimensions;
  CBSTree* map = base_dimen_unit_map;
  bool operator==(const PropertiesTables&) const = default;
};

// Each test starts as a freshly loaded library: no path, no tables, not
// metric, and leaves nothing allocated behind.
class State : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    while (objfile_is_open(kProps.c_str())) objfile_close(kProps.c_str());
    Reset();
  }
  static void Reset() {
    units_terminate();
    pxprop_file_path[0] = '\0';
    project_is_metric = 0;
  }
};

TEST_F(State, InitializeLoadsTheFourTables) {
  ASSERT_EQ(units_initialize(kProps.c_str()), 1);
  EXPECT_EQ(PropsPath(), kProps);
  EXPECT_STREQ(Value(equiv_units_ip, "ft"), "M");
  EXPECT_EQ(Value(equiv_units_ip, "M"), nullptr);
  EXPECT_STREQ(Value(equiv_units_metric, "KPA"), "PSI");
  EXPECT_STREQ(Value(units_and_dimensions, "DEGF"), "TEMPERATURE");
  EXPECT_STREQ(Value(base_dimen_unit_map, "PSI"), "PRESSURE");
  EXPECT_EQ(Value(base_dimen_unit_map, "DEGF"), nullptr);
  EXPECT_EQ(units_is_open(), 0) << "closed again on success";
  EXPECT_EQ(project_definitions, nullptr);
  EXPECT_EQ(basis_definitions, nullptr);
}

TEST_F(State, InitializeAcceptsAPathWithItsExtension) {
  std::string path = kProps + ".rvx";
  ASSERT_EQ(units_initialize(path.c_str()), 1);
  EXPECT_EQ(PropsPath(), path);
  EXPECT_STREQ(Value(equiv_units_ip, "IN"), "MM");
}

TEST_F(State, InitializeRefusesBadPathsChangingNothing) {
  ASSERT_EQ(units_initialize(kProps.c_str()), 1);
  PropertiesTables before;

  // 507 characters fit 512 with ".rvx"; 508 do not, even when the file exists.
  // Folders of 100 characters keep each name within the system's limit.
  TempDir dir;
  std::string folder = dir.path();
  while (folder.size() + 1 + 100 + 1 + 20 < 507) {
    folder += "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
  }
  std::string fits = folder + "/";
  fits += std::string(507 - fits.size(), 'p');
  std::string too_long = fits + "q";
  WriteFile(too_long + ".rvx", mensura::test::ReadFile(kPropsOther + ".rvx"));
  WriteFile(fits + ".rvx", mensura::test::ReadFile(kPropsOther + ".rvx"));

  const std::string missing = kData + "no_such_file";
  for (const char* path : {static_cast<const char*>(nullptr), "", missing.c_str(),
                           kData.c_str(), too_long.c_str()}) {
    EXPECT_EQ(units_initialize(path), 0) << (path ? path : "(null)");
    EXPECT_EQ(PropsPath(), kProps);
    EXPECT_TRUE(PropertiesTables() == before);
  }
  ASSERT_EQ(units_initialize(fits.c_str()), 1) << "the longest path that fits";
  EXPECT_EQ(PropsPath(), fits);
  EXPECT_STREQ(Value(equiv_units_ip, "YD"), "M");
}

TEST_F(State, InitializeWhoseOpenFailsKeepsTheNewPathOnly) {
  ASSERT_EQ(units_initialize(kProps.c_str()), 1);
  PropertiesTables before;
  EXPECT_EQ(units_initialize(kPropsUnreadable.c_str()), 0);
  EXPECT_EQ(PropsPath(), kPropsUnreadable);
  EXPECT_TRUE(PropertiesTables() == before);
  EXPECT_NE(std::string(units_last_error()).find("props_unreadable.rvx"), std::string::npos)
      << units_last_error();
  EXPECT_EQ(units_is_open(), 0);
}

TEST_F(State, InitializeMissingAnObjectReleasesOnlyWhatItStored) {
  ASSERT_EQ(units_initialize(kProps.c_str()), 1);
  PropertiesTables before;
  EXPECT_EQ(units_initialize(kPropsNoUnitsAndDimensions.c_str()), 0);
  EXPECT_EQ(PropsPath(), kPropsNoUnitsAndDimensions);
  EXPECT_EQ(equiv_units_ip, nullptr);
  EXPECT_EQ(equiv_units_metric, nullptr);
  EXPECT_EQ(units_and_dimensions, before.dimensions);
  EXPECT_EQ(base_dimen_unit_map, before.map);
  EXPECT_STREQ(Value(base_dimen_unit_map, "FT"), "LENGTH") << "the earlier tree, intact";
  EXPECT_EQ(units_is_open(), 0) << "the failed call closes what it opened";
}

TEST_F(State, InitializeMissingTheFirstObjectChangesNoTable) {
  ASSERT_EQ(units_initialize(kProps.c_str()), 1);
  PropertiesTables before;
  EXPECT_EQ(units_initialize(kPropsNoEquivalentIp.c_str()), 0);
  EXPECT_TRUE(PropertiesTables() == before);
  EXPECT_EQ(units_is_open(), 0);
}

// A failed initialize leaves no open behind, so a later write to that file
// reaches it instead of being held in memory for good.
TEST_F(State, WriteAfterAFailedInitializeReachesTheFile) {
  TempDir tmp;
  const std::string props = tmp / "props";
  WriteFile(props + ".rvx", "[Equivalent Units ip]\nYD = \"M\"\n");
  EXPECT_EQ(units_initialize(props.c_str()), 0);
  ASSERT_EQ(ob_add_number_and_units(props.c_str(), "LENGTH", "L", 2.5, "FT"), 1);
  EXPECT_EQ(mensura::test::ReadFile(props + ".rvx"),
            "[Equivalent Units ip]\nYD = \"M\"\n\n[LENGTH]\nL = [\"2.500000\", \"FT\"]\n");
}

// Initializing with another file ends the holds of units_open on the old
// one: its held writes are committed, and units_close no longer counts it.
TEST_F(State, InitializeWithAnotherPathEndsTheOldHold) {
  TempDir tmp;
  const std::string first = tmp / "first";
  WriteFile(first + ".rvx", mensura::test::ReadFile(kProps + ".rvx"));
  ASSERT_EQ(units_initialize(first.c_str()), 1);
  ASSERT_NE(units_open(), 0);
  ASSERT_NE(units_open(), 0);
  ASSERT_EQ(ob_add_number_and_units(first.c_str(), "LENGTH", "L", 2.5, "FT"), 1);
  const std::string before = mensura::test::ReadFile(first + ".rvx");
  EXPECT_EQ(before.find("2.500000"), std::string::npos) << "held while the file is open";

  ASSERT_EQ(units_initialize(kPropsOther.c_str()), 1);
  EXPECT_EQ(objfile_is_open(first.c_str()), 0);
  EXPECT_NE(mensura::test::ReadFile(first + ".rvx").find("L = [\"2.500000\", \"FT\"]"),
            std::string::npos);
  MessageCapture messages;
  EXPECT_EQ(units_close(), 0) << "the new file was never held";
  EXPECT_EQ(units_is_open(), 0);
}

// A re-initialize whose commit of the old file's held writes fails reports
// it and changes nothing else.
TEST_F(State, InitializeReportsAHeldWriteThatCouldNotBeCommitted) {
  TempDir tmp;
  const std::string first = tmp / "first";
  WriteFile(first + ".rvx", mensura::test::ReadFile(kProps + ".rvx"));
  ASSERT_EQ(units_initialize(first.c_str()), 1);
  ASSERT_NE(units_open(), 0);
  ASSERT_EQ(ob_add_number_and_units(first.c_str(), "LENGTH", "L", 2.5, "FT"), 1);
  objfile_io().rename = [](const char*, const char*) {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(units_initialize(kPropsOther.c_str()), 0);
  objfile_io_reset();
  EXPECT_EQ(PropsPath(), first);
  EXPECT_NE(std::string(units_last_error()).find("cannot replace"), std::string::npos)
      << units_last_error();
  EXPECT_EQ(objfile_is_open(first.c_str()), 0);
  EXPECT_EQ(mensura::test::ReadFile(first + ".rvx"), mensura::test::ReadFile(kProps + ".rvx"));
}

// Paths that are not regular files are refused with a reason.
TEST_F(State, InitializeOnANonRegularFileGivesAReason) {
  TempDir tmp;
  const std::string dir = tmp / "folder";
  ASSERT_EQ(::mkdir((dir + ".rvx").c_str(), 0700), 0);
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo((fifo + ".rvx").c_str(), 0600), 0);
  const std::string device = tmp / "device";
  ASSERT_EQ(::symlink("/dev/null", (device + ".rvx").c_str()), 0);
  for (const std::string& path : {dir, fifo, device}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(units_initialize(path.c_str()), 0);
    EXPECT_EQ(std::string(units_last_error()), path + ".rvx: not a regular file");
  }
  const std::string missing = tmp / "missing";
  EXPECT_EQ(units_initialize(missing.c_str()), 0);
  EXPECT_EQ(std::string(units_last_error()), missing + ".rvx: No such file or directory");
}

TEST_F(State, SecondInitializeReplacesAllFourTables) {
  ASSERT_EQ(units_initialize(kProps.c_str()), 1);
  PropertiesTables first;
  ASSERT_EQ(units_initialize(kPropsOther.c_str()), 1);
  PropertiesTables second;
  // Every table holds a new tree with the new file's content only; the old
  // trees were released (a double release or a leak shows under ASan).
  EXPECT_NE(second.ip, nullptr);
  EXPECT_EQ(Value(equiv_units_ip, "FT"), nullptr);
  EXPECT_STREQ(Value(equiv_units_ip, "YD"), "M");
  EXPECT_STREQ(Value(equiv_units_metric, "KM"), "MI");
  EXPECT_EQ(Value(equiv_units_metric, "M"), nullptr);
  EXPECT_STREQ(Value(units_and_dimensions, "YD"), "LENGTH");
  EXPECT_EQ(Value(units_and_dimensions, "FT"), nullptr);
  EXPECT_STREQ(Value(base_dimen_unit_map, "YD"), "LENGTH");
  EXPECT_EQ(Value(base_dimen_unit_map, "FT"), nullptr);
  ASSERT_EQ(units_initialize(kProps.c_str()), 1);
  EXPECT_STREQ(Value(equiv_units_ip, "FT"), "M");
}

// The four tables are views of the kept parse. They show the file as it was
// loaded until the next initialize, whatever happens to the file and its
// parse meanwhile: a commit of a write to a viewed object, a change on
// disk read by a later open.
TEST_F(State, TablesShowTheFileAsLoadedUntilTheNextInitialize) {
  TempDir tmp;
  const std::string props = tmp / "props";
  WriteFile(props + ".rvx", mensura::test::ReadFile(kProps + ".rvx"));
  ASSERT_EQ(units_initialize(props.c_str()), 1);
  for (const CBSTree* table : {equiv_units_ip.get(), equiv_units_metric.get(),
                               units_and_dimensions.get(), base_dimen_unit_map.get()})
    EXPECT_TRUE(table->IsView()) << "no copy of the kept parse";

  ASSERT_NE(objfile_open_update(props.c_str()), 0);
  ASSERT_NE(objfile_write_text(props.c_str(), "Equivalent Units ip", "FT", "YD"), 0);
  ASSERT_NE(objfile_write_text(props.c_str(), "BaseDimenUnitMap", "FT", "DISTANCE"), 0);
  ASSERT_NE(objfile_close(props.c_str()), 0);
  EXPECT_NE(mensura::test::ReadFile(props + ".rvx").find("FT = \"YD\""), std::string::npos);
  EXPECT_STREQ(Value(equiv_units_ip, "FT"), "M");
  EXPECT_STREQ(Value(base_dimen_unit_map, "FT"), "LENGTH");

  // Another file in its place, read by the next open: its parse replaces the
  // kept one, and the tables still hold theirs.
  WriteFile(props + ".rvx", "[Equivalent Units ip]\nFT = \"KM\"\n");
  ASSERT_NE(objfile_open_read(props.c_str()), 0);
  char text[32];
  ASSERT_NE(objfile_read_text(props.c_str(), "Equivalent Units ip", "FT", text, sizeof text, ""), 0);
  EXPECT_STREQ(text, "KM");
  ASSERT_NE(objfile_close(props.c_str()), 0);
  EXPECT_STREQ(Value(equiv_units_ip, "FT"), "M");
  EXPECT_STREQ(Value(equiv_units_ip, "IN"), "MM");
  EXPECT_STREQ(Value(units_and_dimensions, "DEGF"), "TEMPERATURE");

  WriteFile(props + ".rvx", mensura::test::ReadFile(kProps + ".rvx"));
  ASSERT_NE(objfile_open_update(props.c_str()), 0);
  ASSERT_NE(objfile_write_text(props.c_str(), "Equivalent Units ip", "FT", "YD"), 0);
  ASSERT_NE(objfile_close(props.c_str()), 0);
  ASSERT_EQ(units_initialize(props.c_str()), 1);
  EXPECT_STREQ(Value(equiv_units_ip, "FT"), "YD");
}

// The tables' views make the kept parse forget the places of its
// attributes (only a commit reads them). Once the tables have let go of it,
// that parse may still be cached: a commit then parses the file afresh, and
// changes only the written value.
TEST_F(State, ACommitAfterTheTablesLetGoParsesTheFileAfresh) {
  TempDir tmp;
  const std::string props = tmp / "props";
  const std::string text = mensura::test::ReadFile(kProps + ".rvx");
  WriteFile(props + ".rvx", text);
  ASSERT_EQ(units_initialize(props.c_str()), 1);
  ASSERT_EQ(units_initialize(kPropsOther.c_str()), 1);  // the views of PROPS go
  ASSERT_NE(objfile_open_update(props.c_str()), 0);
  ASSERT_NE(objfile_write_text(props.c_str(), "Units and dimensions", "DEGF", "HEAT"), 0);
  ASSERT_NE(objfile_write_text(props.c_str(), "BaseDimenUnitMap", "YD", "LENGTH"), 0);
  ASSERT_NE(objfile_close(props.c_str()), 0) << units_last_error();
  std::string want = text;
  const std::string old_line = "DEGF = \"TEMPERATURE\"";
  ASSERT_NE(want.find(old_line), std::string::npos);
  want.replace(want.find(old_line), old_line.size(), "DEGF = \"HEAT\"");
  const std::string last_map_line = "KPA = \"PRESSURE\"\n";
  const std::size_t map = want.find("[BaseDimenUnitMap]");
  const std::size_t last = want.find(last_map_line, map);
  ASSERT_NE(last, std::string::npos);
  want.insert(last + last_map_line.size(), "YD = \"LENGTH\"\n");
  EXPECT_EQ(mensura::test::ReadFile(props + ".rvx"), want);

  // The commit's parse kept its places: a second commit edits it in place.
  ASSERT_NE(objfile_open_update(props.c_str()), 0);
  ASSERT_NE(objfile_write_text(props.c_str(), "Units and dimensions", "DEGF", "TEMPERATURE"), 0);
  ASSERT_NE(objfile_close(props.c_str()), 0) << units_last_error();
  want.replace(want.find("DEGF = \"HEAT\""), std::strlen("DEGF = \"HEAT\""), old_line);
  EXPECT_EQ(mensura::test::ReadFile(props + ".rvx"), want);
}

// A write held for one of the four objects when the tables are loaded is in
// its table (a copy with the write merged in); the others stay views.
TEST_F(State, InitializeSeesAWriteHeldForTheProperties) {
  TempDir tmp;
  const std::string props = tmp / "props";
  WriteFile(props + ".rvx", mensura::test::ReadFile(kProps + ".rvx"));
  ASSERT_EQ(units_initialize(props.c_str()), 1);
  ASSERT_NE(objfile_open_update(props.c_str()), 0);
  ASSERT_NE(objfile_write_text(props.c_str(), "Equivalent Units ip", "YD", "M"), 0);
  ASSERT_NE(objfile_write_text(props.c_str(), "Equivalent Units ip", "IN", "CM"), 0);
  ASSERT_EQ(units_initialize(props.c_str()), 1);
  EXPECT_FALSE(equiv_units_ip->IsView());
  EXPECT_STREQ(Value(equiv_units_ip, "YD"), "M");
  EXPECT_STREQ(Value(equiv_units_ip, "IN"), "CM");
  EXPECT_STREQ(Value(equiv_units_ip, "FT"), "M");
  EXPECT_TRUE(equiv_units_metric->IsView());
  EXPECT_STREQ(Value(equiv_units_metric, "KPA"), "PSI");
  ASSERT_NE(objfile_close(props.c_str()), 0);
  EXPECT_STREQ(Value(equiv_units_ip, "IN"), "CM");
}

TEST_F(State, TerminateReleasesEverythingAndMayRepeat) {
  units_terminate();  // before anything was loaded
  ASSERT_EQ(units_initialize(kProps.c_str()), 1);
  ASSERT_EQ(units_load_project(kProjectMetric.c_str(), kBasis.c_str()), 1);
  units_terminate();
  for (CBSTree* table : std::initializer_list<CBSTree*>{equiv_units_ip, equiv_units_metric, units_and_dimensions,
                         base_dimen_unit_map, project_definitions, project_selections,
                         basis_definitions, basis_substituted})
    EXPECT_EQ(table, nullptr);
  EXPECT_EQ(PropsPath(), kProps) << "the path survives";
  EXPECT_EQ(units_get_unit_type(), 1) << "the unit type survives";
  units_terminate();
}

TEST_F(State, AnySequenceOfLoadsEndsWithNothingHeld) {
  // A fixed pseudo-random run over every load and unload, good and bad
  // files alike. Each table stays readable throughout; a tree released
  // twice, or left allocated after units_terminate, shows under ASan.
  const std::string missing = kData + "no_such_file";
  const std::string* props[] = {&kProps, &kPropsOther, &kPropsNoUnitsAndDimensions,
                                &kPropsNoEquivalentIp, &kPropsUnreadable, &missing};
  const std::string* projects[] = {&kProjectIp, &kProjectMetric, &kProjectNoDefinitions,
                                   &kProjectNoUnitsOfMeasure, &missing};
  const std::string* bases[] = {&kBasis, &kBasisDefinitionsOnly, &missing};
  unsigned seed = 12345;
  auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int step = 0; step < 300; ++step) {
    switch (next(7)) {
      case 0:
        units_initialize(props[next(6)]->c_str());
        while (units_is_open()) objfile_close(pxprop_file_path);
        break;
      case 1:
        units_load_project(projects[next(5)]->c_str(), bases[next(3)]->c_str());
        break;
      case 2:
        units_load_basis_only(next(4) == 0 ? nullptr : bases[next(3)]->c_str());
        break;
      case 3:
        units_unload_project();
        break;
      case 4:
        units_unload_basis_only();
        break;
      case 5:
        units_terminate();
        break;
      default:
        units_load_project(next(2) ? "" : nullptr, kBasis.c_str());
        break;
    }
    for (CBSTree* table : std::initializer_list<CBSTree*>{equiv_units_ip, equiv_units_metric, units_and_dimensions,
                           base_dimen_unit_map, project_definitions, project_selections,
                           basis_definitions, basis_substituted}) {
      if (table) {
        ASSERT_GT(table->Count(), 0u) << "step " << step;
      }
    }
  }
  units_terminate();
  for (CBSTree* table : std::initializer_list<CBSTree*>{equiv_units_ip, equiv_units_metric, units_and_dimensions,
                         base_dimen_unit_map, project_definitions, project_selections,
                         basis_definitions, basis_substituted})
    EXPECT_EQ(table, nullptr);
}

// Running out of memory at any allocation of a load fails that load alone:
// afterwards no file it opened stays open and, once the tables are
// released, no block it allocated stays behind.
TEST_F(State, LoadsRunOutOfMemoryLeaveNothingBehind) {
  struct Load {
    const char* name;
    std::function<void()> run;
  } loads[] = {
      {"units_initialize", [] { units_initialize(kProps.c_str()); }},
      {"units_load_project",
       [] { units_load_project(kProjectMetric.c_str(), kBasis.c_str()); }},
      {"units_load_basis_only", [] { units_load_basis_only(kBasis.c_str()); }},
  };
  for (const Load& load : loads) {
    SCOPED_TRACE(load.name);
    // Parses of the files stay cached between loads: count from there.
    load.run();
    units_terminate();
    const long baseline = g_live_blocks;
    for (long n = 0;; ++n) {
      g_allocations = 0;
      g_failed = false;
      g_fail_at = n;
      load.run();
      g_fail_at = -1;
      units_terminate();
      for (const std::string* file : {&kProps, &kProjectMetric, &kBasis})
        EXPECT_EQ(objfile_is_open(file->c_str()), 0) << "allocation " << n << ": " << *file;
      EXPECT_EQ(g_live_blocks, baseline) << "allocation " << n;
      for (const std::string* file : {&kProps, &kProjectMetric, &kBasis})
        while (objfile_is_open(file->c_str())) objfile_close(file->c_str());
      if (!g_failed) break;  // the load made fewer than N + 1 allocations
      // A parse lost to the failure is made again before the next count.
      load.run();
      units_terminate();
    }
  }
}

TEST_F(State, LoadProjectReadsDefinitionsSelectionsAndBasis) {
  ASSERT_EQ(units_load_project(kProjectIp.c_str(), kBasis.c_str()), 1);
  EXPECT_EQ(units_get_unit_type(), 0);
  EXPECT_STREQ(Value(project_definitions, "KFT"), "0.001\nFT");
  EXPECT_STREQ(Value(project_definitions, "ALIAS"), "M");
  EXPECT_STREQ(Value(project_selections, "PRESSURE"), "KSI");
  EXPECT_STREQ(Value(basis_definitions, "KSI[PSI]"), "0.001\nPSI");
  EXPECT_STREQ(Value(basis_substituted, "KIP"), "1\nKSI");
  EXPECT_EQ(objfile_is_open(kProjectIp.c_str()), 0) << "the project file is closed";
  EXPECT_EQ(objfile_is_open(kBasis.c_str()), 0) << "the basis file is closed";

  // A second project replaces the project tables and, without a basis path,
  // leaves the basis tables empty.
  ASSERT_EQ(units_load_project(kProjectMetric.c_str(), nullptr), 1);
  EXPECT_EQ(units_get_unit_type(), 1);
  EXPECT_STREQ(Value(project_definitions, "KM"), "0.001\nM");
  EXPECT_EQ(Value(project_definitions, "KFT"), nullptr);
  EXPECT_EQ(project_selections, nullptr);
  EXPECT_EQ(basis_definitions, nullptr);
  EXPECT_EQ(basis_substituted, nullptr);
  ASSERT_EQ(units_load_project(kProjectIp.c_str(), ""), 1);
  EXPECT_EQ(basis_definitions, nullptr);
}

TEST_F(State, LoadProjectWithoutAPathChangesNothing) {
  ASSERT_EQ(units_load_project(kProjectIp.c_str(), nullptr), 1);
  ASSERT_EQ(units_load_basis_only(kBasis.c_str()), 1);
  CBSTree* definitions = project_definitions;
  CBSTree* basis = basis_definitions;
  EXPECT_EQ(units_load_project(nullptr, kBasisDefinitionsOnly.c_str()), 0);
  EXPECT_EQ(units_load_project("", kBasisDefinitionsOnly.c_str()), 0);
  EXPECT_EQ(project_definitions, definitions);
  EXPECT_EQ(basis_definitions, basis);
  EXPECT_STREQ(Value(basis_definitions, "KSI[PSI]"), "0.001\nPSI");
}

TEST_F(State, LoadProjectFailuresEmptyTheTablesAndSkipTheBasis) {
  const std::string missing = kData + "no_such_project";
  for (const std::string& project : {kProjectNoUnitsOfMeasure, missing}) {
    ASSERT_EQ(units_load_project(kProjectIp.c_str(), kBasis.c_str()), 1);
    EXPECT_EQ(units_load_project(project.c_str(), kBasis.c_str()), 0) << project;
    EXPECT_EQ(project_definitions, nullptr);
    EXPECT_EQ(project_selections, nullptr);
    EXPECT_EQ(basis_definitions, nullptr) << "the basis file is not read";
    EXPECT_EQ(basis_substituted, nullptr);
    EXPECT_EQ(objfile_is_open(project.c_str()), 0);
  }
}

TEST_F(State, MissingDefinitionsOrSelectionsAreNoFailure) {
  ASSERT_EQ(units_load_project(kProjectNoDefinitions.c_str(), kBasisDefinitionsOnly.c_str()),
            1);
  EXPECT_EQ(units_get_unit_type(), 1);
  EXPECT_EQ(project_definitions, nullptr);
  EXPECT_EQ(project_selections, nullptr) << "\"selections\" names a missing object";
  EXPECT_STREQ(Value(basis_definitions, "MPSI[PSI]"), "0.000001\nPSI");
  EXPECT_EQ(basis_substituted, nullptr);
  // A missing basis file leaves both basis tables empty.
  const std::string missing = kData + "no_such_basis";
  ASSERT_EQ(units_load_project(kProjectIp.c_str(), missing.c_str()), 1);
  EXPECT_NE(project_definitions, nullptr);
  EXPECT_EQ(basis_definitions, nullptr);
  EXPECT_EQ(basis_substituted, nullptr);
}

TEST_F(State, UnitTypeIsMetricOnlyForTheExactWord) {
  TempDir dir;
  struct Case {
    const char* slot;  // the "unit type" line, or null for none
    int result;
    int metric;  // units_get_unit_type afterwards; -1: the value before
  } cases[] = {
      {"unit type = \"metric\"", 1, 1},  {"unit type = \"METRIC\"", 1, 1},
      {"unit type = \"Metric\"", 1, 1},  {"unit type = \"metric \"", 1, 0},
      {"unit type = \"ip\"", 1, 0},      {"UNIT TYPE = \"metric\"", 1, 1},
      {"unit type = \"\"", 0, -1},       {nullptr, 0, -1},
      {"unit type = [\"metric\", \"x\"]", 1, 0},
  };
  for (int before : {0, 1}) {
    for (const Case& c : cases) {
      std::string text = "[units of measure]\n";
      if (c.slot) text += std::string(c.slot) + "\n";
      text += "definitions = \"Defs\"\n[Defs]\nKFT = [0.001, \"FT\"]\n";
      WriteFile(dir / "project.rvx", text);
      project_is_metric = before;
      SCOPED_TRACE(c.slot ? c.slot : "(no unit type)");
      EXPECT_EQ(units_load_project((dir / "project").c_str(), kBasis.c_str()), c.result);
      EXPECT_EQ(units_get_unit_type(), c.metric < 0 ? before : c.metric);
      if (c.result) {
        EXPECT_NE(project_definitions, nullptr);
        EXPECT_NE(basis_definitions, nullptr);
      } else {
        EXPECT_EQ(project_definitions, nullptr);
        EXPECT_EQ(basis_definitions, nullptr);
      }
    }
  }
}

TEST_F(State, UnitTypeBeforeAnyProjectIsZero) { EXPECT_EQ(units_get_unit_type(), 0); }

TEST_F(State, BasisOnlyLoadsAndUnloads) {
  ASSERT_EQ(units_load_project(kProjectIp.c_str(), kBasis.c_str()), 1);
  CBSTree* definitions = project_definitions;
  EXPECT_EQ(units_load_basis_only(kBasisDefinitionsOnly.c_str()), 1);
  EXPECT_STREQ(Value(basis_definitions, "MPSI[PSI]"), "0.000001\nPSI");
  EXPECT_EQ(Value(basis_definitions, "KSI[PSI]"), nullptr);
  EXPECT_EQ(basis_substituted, nullptr);
  EXPECT_EQ(project_definitions, definitions) << "the project tables stay";

  EXPECT_EQ(units_load_basis_only(kBasis.c_str()), 1);
  EXPECT_NE(basis_substituted, nullptr);
  EXPECT_EQ(units_load_basis_only(nullptr), 1);
  EXPECT_EQ(basis_definitions, nullptr);
  EXPECT_EQ(basis_substituted, nullptr);
  EXPECT_EQ(units_load_basis_only(kBasis.c_str()), 1);
  EXPECT_EQ(units_load_basis_only(""), 1);
  EXPECT_EQ(basis_definitions, nullptr);
  const std::string missing = kData + "no_such_basis";
  EXPECT_EQ(units_load_basis_only(missing.c_str()), 1);
  EXPECT_EQ(basis_definitions, nullptr);

  EXPECT_EQ(units_load_basis_only(kBasis.c_str()), 1);
  units_unload_basis_only();
  EXPECT_EQ(basis_definitions, nullptr);
  EXPECT_EQ(basis_substituted, nullptr);
  EXPECT_EQ(project_definitions, definitions);
  units_unload_basis_only();

  EXPECT_EQ(units_load_basis_only(kBasis.c_str()), 1);
  units_unload_project();
  for (CBSTree* table :
       std::initializer_list<CBSTree*>{project_definitions, project_selections, basis_definitions, basis_substituted})
    EXPECT_EQ(table, nullptr);
  units_unload_project();
}

TEST_F(State, OpenAndCloseTheProperties) {
  MessageCapture capture;
  // No path yet: both fail with their messages, and report 0.
  EXPECT_EQ(units_open(), 0);
  EXPECT_EQ(units_close(), 0);
  EXPECT_EQ(units_is_open(), 0);
  ASSERT_EQ(capture.messages().size(), 2u);
  EXPECT_EQ(capture.messages()[0], "An error occurred in processing an object file UN21");
  EXPECT_EQ(capture.messages()[1], "An error occurred in processing an object file UN3");
  capture.clear();

  ASSERT_EQ(units_initialize(kProps.c_str()), 1);
  EXPECT_NE(units_open(), 0);
  EXPECT_NE(units_is_open(), 0);
  EXPECT_NE(objfile_is_open(kProps.c_str()), 0) << "the object-file layer agrees";
  EXPECT_NE(units_close(), 0);
  EXPECT_EQ(units_is_open(), 0);
  EXPECT_TRUE(capture.messages().empty());

  // A close too many is a failure with its message.
  EXPECT_EQ(units_close(), 0);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0], "An error occurred in processing an object file UN3");
}

TEST_F(State, OpenFailsWhenThePropertiesFileIsGone) {
  TempDir dir;
  WriteFile(dir / "props.rvx", mensura::test::ReadFile(kProps + ".rvx"));
  ASSERT_EQ(units_initialize((dir / "props").c_str()), 1);
  ASSERT_EQ(std::remove((dir / "props.rvx").c_str()), 0);
  MessageCapture capture;
  EXPECT_EQ(units_open(), 0);
  EXPECT_EQ(units_is_open(), 0);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0], "An error occurred in processing an object file UN21");
}

TEST_F(State, GetPropertiesPath) {
  char buffer[kPathMax];
  std::memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(units_get_pxprop_file(buffer), 0) << "no path yet";
  EXPECT_EQ(buffer[0], 'Z');
  EXPECT_EQ(units_get_pxprop_file(nullptr), 0);
  ASSERT_EQ(units_initialize(kProps.c_str()), 1);
  EXPECT_EQ(units_get_pxprop_file(nullptr), 0);
  ASSERT_EQ(units_get_pxprop_file(buffer), 1);
  EXPECT_EQ(std::string(buffer), kProps);
  EXPECT_EQ(buffer[kProps.size() + 1], 'Z') << "nothing past the terminator";
}

// --- Unit selection ---

using Slots = std::initializer_list<std::pair<const char*, const char*>>;

std::unique_ptr<CBSTree> Tree(Slots slots) {
  auto tree = std::make_unique<CBSTree>();
  for (const auto& [name, value] : slots) tree->Add(name, value);
  return tree;
}

TEST_F(State, SelectUnitCases) {
  equiv_units_ip = Tree({{"FT", "M"}, {"IN", "MM"}, {"LB", ""}});
  equiv_units_metric = Tree({{"M", "FT"}, {"MM", "IN"}, {"KG", "LB"}});
  units_and_dimensions = Tree({{"FT", "LENGTH"}, {"M", "LENGTH"}, {"KG", "MASS"},
                               {"PSI", "PRESSURE"}});
  project_selections = Tree({{"LENGTH", "YD"}, {"PRESSURE", ""}});
  struct Case {
    int metric;
    const char* unit;
    const char* chosen;
  } cases[] = {
      {0, "FT", "YD"},  // the project's selection for the dimension
      {1, "m", "YD"},
      {0, "KG", "LB"},  // MASS is not selected: the ip equivalent of a metric unit
      {1, "KG", "KG"},  // already of the project's system
      {0, "IN", "IN"},
      {1, "IN", "MM"},
      {0, "MM", "IN"},
      {1, "LB", "LB"},  // an empty equivalent names no unit
      {0, "PSI", "PSI"},  // an empty selection names no unit
      {0, "NOPE", "NOPE"},
  };
  for (const Case& c : cases) {
    project_is_metric = c.metric;
    char buffer[kNameMax] = "";
    EXPECT_EQ(units_select_unit(c.unit, buffer, sizeof buffer), 1) << c.unit;
    EXPECT_STREQ(buffer, c.chosen) << c.unit << (c.metric ? " metric" : " ip");
  }
}

TEST_F(State, SelectUnitRefusesWhatDoesNotFit) {
  project_selections = Tree({{"LENGTH", "FURLONG"}});
  units_and_dimensions = Tree({{"FT", "LENGTH"}});
  char buffer[8] = "keep";
  EXPECT_EQ(units_select_unit("FT", buffer, 7), 0);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(units_select_unit("FT", buffer, 8), 1);
  EXPECT_STREQ(buffer, "FURLONG");
  std::strcpy(buffer, "keep");
  const std::string overlong(kNameMax, 'U');
  EXPECT_EQ(units_select_unit(nullptr, buffer, 8), 0);
  EXPECT_EQ(units_select_unit("", buffer, 8), 0);
  EXPECT_EQ(units_select_unit("FT", nullptr, 8), 0);
  EXPECT_EQ(units_select_unit("FT", buffer, 0), 0);
  EXPECT_EQ(units_select_unit(overlong.c_str(), buffer, 8), 0);
  EXPECT_STREQ(buffer, "keep");
  // Nothing loaded: the unit itself; the buffer may be the unit.
  project_selections.reset();
  EXPECT_EQ(units_select_unit(buffer, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "keep");
}

}  // namespace
}  // namespace mensura
