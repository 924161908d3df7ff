// Three-point interpolation, window choice, and listing objects.
#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace mensura::test
