// Memory: after any sequence of loads, units_terminate leaves nothing that
// the module tables allocated. Every heap block of the process is counted
// (operator new and delete are replaced in this test program), so a tree
// that stays allocated, or a copy made and never released, shows as a
// block count above the one before the loads.
#include <cstddef>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "mensura.h"
#include "platform/objfile.h"
#include "platform/slottree.h"
#include "state/state.h"
#include "test_support.h"

namespace {
long g_live_blocks = 0;
}

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  ++g_live_blocks;
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size ? size : 1);
  if (p) ++g_live_blocks;
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept {
  if (!p) return;
  --g_live_blocks;
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace mensura {
namespace {

const std::string kState = std::string(MENSURA_TEST_DATA_DIR) + "/state/";

bool AllTablesEmpty() {
  for (CBSTree* table : std::initializer_list<CBSTree*>{equiv_units_ip, equiv_units_metric, units_and_dimensions,
                         base_dimen_unit_map, project_definitions, project_selections,
                         basis_definitions, basis_substituted}) {
    if (table) return false;
  }
  return true;
}

class Memory : public ::testing::Test {
 protected:
  const std::string props_[4] = {kState + "props", kState + "props_other",
                                 kState + "props_no_units_and_dimensions",
                                 kState + "props_no_equivalent_ip"};
  const std::string projects_[4] = {kState + "project_ip", kState + "project_metric",
                                    kState + "project_no_definitions",
                                    kState + "project_no_units_of_measure"};
  const std::string bases_[2] = {kState + "basis", kState + "basis_definitions_only"};

  // One call of every kind over every file, so that the object-file layer
  // has cached each file and kept its longest error text before counting.
  void WarmUp() {
    for (const std::string& p : props_) {
      units_initialize(p.c_str());
      while (units_is_open()) units_close();
    }
    for (const std::string& p : projects_) {
      for (const std::string& b : bases_) units_load_project(p.c_str(), b.c_str());
    }
    for (const std::string& b : bases_) units_load_basis_only(b.c_str());
    units_initialize(props_[0].c_str());
    units_load_project(projects_[0].c_str(), bases_[0].c_str());
    Queries();
    units_terminate();
  }

  // Calls that read the tables, one of which renames a basis key in place.
  static void Queries() {
    char buffer[MENSURA_NAME_MAX] = "PSI";
    double in = 2, out = 0;
    units_get_user_units(1, "PSI", buffer, &in, &out, nullptr, nullptr);
    units_get_eq_2("KFT", buffer, &in, &out);
    units_get_sub_unit("KIP", buffer, sizeof buffer);
    units_select_unit("FT", buffer, sizeof buffer);
  }
};

TEST_F(Memory, TerminateAfterAnySequenceOfLoadsLeavesNothingAllocated) {
  units_terminate();
  WarmUp();
  ASSERT_TRUE(AllTablesEmpty());
  const long baseline = g_live_blocks;

  std::mt19937 rng(6);
  int loads = 0;
  for (int round = 0; round < 300; ++round) {
    int steps = 1 + static_cast<int>(rng() % 12);
    for (int s = 0; s < steps; ++s) {
      switch (rng() % 8) {
        case 0:
          units_initialize(props_[rng() % 4].c_str());
          while (units_is_open()) units_close();  // a failed load leaves it open
          break;
        case 1:
        case 2:
          units_load_project(projects_[rng() % 4].c_str(),
                             rng() % 3 ? bases_[rng() % 2].c_str() : nullptr);
          break;
        case 3:
          units_load_basis_only(rng() % 4 ? bases_[rng() % 2].c_str() : nullptr);
          break;
        case 4: units_unload_project(); break;
        case 5: units_unload_basis_only(); break;
        case 6: Queries(); break;
        case 7: units_terminate(); break;
      }
      ++loads;
    }
    units_terminate();
    ASSERT_TRUE(AllTablesEmpty()) << "round " << round;
    ASSERT_EQ(g_live_blocks, baseline) << "round " << round << ": blocks left by the tables";
  }
  EXPECT_GT(loads, 1000);
}

TEST_F(Memory, TheCountSeesATreeLeftAllocated) {
  // The counter itself: a copied table that is not released shows.
  units_terminate();
  WarmUp();
  const long baseline = g_live_blocks;
  ASSERT_EQ(units_initialize(props_[0].c_str()), 1);
  CBSTree* copy = slottree_copy(equiv_units_ip);
  units_terminate();
  EXPECT_GT(g_live_blocks, baseline);
  slottree_delete(copy);
  EXPECT_EQ(g_live_blocks, baseline);
}

TEST(MemoryObjectFiles, FailedOpensOfNewPathsKeepNothing) {
  // A host that tries many paths that do not exist (or do not parse) must
  // not grow the object-file layer's table of files for ever.
  test::TempDir dir;
  test::WriteFile(dir / "bad.rvx", "[A]\nX = \n");
  auto attempt = [&](int i) {
    std::string missing = dir / ("missing-" + std::to_string(i));
    EXPECT_EQ(objfile_open_read(missing.c_str()), 0);
    EXPECT_EQ(objfile_open_read((dir / "bad").c_str()), 0);
    // Another spelling of the unparsable file's path each time.
    EXPECT_EQ(objfile_open_update((dir.path() + std::string(1 + i % 200, '/') + "bad").c_str()), 0);
  };
  attempt(0);  // the first failure sizes the error text
  const long before = g_live_blocks;
  for (int i = 1; i <= 1000; ++i) attempt(i);
  EXPECT_EQ(g_live_blocks, before);
}

}  // namespace
}  // namespace mensura
