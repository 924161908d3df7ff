// The conversion suites' fixture: the properties, project and basis files of
// tests/data/convert copied into a fresh folder and loaded.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "mensura.h"
#include "test_support.h"

namespace mensura::test {

inline std::string ConvertFixture(const std::string& name) {
  return ReadFile(std::string(MENSURA_TEST_DATA_DIR) + "/convert/" + name);
}

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"props", "project", "basis"}) {
      WriteFile(dir_ / (std::string(name) + ".rvx"), ConvertFixture(std::string(name) + ".rvx"));
    }
    ASSERT_EQ(units_initialize(props().c_str()), 1) << units_last_error();
    ASSERT_EQ(units_load_project((dir_ / "project").c_str(), (dir_ / "basis").c_str()), 1)
        << units_last_error();
    ASSERT_EQ(units_is_open(), 0);
  }
  void TearDown() override {
    for (int i = 0; i < 8 && units_is_open(); ++i) units_close();
    units_terminate();
  }
  std::string props() const { return dir_ / "props"; }
  std::string file(const std::string& name) const { return dir_ / name; }

  TempDir dir_;
};

// A value no conversion produces: the mark of an output left as it was.
inline constexpr double kUntouched = -12345.678;

}  // namespace mensura::test
