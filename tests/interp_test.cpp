// Three-point interpolation, window choice, and listing objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mensura.h"
#include "test_support.h"

namespace mensura::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- poly_get

TEST(PolyGet, ParabolaThroughThreePoints) {
  EXPECT_EQ(poly_get(1, 1, 2, 4, 3, 9, 2.5), 6.25);
  EXPECT_EQ(poly_get(1, 1, 2, 4, 3, 9, 4.0), 16.0);  // extrapolation
  EXPECT_TRUE(RelNear(poly_get(1, 1, 2, 4, 3, 9, 0.1), 0.01, 1e-12));
  // A straight line stays a straight line.
  EXPECT_TRUE(RelNear(poly_get(0, 1, 1, 3, 2, 5, 7.25), 15.5, 1e-14));
}

TEST(PolyGet, TabulatedAbscissaGivesItsOrdinateExactly) {
  const double xs[3] = {0.3, 1.7, 2.9};
  const double ys[3] = {0.1, -3.3, 1e300};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(poly_get(xs[0], ys[0], xs[1], ys[1], xs[2], ys[2], xs[i]), ys[i]) << i;
  }
}

TEST(PolyGet, SumsFirstTwoTermsBeforeTheThird) {
  // At x = 2.5 the weights are -0.25, 0.625, 0.625: the first two terms
  // cancel exactly, so only the given order keeps the third term's 0.625
  // (adding the last two first loses it to rounding).
  const double y1 = 4e16, y2 = 1.6e16, y3 = 1.0;
  EXPECT_EQ(poly_get(0, y1, 1, y2, 3, y3, 2.5), 0.625);
}

TEST(PolyGet, CoincidentAbscissasAreNotFinite) {
  for (double x : {0.0, 1.0, 1.5, 2.0, 10.0}) {
    EXPECT_FALSE(std::isfinite(poly_get(1, 1, 1, 4, 3, 9, x))) << x;
  }
}

// ------------------------------------------------------- poly_get_low_high

// Caller buffers with guard bytes behind the documented MENSURA_FIELD_MAX.
struct Window {
  double x1 = -1, x2 = -1, x3 = -1;
  char t[3][MENSURA_FIELD_MAX + 16];
  Window() { std::memset(t, 'G', sizeof t); }
  void Choose(char* list, double x) {
    poly_get_low_high(list, x, &x1, &x2, &x3, t[0], t[1], t[2]);
  }
  bool GuardsIntact() const {
    for (const auto& b : t)
      for (std::size_t i = MENSURA_FIELD_MAX; i < sizeof b; ++i)
        if (b[i] != 'G') return false;
    return true;
  }
};

// Elements left in a list string.
int list_length_of(const std::string& list) {
  const char* text = list.c_str();
  if (!*text) return 0;
  return 1 + static_cast<int>(std::count(list.c_str(), list.c_str() + std::strlen(text), '\n'));
}

struct WindowCase {
  double x;
  std::vector<std::string> texts;  // t1, t2, t3
  const char* rest;                // the list string afterwards
};

TEST(PolyGetLowHigh, WindowsOverFiveAscendingElements) {
  // Texts are kept as written; numbers come from their leading number.
  const std::string list = "1\n2.0\n3\n4.00\n5e0";
  const WindowCase cases[] = {
      {2.5, {"1", "2.0", "3"}, "4.00\n5e0"},
      {0.0, {"1", "2.0", "3"}, "4.00\n5e0"},   // below the table
      {1.0, {"1", "2.0", "3"}, "4.00\n5e0"},
      {2.0, {"1", "2.0", "3"}, "4.00\n5e0"},
      {3.0, {"1", "2.0", "3"}, "4.00\n5e0"},   // a hit among the first three
      {3.5, {"2.0", "3", "4.00"}, "5e0"},
      {4.0, {"4.00", "4.00", "4.00"}, "5e0"},  // a later hit collapses
      {4.5, {"3", "4.00", "5e0"}, ""},
      {5.0, {"5e0", "5e0", "5e0"}, ""},
      {9.0, {"3", "4.00", "5e0"}, ""},         // above the table
      {kNaN, {"3", "4.00", "5e0"}, ""},
  };
  for (const auto& c : cases) {
    MessageCapture messages;
    std::string buffer = list;
    Window w;
    w.Choose(buffer.data(), c.x);
    SCOPED_TRACE("x = " + std::to_string(c.x));
    EXPECT_EQ(std::string(w.t[0]), c.texts[0]);
    EXPECT_EQ(std::string(w.t[1]), c.texts[1]);
    EXPECT_EQ(std::string(w.t[2]), c.texts[2]);
    EXPECT_EQ(w.x1, std::atof(c.texts[0].c_str()));
    EXPECT_EQ(w.x2, std::atof(c.texts[1].c_str()));
    EXPECT_EQ(w.x3, std::atof(c.texts[2].c_str()));
    EXPECT_STREQ(buffer.c_str(), c.rest);
    EXPECT_TRUE(messages.messages().empty());
    EXPECT_TRUE(w.GuardsIntact());
  }
}

// The window rules restated over whole lists, checked on random ascending
// lists of 3 to 12 elements and abscissas that often hit an element.
TEST(PolyGetLowHigh, RandomListsFollowTheWindowRules) {
  std::srand(12345);
  for (int round = 0; round < 3000; ++round) {
    const int n = 3 + std::rand() % 10;
    std::vector<double> v;
    double next = (std::rand() % 5) - 2;
    for (int i = 0; i < n; ++i) {
      v.push_back(next);
      next += 1 + std::rand() % 3;
    }
    const double x = (std::rand() % 8 == 0) ? kNaN : v[0] - 3 + (std::rand() % 80) / 2.0;

    std::size_t first;  // the window is v[first], v[first + 1], v[first + 2]
    bool collapsed = false;
    std::size_t hit = 0;
    if (n == 3 || x <= v[2]) {
      first = 0;
    } else {
      first = n - 3;  // above the last, or NaN
      for (std::size_t k = 3; k < v.size(); ++k) {
        if (v[k] == x) {
          collapsed = true;
          hit = k;
          break;
        }
        if (v[k] > x) {
          first = k - 2;
          break;
        }
      }
    }

    std::string list;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) list += '\n';
      list += std::to_string(v[i]);
    }
    Window w;
    w.Choose(list.data(), x);
    SCOPED_TRACE("round " + std::to_string(round));
    if (collapsed) {
      EXPECT_EQ(w.x1, v[hit]);
      EXPECT_EQ(w.x2, v[hit]);
      EXPECT_EQ(w.x3, v[hit]);
      EXPECT_STREQ(w.t[0], w.t[2]);
    } else {
      EXPECT_EQ(w.x1, v[first]);
      EXPECT_EQ(w.x2, v[first + 1]);
      EXPECT_EQ(w.x3, v[first + 2]);
    }
    const std::size_t last = collapsed ? hit : first + 2;
    EXPECT_EQ(list_length_of(list), static_cast<int>(v.size() - 1 - last));
  }
}

TEST(PolyGetLowHigh, ThreeElementsAlwaysGiveThoseThree) {
  for (double x : {-100.0, 1.0, 1.5, 2.0, 3.0, 3.5, 100.0, kNaN}) {
    std::string buffer = "1\n2\n3";
    Window w;
    w.Choose(buffer.data(), x);
    EXPECT_EQ(w.x1, 1.0);
    EXPECT_EQ(w.x2, 2.0);
    EXPECT_EQ(w.x3, 3.0);
    EXPECT_STREQ(w.t[2], "3");
    EXPECT_STREQ(buffer.c_str(), "");
  }
}

TEST(PolyGetLowHigh, ShortListsAreReportedOnceAndFilledWithEmpties) {
  {
    MessageCapture messages;
    std::string buffer = "10\n20";
    Window w;
    w.Choose(buffer.data(), 15.0);
    EXPECT_EQ(messages.messages(), std::vector<std::string>{"Error in interpolation"});
    EXPECT_EQ(w.x1, 10.0);
    EXPECT_EQ(w.x2, 20.0);
    EXPECT_EQ(w.x3, 0.0);
    EXPECT_STREQ(w.t[0], "10");
    EXPECT_STREQ(w.t[1], "20");
    EXPECT_STREQ(w.t[2], "");
  }
  {
    MessageCapture messages;
    char empty[1] = {'\0'};
    Window w;
    w.Choose(empty, 1.0);
    EXPECT_EQ(messages.messages(), std::vector<std::string>{"Error in interpolation"});
    EXPECT_EQ(w.x1, 0.0);
    EXPECT_EQ(w.x2, 0.0);
    EXPECT_EQ(w.x3, 0.0);
    EXPECT_STREQ(w.t[0], "");
    EXPECT_STREQ(w.t[1], "");
    EXPECT_STREQ(w.t[2], "");
  }
  {
    MessageCapture messages;
    Window w;
    w.Choose(nullptr, 1.0);  // a null list is an empty one
    EXPECT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(w.x1, 0.0);
    EXPECT_STREQ(w.t[0], "");
  }
}

TEST(PolyGetLowHigh, ElementOfFullFieldLengthFits) {
  // 298 leading zeros and a 4: 299 characters, the most a field holds.
  const std::string longest = std::string(298, '0') + "4";
  std::string buffer = "1\n2\n3\n" + longest + "\n5";
  Window w;
  w.Choose(buffer.data(), 4.0);
  EXPECT_EQ(std::string(w.t[0]), longest);
  EXPECT_EQ(std::string(w.t[2]), longest);
  EXPECT_EQ(w.x1, 4.0);
  EXPECT_TRUE(w.GuardsIntact());
}

TEST(PolyGetLowHigh, OverlongElementRefusesTheWholeList) {
  // The element is refused even when it lies beyond the window.
  const std::string overlong = std::string(299, '0') + "6";
  for (const std::string& list : {"1\n2\n3\n4\n5\n" + overlong, overlong + "\n7\n8\n9"}) {
    MessageCapture messages;
    std::string buffer = list;
    Window w;
    w.Choose(buffer.data(), 3.5);
    EXPECT_EQ(messages.messages(), std::vector<std::string>{"Error in interpolation"});
    EXPECT_EQ(w.x1, 0.0);
    EXPECT_EQ(w.x2, 0.0);
    EXPECT_EQ(w.x3, 0.0);
    EXPECT_STREQ(w.t[0], "");
    EXPECT_STREQ(w.t[1], "");
    EXPECT_STREQ(w.t[2], "");
    EXPECT_EQ(buffer, list);  // left as it was
    EXPECT_TRUE(w.GuardsIntact());
  }
}


// ---------------------------------------------------------- listing objects

// Runs first in the process (and alone under CTest): no properties file set.
TEST(PolyGetFromObject, WithoutPropertiesFileGivesZeroAndTouchesNothing) {
  char path[MENSURA_PATH_MAX] = "";
  if (units_get_pxprop_file(path)) GTEST_SKIP() << "a properties file is already set";
  MessageCapture messages;
  EXPECT_EQ(poly_get_from_object("Squares", 2.5), 0.0);
  EXPECT_EQ(poly_get_from_objects("Grid", "P", 25.0, 2.5), 0.0);
  EXPECT_TRUE(messages.messages().empty());
}

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "props.rvx",
              ReadFile(std::string(MENSURA_TEST_DATA_DIR) + "/values/props.rvx"));
    ASSERT_EQ(units_initialize(props_.c_str()), 1);
  }
  void TearDown() override { units_terminate(); }

  TempDir dir_;
  const std::string props_ = dir_ / "props";
};

struct OneWayCase {
  const char* object;
  double x;
  double expected;
};

TEST_F(Listing, OneWayTables) {
  const OneWayCase cases[] = {
      {"Squares", 2.5, 6.25},  // window 1, 2, 3
      {"Squares", 3.0, 9.0},   // a hit among the first three, interpolated
      {"Squares", 4.0, 16.0},  // a later hit: the one ordinate
      {"Squares", 3.5, 12.25},
      {"Squares", 9.0, 81.0},  // extrapolated from 3, 4, 5
      {"Squares", 0.0, 0.0},
      {"squares", 1.5, 2.25},  // object names match ignoring case
      {"Holes", 2.5, 2.875},   // the missing ordinate at 3 counts as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.object) + " at " + std::to_string(c.x));
    MessageCapture messages;
    EXPECT_EQ(poly_get_from_object(c.object, c.x), c.expected);
    EXPECT_TRUE(messages.messages().empty());
  }
  EXPECT_EQ(units_is_open(), 0);  // every open was closed
}

TEST_F(Listing, OneWayFailuresAreReportedAndGoOn) {
  {
    MessageCapture messages;
    EXPECT_EQ(poly_get_from_object("No such table", 2.5), 0.0);
    EXPECT_EQ(messages.messages(),
              (std::vector<std::string>{" Error in object name ", "Error in interpolation"}));
    // The host learns which object, of which file.
    const std::string why = units_last_error();
    EXPECT_NE(why.find("'No such table'"), std::string::npos) << why;
    EXPECT_NE(why.find(".rvx"), std::string::npos) << why;
  }
  {
    MessageCapture messages;
    // Two points: x3 is 0 with an unreadable ordinate, and the fit goes on.
    const double got = poly_get_from_object("Pair", 15.0);
    EXPECT_EQ(messages.messages(), std::vector<std::string>{"Error in interpolation"});
    EXPECT_EQ(got, poly_get(10, 100, 20, 400, 0, 0, 15.0));
  }
  EXPECT_EQ(units_is_open(), 0);
}

TEST_F(Listing, OverlongListingIsAFailedRead) {
  // 61 listed values of 4 characters and their separators: 304 characters.
  std::string listing, ordinates;
  for (int i = 0; i < 61; ++i) {
    const std::string t = std::to_string(1000 + i);
    listing += (i ? ", " : "") + t;
    ordinates += t + " = 1\n";
  }
  WriteFile(props_ + ".rvx", ReadFile(props_ + ".rvx") + "\n[Long]\nListing = [" + listing +
                                 "]\n" + ordinates);
  MessageCapture messages;
  EXPECT_EQ(poly_get_from_object("Long", 1001.5), 0.0);
  EXPECT_EQ(messages.messages(),
            (std::vector<std::string>{" Error in object name ", "Error in interpolation"}));
}

TEST_F(Listing, HostsOpenIsLeftAsItWas) {
  ASSERT_NE(units_open(), 0);
  EXPECT_EQ(poly_get_from_object("Squares", 2.5), 6.25);
  EXPECT_TRUE(RelNear(poly_get_from_objects("Grid", "P", 25.0, 2.5), 12.5, 1e-12));
  EXPECT_NE(units_is_open(), 0);
  ASSERT_NE(units_close(), 0);
  EXPECT_EQ(units_is_open(), 0);
}

struct TwoWayCase {
  double x, y;
  double expected;  // f(T, P) = T^2 / 100 + P^2
};

TEST_F(Listing, TwoWayTables) {
  const TwoWayCase cases[] = {
      {25.0, 2.5, 12.5},
      {15.0, 1.0, 3.25},
      {20.0, 4.0, 20.0},
      {35.0, 3.5, 24.5},
      {40.0, 3.5, 28.25},   // a later hit: only "Grid - P=40.0" is read
      {60.0, 2.0, 40.0},    // extrapolated from 30, 40, 50
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
    MessageCapture messages;
    EXPECT_TRUE(RelNear(poly_get_from_objects("Grid", "P", c.x, c.y), c.expected, 1e-12));
    EXPECT_TRUE(messages.messages().empty());
  }
  // The exact hit beyond the third value is that one table, exactly.
  EXPECT_EQ(poly_get_from_objects("Grid", "P", 40.0, 3.5),
            poly_get_from_object("Grid - P=40.0", 3.5));
  EXPECT_EQ(units_is_open(), 0);
}

TEST_F(Listing, TwoWayFailuresAreReportedAndGoOn) {
  {
    MessageCapture messages;
    EXPECT_EQ(poly_get_from_objects("No such grid", "P", 25.0, 2.0), 0.0);
    EXPECT_EQ(messages.messages(),
              (std::vector<std::string>{" Error in object names ", "Error in interpolation",
                                        " Error in object name ", "Error in interpolation"}));
  }
  {
    MessageCapture messages;
    // "Gappy - P=30" is missing: its value counts as 0.
    EXPECT_EQ(poly_get_from_objects("Gappy", "P", 25.0, 2.0), 5.375);
    EXPECT_EQ(messages.messages(),
              (std::vector<std::string>{" Error in object name ", "Error in interpolation"}));
  }
  {
    MessageCapture messages;
    // The second name is composed as given: "Grid - p=10" matches ignoring case,
    // "Grid - Q=10" does not exist.
    EXPECT_TRUE(RelNear(poly_get_from_objects("Grid", "p", 25.0, 2.5), 12.5, 1e-12));
    EXPECT_EQ(poly_get_from_objects("Grid", "Q", 25.0, 2.5), 0.0);
    EXPECT_EQ(messages.messages().size(), 6u);
  }
}

TEST_F(Listing, ComposedNamesThatDoNotFitAreRefused) {
  // Base name of 280 characters: "BASE - SECOND=10" runs past 299 with a
  // 20-character second name. An object named by its first 299 characters
  // exists, and must not be read.
  const std::string base(280, 'B');
  const std::string second(20, 'S');
  const std::string composed = base + " - " + second + "=10";
  ASSERT_GT(composed.size(), 299u);
  WriteFile(props_ + ".rvx",
            ReadFile(props_ + ".rvx") + "\n[" + base + "]\nListing = [10, 20, 30]\n[\"" +
                composed.substr(0, 299) + "\"]\nListing = [1, 2, 3]\n1 = 7\n2 = 7\n3 = 7\n");
  MessageCapture messages;
  EXPECT_EQ(poly_get_from_objects(base.c_str(), second.c_str(), 25.0, 2.0), 0.0);
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.push_back(" Error in object name ");
    expected.push_back("Error in interpolation");
  }
  EXPECT_EQ(messages.messages(), expected);

  // A base name over 299 characters is refused as an unreadable base.
  messages.clear();
  EXPECT_EQ(poly_get_from_objects(std::string(300, 'B').c_str(), "P", 25.0, 2.0), 0.0);
  ASSERT_FALSE(messages.messages().empty());
  EXPECT_EQ(messages.messages()[0], " Error in object names ");
}

}  // namespace
}  // namespace mensura::test
