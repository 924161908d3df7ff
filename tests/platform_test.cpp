// The platform layers the rest of the library stands on: slot trees, list
// strings, CqdString and the utility routines.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <algorithm>
#include <vector>

#include "platform/liststr.h"
#include "platform/objfile_text.h"
#include "platform/qdstring.h"
#include "platform/slottree.h"
#include "platform/util.h"
#include "test_support.h"

namespace mensura {
namespace {

using mensura::test::MessageCapture;
using mensura::test::TempDir;

// --- Slot trees ---

std::vector<std::string> NamesInOrder(const CBSTree& tree) {
  std::vector<std::string> names;
  tree.firstThat(
      [](const void* item, void* arg) {
        static_cast<std::vector<std::string>*>(arg)->push_back(
            static_cast<const CPairNode*>(item)->Info());
        return 0;
      },
      &names);
  return names;
}

TEST(SlotTree, KeepsFileOrderAndFindsIgnoringCase) {
  CBSTree tree;
  tree.Add("Zeta", "1");
  tree.Add("alpha", "2");
  tree.Add("Mid Name", "3");
  EXPECT_EQ(NamesInOrder(tree), (std::vector<std::string>{"Zeta", "alpha", "Mid Name"}));
  struct Case {
    const char* key;
    const char* value;  // null: not found
  } cases[] = {{"ZETA", "1"}, {"Alpha", "2"}, {"mid name", "3"}, {"mid", nullptr},
               {"", nullptr}, {"alpha ", nullptr}};
  for (const Case& c : cases) {
    const char* got = slottree_get_value(&tree, c.key);
    if (c.value)
      EXPECT_STREQ(got, c.value) << c.key;
    else
      EXPECT_EQ(got, nullptr) << c.key;
  }
  EXPECT_EQ(slottree_get_value(nullptr, "ZETA"), nullptr);
  EXPECT_EQ(slottree_get_value(&tree, nullptr), nullptr);
}

TEST(SlotTree, FirstThatStopsAtTheFirstMatchInOrder) {
  CBSTree tree;
  tree.Add("A", "x");
  tree.Add("B", "hit");
  tree.Add("C", "hit");
  int visited = 0;
  struct Arg {
    int* visited;
  } arg{&visited};
  CPairNode* found = tree.firstThat(
      [](const void* item, void* a) {
        ++*static_cast<Arg*>(a)->visited;
        return std::strcmp(static_cast<const CPairNode*>(item)->Value(), "hit") == 0 ? 1 : 0;
      },
      &arg);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->Info(), "B");
  EXPECT_EQ(found->Item(), found);
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(tree.firstThat(nullptr, nullptr), nullptr);
  EXPECT_EQ(CBSTree().firstThat([](const void*, void*) { return 1; }, nullptr), nullptr);
}

TEST(SlotTree, DuplicateNamesFindTheFirstInOrder) {
  CBSTree tree;
  tree.Add("K", "first");
  tree.Add("k", "second");
  EXPECT_STREQ(slottree_get_value(&tree, "K"), "first");
  EXPECT_EQ(tree.Count(), 2u);
}

TEST(SlotTree, RenameKeepsTheIndexRight) {
  CBSTree tree;
  CPairNode* a = tree.Add("A", "1");
  CPairNode* b = tree.Add("B[CTX]", "2");
  tree.Add("C", "3");
  char name[] = "B";
  tree.Rename(b, name);
  name[0] = 'X';  // the tree keeps its own copy
  EXPECT_STREQ(b->Info(), "B");
  EXPECT_EQ(tree.Find("B[CTX]"), nullptr);
  EXPECT_EQ(tree.Find("b"), b);

  // Two slots of one name after a rename: the first in order wins, whichever
  // was renamed.
  tree.Rename(b, "a");
  EXPECT_EQ(tree.Find("A"), a);
  tree.Rename(a, "Other");
  EXPECT_EQ(tree.Find("A"), b);
  EXPECT_EQ(tree.Find("OTHER"), a);
  EXPECT_EQ(NamesInOrder(tree), (std::vector<std::string>{"Other", "a", "C"}));
}

TEST(SlotTree, ManySlotsAndManyRenamesStayFindable) {
  // Enough slots to grow the index several times, and enough renames to
  // fill it with removed entries.
  CBSTree tree;
  const int n = 5000;
  std::vector<CPairNode*> nodes;
  for (int i = 0; i < n; ++i)
    nodes.push_back(tree.Add("unit" + std::to_string(i), std::to_string(i)));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < n; i += 2) {
      std::string name("r");
      name += std::to_string(round);
      name += '_';
      name += std::to_string(i);
      tree.Rename(nodes[i], name.c_str());
    }
  }
  for (int i = 0; i < n; ++i) {
    std::string name = (i % 2 ? "UNIT" : "R2_") + std::to_string(i);
    const CPairNode* node = tree.Find(name);
    ASSERT_EQ(node, nodes[i]) << name;
    if (i % 2 == 0) {
      ASSERT_EQ(tree.Find("unit" + std::to_string(i)), nullptr);
    }
  }
}

TEST(SlotTree, CopyIsIndependent) {
  EXPECT_EQ(slottree_copy(nullptr), nullptr);
  slottree_delete(nullptr);

  auto* original = new CBSTree;
  original->Add("A", "1");
  original->Add("B", std::string("with\0nul", 8));
  original->Add("a", "dup");
  CBSTree* copy = slottree_copy(original);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy, original);

  // Renaming in the copy leaves the original's index alone, and the other way round.
  copy->Rename(copy->firstThat([](const void*, void*) { return 1; }, nullptr), "Z");
  EXPECT_STREQ(slottree_get_value(original, "A"), "1");
  EXPECT_STREQ(slottree_get_value(copy, "A"), "dup");
  EXPECT_STREQ(slottree_get_value(copy, "Z"), "1");
  EXPECT_EQ(original->Find("Z"), nullptr);

  slottree_delete(original);  // the copy owns its own texts
  EXPECT_EQ(NamesInOrder(*copy), (std::vector<std::string>{"Z", "B", "a"}));
  EXPECT_EQ(copy->Find("B")->ValueLength(), 8u);
  slottree_delete(copy);
}

// Names fold only ASCII letters: the neighbours of 'a'..'z' and 'A'..'Z' and
// bytes above 0x7F stay distinct, at every position of the eight-byte steps.
// A view hands out the document's own attributes as its slots, and the
// first change makes it a tree of its own copies, leaving the document as
// it was.
TEST(SlotTree, AViewReadsTheDocumentAndCopiesOnChange) {
  auto doc = std::make_shared<ObjDocument>();
  std::string error;
  ASSERT_TRUE(ParseObjectText("[Other]\nFT = \"no\"\n[Units]\nFT = \"M\"\nin = \"MM\"\n"
                              "PSI[X] = \"KPA\"\n",
                              "view.rvx", doc.get(), &error))
      << error;
  const std::size_t units = doc->FindObject("Units");
  const ObjObject& obj = doc->object(units);
  std::unique_ptr<CBSTree> tree = CBSTree::View(doc, units);
  ASSERT_TRUE(tree->IsView());
  EXPECT_EQ(tree->Count(), 3u);
  EXPECT_EQ(&tree->At(1), &obj.attributes[1]) << "the document's attribute, not a copy";
  EXPECT_EQ(NamesInOrder(*tree), (std::vector<std::string>{"FT", "in", "PSI[X]"}));
  struct Case {
    const char* key;
    const char* value;  // null: not found
  } cases[] = {{"ft", "M"}, {"IN", "MM"}, {"psi[x]", "KPA"}, {"Other", nullptr}, {"", nullptr}};
  for (const Case& c : cases) {
    const char* got = slottree_get_value(tree.get(), c.key);
    if (c.value)
      EXPECT_STREQ(got, c.value) << c.key;
    else
      EXPECT_EQ(got, nullptr) << c.key;
  }

  // The view keeps the document alive.
  std::weak_ptr<ObjDocument> alive = doc;
  doc.reset();
  ASSERT_FALSE(alive.expired());
  CBSTree* copy = slottree_copy(tree.get());
  ASSERT_FALSE(copy->IsView());
  EXPECT_EQ(NamesInOrder(*copy), (std::vector<std::string>{"FT", "in", "PSI[X]"}));
  slottree_delete(copy);

  const std::uint64_t serial = tree->Serial();
  CPairNode* renamed = tree->Rename(tree->Find("PSI[X]"), "PSI");
  EXPECT_FALSE(tree->IsView());
  EXPECT_NE(tree->Serial(), serial);
  EXPECT_EQ(tree->Find("psi"), renamed);
  EXPECT_EQ(tree->Find("PSI[X]"), nullptr);
  EXPECT_STREQ(slottree_get_value(tree.get(), "FT"), "M");
  tree->Add("YD", "M");
  EXPECT_EQ(NamesInOrder(*tree), (std::vector<std::string>{"FT", "in", "PSI", "YD"}));
  EXPECT_TRUE(alive.expired()) << "the copy holds no reference to the document";

  // Added to a view: the same copy first.
  auto doc2 = std::make_shared<ObjDocument>();
  ASSERT_TRUE(ParseObjectText("[U]\nA = \"1\"\n", "v2.rvx", doc2.get(), &error)) << error;
  std::unique_ptr<CBSTree> added = CBSTree::View(doc2, 0);
  added->Add("B", "2");
  EXPECT_FALSE(added->IsView());
  EXPECT_STREQ(slottree_get_value(added.get(), "a"), "1");
  EXPECT_STREQ(slottree_get_value(added.get(), "b"), "2");
  EXPECT_EQ(doc2->object(0).attributes.size(), 1u);
}

TEST(SlotTree, NamesMatchIgnoringAsciiCaseOnly) {
  for (int a = 1; a < 256; ++a) {
    for (int b = 1; b < 256; ++b) {
      bool letters = (a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z');
      bool same = a == b || (letters && (a ^ 0x20) == b);
      for (std::size_t pos : {0u, 7u, 8u, 12u}) {
        std::string x(13, 'k'), y(13, 'K');
        x[pos] = static_cast<char>(a);
        y[pos] = static_cast<char>(b);
        ASSERT_EQ(EqualsIgnoreCase(std::string_view(x), std::string_view(y)), same)
            << a << " " << b << " at " << pos;
        ASSERT_EQ(EqualsIgnoreCase(x.c_str(), y.c_str()), same) << a << " " << b;
        // Different names hash apart (a chance collision is below 2^-58):
        // a fold that merged any two other bytes would let a file pick
        // colliding names whatever the key.
        if (same) {
          ASSERT_EQ(FoldedHash(x), FoldedHash(y)) << a << " " << b;
        } else {
          ASSERT_NE(FoldedHash(x), FoldedHash(y)) << a << " " << b << " at " << pos;
        }
      }
    }
  }
  EXPECT_FALSE(EqualsIgnoreCase(std::string_view("FT"), std::string_view("FT ")));
  // Names of every length across the hash's seven-byte steps, and the same
  // bytes moved by one: all apart.
  const std::string base = "KSI[PSI]-lbf/in2 x 0.001 #x\x7f";
  std::vector<std::uint64_t> seen;
  for (std::size_t n = 0; n <= base.size(); ++n) {
    seen.push_back(FoldedHash(base.substr(0, n)));
    if (n > 0) seen.push_back(FoldedHash(" " + base.substr(0, n - 1)));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// A key for the name hash is taken only before any name is hashed (a table
// built with one key must never be searched with another), and a key made
// from words is always two points of the field, never 0.
TEST(SlotTree, NameHashKeys) {
  const std::uint64_t before = FoldedHash("FT");
  const name_hash::Key now = name_hash::ProcessKey();
  const std::uint64_t other_words[2] = {now.r ^ 1, now.s ^ 1};
  EXPECT_FALSE(name_hash::OfferKey(name_hash::KeyOfWords(other_words)));
  EXPECT_TRUE(name_hash::ProcessKey() == now);
  EXPECT_EQ(FoldedHash("FT"), before);
  EXPECT_TRUE(name_hash::OfferKey(now));
  const std::uint64_t words[][2] = {{0, 0},
                                    {name_hash::kPrime, name_hash::kPrime},
                                    {~0ull, ~0ull},
                                    {1, 2},
                                    {name_hash::kPrime + 5, 2 * name_hash::kPrime}};
  for (const auto& w : words) {
    const name_hash::Key k = name_hash::KeyOfWords(w);
    EXPECT_GT(k.r, 0u);
    EXPECT_LT(k.r, name_hash::kPrime);
    EXPECT_GT(k.s, 0u);
    EXPECT_LT(k.s, name_hash::kPrime);
  }
  // Different words, different keys, different hashes.
  const std::uint64_t a[2] = {1, 2}, b[2] = {1, 3};
  EXPECT_NE(FoldedHash("FT", name_hash::KeyOfWords(a)), FoldedHash("FT", name_hash::KeyOfWords(b)));
}

// The parser hashes names in its padded copy with one masked load for the
// tail: whatever bytes follow a name, every length across the seven-byte
// steps must hash as FoldedHash does, in either case.
TEST(SlotTree, PaddedHashIsTheNameHash) {
  const std::string base = "Kip-Ft/S2 [LBF] x \x7f\xc3\xa9=#\"q";
  for (std::size_t n = 0; n <= base.size(); ++n) {
    for (const char* after : {"\0\0\0\0\0\0\0\0", "zzzzzzzz", "\xff\xff\xff\xff\xff\xff\xff\xff"}) {
      std::string lower = base.substr(0, n);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
      std::string padded = lower + std::string(after, 8) + std::string(after, 8);
      ASSERT_EQ(FoldedHashPadded(padded.data(), n, name_hash::ProcessKey()),
                FoldedHash(base.substr(0, n)))
          << n;
    }
  }
}

// Tables take a hash's low bits for home slots: names that differ only in
// their last few bytes (UNIT0001, UNIT0002, ...), as generated data's do,
// must still spread over them like random numbers, or every insert probes
// a long run. 4096 random values hit about 2589 of 4096 slots.
TEST(SlotTree, NameHashesSpreadOverLowBits) {
  for (const char* prefix : {"", "U", "IPUNIT", "KSI[PSI]-LBF", "DIMENSION-UNIT-"}) {
    std::vector<bool> hit(4096);
    int distinct = 0;
    for (int i = 0; i < 4096; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "%s%04d", prefix, i);
      const std::uint64_t slot = FoldedHash(name) & 4095;
      if (!hit[slot]) ++distinct;
      hit[slot] = true;
    }
    EXPECT_GT(distinct, 2300) << prefix;
  }
}

// --- List strings ---

TEST(ListString, IsAndLength) {
  struct Case {
    const char* text;
    int is;
    int length;
  } cases[] = {{nullptr, 0, 0}, {"", 0, 0},      {"FT", 0, 1},     {"12.5\nFT", 1, 2},
               {"a\nb\nc", 1, 3}, {"\n", 1, 2}, {"trail\n", 1, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(list_is(c.text) != 0, c.is != 0) << (c.text ? c.text : "(null)");
    EXPECT_EQ(list_length(c.text), c.length) << (c.text ? c.text : "(null)");
  }
}

TEST(ListString, PopLeavesTheRestInPlace) {
  char list[] = "12.500000\nFT";
  char element[32];
  ASSERT_EQ(list_pop_first(list, element, sizeof element), 1);
  EXPECT_STREQ(element, "12.500000");
  EXPECT_STREQ(list, "FT") << "after the first of two, exactly the second";
  ASSERT_EQ(list_pop_first(list, element, sizeof element), 1);
  EXPECT_STREQ(element, "FT");
  EXPECT_STREQ(list, "");
  std::strcpy(element, "stale");
  ASSERT_EQ(list_pop_first(list, element, sizeof element), 1);
  EXPECT_STREQ(element, "") << "popping the empty list gives an empty element";
  EXPECT_STREQ(list, "");

  char three[] = "a\n\nc";
  ASSERT_EQ(list_pop_first(three, element, sizeof element), 1);
  ASSERT_EQ(list_pop_first(three, element, sizeof element), 1);
  EXPECT_STREQ(element, "");
  EXPECT_STREQ(three, "c");
}

TEST(ListString, GetFirstLeavesTheListAlone) {
  const char* list = "0.001\nPSI";
  char element[8];
  ASSERT_EQ(list_get_first(list, element, sizeof element), 1);
  EXPECT_STREQ(element, "0.001");
  EXPECT_STREQ(list, "0.001\nPSI");
  ASSERT_EQ(list_get_first("PSI", element, sizeof element), 1);
  EXPECT_STREQ(element, "PSI");
  ASSERT_EQ(list_get_first(nullptr, element, sizeof element), 1);
  EXPECT_STREQ(element, "");
}

TEST(ListString, AnElementThatDoesNotFitIsRefused) {
  char list[] = "1234567\nFT";
  char element[8];
  std::memset(element, 'Z', sizeof element);
  EXPECT_EQ(list_pop_first(list, element, 7), 0);
  EXPECT_STREQ(element, "");
  EXPECT_EQ(element[1], 'Z') << "nothing past the terminator";
  EXPECT_STREQ(list, "1234567\nFT") << "the list is unchanged";
  EXPECT_EQ(list_get_first(list, element, 7), 0);
  EXPECT_STREQ(element, "");
  ASSERT_EQ(list_pop_first(list, element, 8), 1) << "exactly fits";
  EXPECT_STREQ(element, "1234567");
  EXPECT_EQ(list_pop_first(list, nullptr, 8), 0);
  EXPECT_EQ(list_pop_first(list, element, 0), 0);
  EXPECT_STREQ(list, "FT");
}

// --- CqdString ---

TEST(QdString, BuildsKeys) {
  CqdString empty(nullptr);
  EXPECT_STREQ(empty.Text(), "");
  EXPECT_NE(empty.IsEmpty(), 0);

  CqdString key("KSI");
  EXPECT_EQ(key.IsEmpty(), 0);
  char context[] = "PSI";
  key += "[";
  key += context;
  key += "]";
  key += static_cast<const char*>(nullptr);
  EXPECT_STREQ(key.Text(), "KSI[PSI]");
  EXPECT_EQ(key.Find('['), 3);
  EXPECT_EQ(key.Find('K'), 0);
  EXPECT_EQ(key.Find('#'), -1);
  EXPECT_STREQ(key.Left(3).Text(), "KSI");
  EXPECT_STREQ(key.Left(0).Text(), "");
  EXPECT_STREQ(key.Left(-2).Text(), "");
  EXPECT_STREQ(key.Left(100).Text(), "KSI[PSI]");

  CqdString copy;
  copy = key;
  key = "other";
  EXPECT_STREQ(copy.Text(), "KSI[PSI]");
  EXPECT_STREQ(key.Text(), "other");
  key = static_cast<const char*>(nullptr);
  EXPECT_NE(key.IsEmpty(), 0);
}

// --- Utility routines ---

TEST(Util, ConvertToDoubleReadsExactlyOneNumber) {
  struct Case {
    const char* text;
    int result;  // 0: read
    double value;
  } cases[] = {
      {"12.5", 0, 12.5},  {"  -3e2 \n", 0, -300}, {"0x10", 0, 16},   {"inf", 0, INFINITY},
      {"12abc", 1, 0},    {"", 1, 0},             {"  ", 1, 0},      {"1 2", 1, 0},
      {"abc", 1, 0},      {"12,5", 1, 0},
  };
  for (const Case& c : cases) {
    double out = -7;
    EXPECT_EQ(convert_todouble(c.text, &out), c.result) << c.text;
    EXPECT_EQ(out, c.result == 0 ? c.value : -7) << c.text;
  }
  double out = -7;
  EXPECT_NE(convert_todouble(nullptr, &out), 0);
  EXPECT_EQ(out, -7);
  EXPECT_NE(convert_todouble("1", nullptr), 0);
}

TEST(Util, RoundUpByHalfGoesAwayFromZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double in, out;
  } cases[] = {{2.5, 3},   {-2.5, -3}, {2.4999999, 2}, {0.5, 1},   {-0.5, -1},
               {21.5, 22}, {3, 3},     {-0.2, -0.0},   {1e300, 1e300},
               {0.49999999999999994, 0}, {INFINITY, INFINITY}, {-INFINITY, -INFINITY}};
  for (const Case& c : cases) EXPECT_EQ(round_half_away(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(round_half_away(nan)));
}

TEST(Util, SignificantFiguresAreDecimalCorrect) {
  struct Case {
    double in;
    int figures;
    double out;
  } cases[] = {
      {1.23456, 3, 1.23},     // exactly the double nearest 1.23
      {-1.23456, 3, -1.23},
      {1.235, 3, 1.24},       // the double just above the decimal tie
      {2.675, 3, 2.67},       // the double just below it
      {1.005, 3, 1.0},
      {0.125, 2, 0.13},       // a true tie: away from zero
      {-0.125, 2, -0.13},
      {9.996, 3, 10},
      {9.995, 3, 9.99},
      {123456, 3, 123000},
      {0.000123456, 2, 0.00012},
      {19.99, 3, 20},
      {0.1 + 0.2, 2, 0.3},
      {7, 3, 7},
      {0.0, 3, 0.0},
      {1e-310, 2, 1e-310},    // subnormal
  };
  for (const Case& c : cases) {
    double out = -1;
    round_to_figures(c.in, c.figures, &out);
    EXPECT_EQ(out, c.out) << c.in << " to " << c.figures;
  }
  double out = -1;
  round_to_two_figures(0.0456, &out);
  EXPECT_EQ(out, 0.046);
  round_to_two_figures(-0.285, &out);  // just below the tie
  EXPECT_EQ(out, -0.28);
  for (double v : {INFINITY, -INFINITY}) {
    round_to_figures(v, 3, &out);
    EXPECT_EQ(out, v);
  }
  round_to_figures(NAN, 3, &out);
  EXPECT_TRUE(std::isnan(out));
  round_to_figures(1.0, 3, nullptr);  // no output: nothing happens
}

TEST(Util, MessagesGoThroughTheHandler) {
  {
    MessageCapture capture;
    EXPECT_EQ(m_printf("An error occurred in processing an object file UN%d", 21),
              static_cast<int>(std::strlen("An error occurred in processing an object file UN21")));
    std::string longer(2000, 'x');
    m_printf("%s!", longer.c_str());
    ASSERT_EQ(capture.messages().size(), 2u);
    EXPECT_EQ(capture.messages()[0], "An error occurred in processing an object file UN21");
    EXPECT_EQ(capture.messages()[1], longer + "!") << "long messages are not cut";
  }
  ::testing::internal::CaptureStderr();
  m_printf("Error in interpolation");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error in interpolation\n");
}

TEST(Util, FileExistsOnlyForRegularFiles) {
  TempDir dir;
  mensura::test::WriteFile(dir / "a.rvx", "");
  EXPECT_NE(ffile_exists((dir / "a.rvx").c_str()), 0);
  EXPECT_EQ(ffile_exists((dir / "b.rvx").c_str()), 0);
  EXPECT_EQ(ffile_exists(dir.path().c_str()), 0);
  EXPECT_EQ(ffile_exists(""), 0);
  EXPECT_EQ(ffile_exists(nullptr), 0);
}

}  // namespace
}  // namespace mensura
