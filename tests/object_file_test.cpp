// The object-file text format and the entries of objfile.h.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "object_file_support.h"
#include "platform/limits.h"
#include "platform/objfile.h"
#include "platform/objfile_io.h"
#include "platform/objfile_numbered.h"
#include "platform/objfile_text.h"
#include "platform/slottree.h"
#include "platform/util.h"

namespace mensura {
namespace {

using test::Backdate;
using test::FileExists;
using test::ListDir;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string& kData = test::kObjfileData;

// ---------------------------------------------------------------------------
// The text format

struct ValidCase {
  const char* text;
  const char* object;
  const char* attribute;
  char type;
  std::string expected;
};

const std::vector<ValidCase>& ValidCases() {
  static const std::vector<ValidCase> cases = {
      {"[LENGTH]\nM = 1\n", "length", "m", 'r', "1"},
      {"[LENGTH]\nFT = 3.280839895013123\n", "LENGTH", "FT", 'r', "3.280839895013123"},
      {"[A]\nX = 1.50\n", "A", "X", 'r', "1.50"},  // the literal as written
      {"[A]\nX = -2.5e-3 # trailing comment\n", "A", "X", 'r', "-2.5e-3"},
      {"[A]\nX = inf\n", "A", "X", 'r', "inf"},
      {"[A]\nX = -Infinity\n", "A", "X", 'r', "-Infinity"},
      {"[A]\nX = nan\n", "A", "X", 'r', "nan"},
      {"[A]\nX = \"IN to MM\"\n", "a", "x", 'c', "IN to MM"},
      {"[A]\nX = \"\"\n", "A", "X", 'c', ""},
      {"[A]\nX = \"a\\tb\\x7f\\\\\\\"\\r\"\n", "A", "X", 'c', "a\tb\x7f\\\"\r"},
      {"[A]\nX = \"line\\nbreak\"\n", "A", "X", 'c', "line\nbreak"},
      {"[A]\nX = \"\xe9t\xe9 \xff\"\n", "A", "X", 'c', "\xe9t\xe9 \xff"},
      {"[A]\nX = \"# not a comment\" # a comment\n", "A", "X", 'c', "# not a comment"},
      {"[A]\nX = [0.5, 1, 2]\n", "A", "X", 'x', "0.5\n1\n2"},
      {"[A]\nX = [\"12.7\", 25.4, \"FT\"]\n", "A", "X", 'x', "12.7\n25.4\nFT"},
      {"[A]\nX = []\n", "A", "X", 'x', ""},
      {"[A]\nX = [\"only\"]\n", "A", "X", 'x', "only"},
      {"[A]\nX = [1,   # first\n  2\n\n  , 3]  # done\n", "A", "X", 'x', "1\n2\n3"},
      // Long lists: elements of every size up to past sixteen bytes, moved
      // down over the list's own bytes as the quotes and commas drop out.
      {"[A]\nX = [\"a\", \"bb\", \"ccc\", \"dddd\", \"eeeee\", \"ffffff\", \"0123456789abcdef\",\n"
       "  \"0123456789abcdefg\", \"q\", \"0123456789abcde\", \"\", \"x\\ty\", 7, \"zz\"]\n",
       "A", "X", 'x',
       "a\nbb\nccc\ndddd\neeeee\nffffff\n0123456789abcdef\n0123456789abcdefg\nq\n0123456789abcde\n"
       "\nx\ty\n7\nzz"},
      {"[A]\r\nX = \"crlf\"\r\n", "A", "X", 'c', "crlf"},
      {"[A]\nX = 7", "A", "X", 'r', "7"},  // no line feed at the end
      {"  [  spaced name  ]  \n  key with blanks   =   4\n", "SPACED NAME", "KEY WITH BLANKS", 'r',
       "4"},
      {"[Standard Basis Units Definitions]\nKSI[PSI] = [0.001, \"PSI\"]\n",
       "standard basis units definitions", "ksi[psi]", 'x', "0.001\nPSI"},
      {"[A]\nFT#b = -0.5\n", "A", "ft#B", 'r', "-0.5"},
      {"[\"odd ] name\"]\n\"odd = name\" = 1\n", "ODD ] NAME", "odd = name", 'r', "1"},
      {"[A]\na\"b = 2\n", "A", "a\"b", 'r', "2"},
      {"# only a comment\n\n[A]\n\t# indented comment\nX = 1\n", "A", "X", 'r', "1"},
      // Names and values are cut out of the parsed text where their
      // delimiters stood: none may run into its neighbour.
      {"[A]\nX=7\nY=8", "A", "X", 'r', "7"},
      {"[A]\r\nX = 1.5\r\nY = 2\r\n", "A", "X", 'r', "1.5"},
      {"[A]\nX=\"a\\\\b\\tc\"\nY=\"d\"\n", "A", "X", 'c', "a\\b\tc"},
      {"[A]\n\"K\\x41Y\"=\"v\"\n", "A", "KAY", 'c', "v"},
      {"[A]\nX = [\"a\\tb\", # one\n  \"c\\\"\"  ,7.5]#end\nY = 1\n", "A", "X", 'x',
       "a\tb\nc\"\n7.5"},
      {"[\"O\\x5Db\"]\nX = 1\n", "O]B", "X", 'r', "1"},
  };
  return cases;
}

// A file is read whole whatever size its stat gave (it may have grown or
// shrunk since), and a pipe, which gives no size, is read to its end.
TEST(ObjectFileRead, ReadAllTakesEveryByteWhateverTheSizeHint) {
  TempDir tmp;
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string content;
    off_t hint;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"", 100},
      {"x", 1},
      {big, static_cast<off_t>(big.size())},
      {big, 10},                                       // grew since the stat
      {big, static_cast<off_t>(big.size() * 3)},       // shrank since the stat
      {big.substr(0, 65536), 65536},                   // ends on a whole read
      {big, 0},
      // Heap room that grows into a mapping, and a mapping from the start.
      {big.substr(0, kMappedReadMin + 10), static_cast<off_t>(kMappedReadMin / 2)},
      {big.substr(0, kMappedReadMin - 1), static_cast<off_t>(kMappedReadMin - 1)},
      {big.substr(0, kMappedReadMin), static_cast<off_t>(kMappedReadMin)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.content.size()) + " bytes, hint " + std::to_string(c.hint));
    WriteFile(tmp / "f", c.content);
    int fd = ::open((tmp / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string out = "stale";
    EXPECT_TRUE(ReadAll(fd, &out, c.hint));
    EXPECT_TRUE(out == c.content) << out.size();
    // The form for texts only looked at reads the same bytes.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    ReadBlock block;
    std::size_t size = 7;
    EXPECT_TRUE(ReadAll(fd, &block, &size, c.hint));
    ::close(fd);
    ASSERT_EQ(size, c.content.size());
    EXPECT_EQ(std::string_view(block.get(), size), c.content);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::size_t done = 0;
    while (done < big.size()) {
      ssize_t n = ::write(pipe_fds[1], big.data() + done, big.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  EXPECT_TRUE(ReadAll(pipe_fds[0], &out, 0));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(out == big) << out.size();
}

TEST(ObjectFileFormat, ValidSnippetsGiveTheirTypesAndTexts) {
  for (const ValidCase& c : ValidCases()) {
    SCOPED_TRACE(c.text);
    ObjDocument doc;
    std::string error;
    ASSERT_TRUE(ParseObjectText(c.text, "t.rvx", &doc, &error)) << error;
    const ObjAttribute* a = doc.Find(c.object, c.attribute);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, c.type);
    EXPECT_EQ(a->text, c.expected);
    // Every text ends in a NUL right after its bytes.
    EXPECT_EQ(std::strlen(a->text.c_str()), a->text.size());
    EXPECT_EQ(std::strlen(a->name.c_str()), a->name.size());
    EXPECT_EQ(std::strlen(doc.object(0).name.c_str()), doc.object(0).name.size());
    if (c.type == 'r') {
      double v = std::strtod(c.expected.c_str(), nullptr);
      if (std::isnan(v)) {
        EXPECT_TRUE(std::isnan(a->number()));
      } else {
        EXPECT_EQ(a->number(), v);
      }
    }
  }
}

// Each object has an index of its own: a name is found in its object only,
// ignoring case, however the object and its attributes came (parsed, added
// with their attributes, added one by one past several growths), and a
// copy finds the same.
TEST(ObjectFileFormat, DocumentFindsEachNameInItsOwnObject) {
  ObjDocument doc;
  std::string error;
  ASSERT_TRUE(ParseObjectText("[A]\nx = 1\nShared = \"a\"\n[B]\nshared = \"b\"\n", "t.rvx", &doc,
                              &error))
      << error;
  ObjObject filled;
  filled.name = "Filled";
  for (const char* name : {"p", "Q", "shared"}) {
    ObjAttribute attr;
    attr.name = name;
    attr.text = std::string("filled ") + name;
    filled.attributes.push_back(attr);
  }
  ASSERT_EQ(doc.AddObject(filled), 2u);
  ObjObject grown;
  grown.name = "Grown";
  const std::size_t g = doc.AddObject(grown);
  const int n = 1000;  // several doublings of an index that starts at four slots
  for (int i = 0; i < n; ++i) {
    ObjAttribute attr;
    attr.name = "Unit" + std::to_string(i);
    attr.text = std::to_string(i);
    bool added = false;
    if (i % 2) {
      ASSERT_EQ(doc.AddAttribute(g, attr), static_cast<std::size_t>(i));
    } else {
      ASSERT_EQ(doc.AddAttributeUnique(g, attr, &added), static_cast<std::size_t>(i));
      ASSERT_TRUE(added);
    }
  }
  ObjAttribute again;
  again.name = "UNIT7";
  bool added = true;
  EXPECT_EQ(doc.AddAttributeUnique(g, again, &added), 7u);
  EXPECT_FALSE(added);
  ObjAttribute& last = doc.AppendAttribute(g);
  last.name = ObjText("unit500");
  EXPECT_EQ(doc.IndexLastAttribute(g), 500u) << "a repeated name is found, not indexed";

  struct Case {
    const char* object;
    const char* attribute;
    const char* text;  // null: not found
  } cases[] = {
      {"a", "SHARED", "a"},           {"B", "Shared", "b"},      {"filled", "SHARED", "filled shared"},
      {"Filled", "q", "filled Q"},    {"A", "q", nullptr},       {"B", "x", nullptr},
      {"grown", "unit0", "0"},        {"GROWN", "Unit999", "999"}, {"Grown", "unit1000", nullptr},
      {"Grown", "shared", nullptr},   {"C", "x", nullptr},       {"", "x", nullptr},
  };
  ObjDocument copy(doc);
  for (const ObjDocument* d : {&doc, &copy}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.object) + "." + c.attribute);
      const ObjAttribute* got = d->Find(c.object, c.attribute);
      if (!c.text) {
        EXPECT_EQ(got, nullptr);
        continue;
      }
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->text, c.text);
    }
  }
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(copy.FindAttribute(g, "unit" + std::to_string(i)), static_cast<std::size_t>(i));
  doc.Clear();
  EXPECT_EQ(doc.FindObject("A"), ObjDocument::kNone);
  EXPECT_EQ(doc.FindAttribute(0, "x"), ObjDocument::kNone);
}

// A parse keeps its records (attribute arrays, indexes) in room taken at
// once for the whole text; they stay readable however the document is
// moved, copied, grown past that room or cleared, and whichever of its
// copies outlives the others.
TEST(ObjectFileFormat, ParsedRecordsOutliveMovesCopiesAndGrowth) {
  const std::string text = "[A]\nx = 1\ny = \"why\"\n# comment\n\n[B]\nlist = [1, 2]\n";
  auto parse = [&](ObjDocument* doc) {
    std::string error;
    ASSERT_TRUE(ParseObjectText(text, "t.rvx", doc, &error)) << error;
  };
  auto expect_all = [](const ObjDocument& d, int added) {
    ASSERT_NE(d.Find("a", "X"), nullptr);
    EXPECT_EQ(d.Find("a", "X")->text, "1");
    ASSERT_NE(d.Find("A", "y"), nullptr);
    EXPECT_EQ(d.Find("A", "y")->text, "why");
    ASSERT_NE(d.Find("b", "LIST"), nullptr);
    EXPECT_EQ(d.Find("b", "LIST")->text, "1\n2");
    for (int i = 0; i < added; ++i) {
      const ObjAttribute* a = d.Find("A", "Added" + std::to_string(i));
      ASSERT_NE(a, nullptr) << i;
      EXPECT_EQ(a->text, std::to_string(i));
    }
  };
  const int added = 100;  // far past the room the census gave object A
  auto first = std::make_unique<ObjDocument>();
  parse(first.get());
  for (int i = 0; i < added; ++i) {
    ObjAttribute attr;
    attr.name = "Added" + std::to_string(i);
    attr.text = std::to_string(i);
    ASSERT_EQ(first->AddAttribute(0, attr), static_cast<std::size_t>(i + 2));
  }
  expect_all(*first, added);

  auto copy = std::make_unique<ObjDocument>(*first);
  ObjDocument moved(std::move(*first));
  first.reset();
  expect_all(moved, added);
  expect_all(*copy, added);

  ObjDocument assigned;
  parse(&assigned);  // records of its own, released by the assignment
  assigned = std::move(moved);
  expect_all(assigned, added);
  ObjDocument reparsed;
  parse(&reparsed);
  reparsed = *copy;
  copy.reset();
  expect_all(reparsed, added);
  expect_all(assigned, added);

  assigned.Clear();
  EXPECT_EQ(assigned.FindObject("A"), ObjDocument::kNone);
  parse(&assigned);
  expect_all(assigned, 0);
  expect_all(reparsed, added);
}

// The private memory of this process in kB (RssAnon), or -1.
long AnonKilobytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "RssAnon:", 8) == 0) kb = std::strtol(line + 8, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

// The room a parse takes for its records is bounded by the text's lines; a
// text of little but comment lines holds almost none, and must not make that
// room resident (a few bytes of text would pin forty of memory each).
TEST(ObjectFileFormat, CommentLinesMakeNoRoomResident) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps memory of its own";
#endif
  const std::size_t lines = 2000000;
  std::string text = "[A]\nx = 1\n";
  text.reserve(text.size() + 2 * lines);
  for (std::size_t i = 0; i < lines; ++i) text += "#\n";
  const long before = AnonKilobytes();
  ASSERT_GT(before, 0);
  ObjDocument doc;
  std::string error;
  ASSERT_TRUE(ParseObjectText(text, "t.rvx", &doc, &error, false)) << error;
  ASSERT_NE(doc.Find("A", "x"), nullptr);
  const long added = AnonKilobytes() - before;
  // The kept copy of the text and an index sized by the lines stay; room for
  // two million attributes (64 MB) must not.
  EXPECT_LT(added, static_cast<long>(8 * text.size() / 1024)) << added << " kB";
}

// Minor page faults of this process so far (pages populated at once count).
long MinorFaults() {
  struct rusage usage;
  return ::getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : -1;
}

// A text with COUNT attributes whose values all depend on SEED.
std::string NumberedText(int count, int seed) {
  std::string text = "[O]\n";
  for (int i = 0; i < count; ++i)
    text += "a" + std::to_string(i) + " = " + std::to_string(i * 7 + seed) + "\n";
  return text;
}

// The room a parse takes for its records is a mapping of its own; a document
// parsed again after the last one was let go (a reload) fills the pages it
// already had instead of fresh ones, and reads only its own text in them.
TEST(ObjectFileFormat, AParseAgainReusesTheLastRecordsRoom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator holds freed memory back, and shadows every page";
#endif
#ifdef RUNNING_ON_VALGRIND
  // Its own handling of every page makes the faults count for nothing here.
  if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "page faults are valgrind's under valgrind";
#endif
  constexpr int kCount = 4000;  // records well over the size that is mapped
  // Made first, so that only the parses take pages below.
  const std::string texts[] = {NumberedText(kCount, 1), NumberedText(kCount, 2),
                               NumberedText(kCount, 3)};
  auto parse_and_check = [&](int seed) {
    ObjDocument doc;
    std::string error;
    ASSERT_TRUE(ParseObjectText(texts[seed - 1], "t.rvx", &doc, &error)) << error;
    for (int i = 0; i < kCount; i += 397) {
      const ObjAttribute* a = doc.Find("O", "a" + std::to_string(i));
      ASSERT_NE(a, nullptr) << i;
      EXPECT_EQ(a->number(), double(i * 7 + seed)) << i;
    }
  };
  parse_and_check(1);  // the code's own pages, and a room to let go
  const long before = MinorFaults();
  ASSERT_GE(before, 0);
  parse_and_check(2);
  const long faults = MinorFaults() - before;
  // Fresh room would be 4000 records of 32 bytes and their index: 30 pages
  // and more.
  EXPECT_LT(faults, 10) << faults << " pages";
  parse_and_check(3);
}

// A parse knows where each attribute sits; a document kept for reading may
// forget that, or be parsed without, and reads of it see no change.
TEST(ObjectFileFormat, PlacesAreKeptBesideTheAttributesUntilDropped) {
  const std::string text = "[A]\n  x = 1 # one\nname = \"t\"\n[B]\ny = [1, 2]\n";
  ObjDocument doc;
  std::string error;
  ASSERT_TRUE(ParseObjectText(text, "t.rvx", &doc, &error)) << error;
  ASSERT_TRUE(doc.HasPlaces());
  struct Case {
    std::size_t object, attribute;
    const char *line, *key, *value;
  } cases[] = {{0, 0, "  x = 1 # one\n", "x = 1 # one\n", "1"},
               {0, 1, "name = \"t\"\n", "name = \"t\"\n", "\"t\""},
               {1, 0, "y = [1, 2]\n", "y = [1, 2]\n", "[1, 2]"}};
  for (const Case& c : cases) {
    const ObjPlace& p = doc.object(c.object).places[c.attribute];
    SCOPED_TRACE(c.line);
    EXPECT_EQ(text.substr(p.line_begin, p.line_end - p.line_begin), c.line);
    EXPECT_EQ(text.substr(p.key_begin, p.line_end - p.key_begin), c.key);
    EXPECT_EQ(text.substr(p.value_begin, p.value_end - p.value_begin), c.value);
  }
  const std::uint64_t serial = doc.serial();
  doc.DropPlaces();
  EXPECT_FALSE(doc.HasPlaces());
  EXPECT_EQ(doc.serial(), serial);
  ObjDocument unplaced;
  ASSERT_TRUE(ParseObjectText(text, "t.rvx", &unplaced, &error, false)) << error;
  EXPECT_FALSE(unplaced.HasPlaces());
  for (const ObjDocument* d : {&doc, &unplaced}) {
    ASSERT_NE(d->Find("a", "NAME"), nullptr);
    EXPECT_EQ(d->Find("a", "NAME")->text, "t");
    EXPECT_EQ(d->Find("B", "y")->text, "1\n2");
    EXPECT_EQ(d->Find("A", "x")->line, 2);
    EXPECT_EQ(WriteObjectText(*d), WriteObjectText(unplaced));
  }
}

TEST(ObjectFileFormat, CanonicalTextParsesToTheSameContent) {
  for (const ValidCase& c : ValidCases()) {
    SCOPED_TRACE(c.text);
    ObjDocument first, second;
    std::string error;
    ASSERT_TRUE(ParseObjectText(c.text, "t.rvx", &first, &error)) << error;
    std::string written = WriteObjectText(first);
    ASSERT_TRUE(ParseObjectText(written, "w.rvx", &second, &error)) << error << "\n" << written;
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t o = 0; o < first.size(); ++o) {
      const ObjObject& a = first.object(o);
      const ObjObject& b = second.object(o);
      EXPECT_EQ(a.name, b.name);
      ASSERT_EQ(a.attributes.size(), b.attributes.size());
      for (std::size_t i = 0; i < a.attributes.size(); ++i) {
        EXPECT_EQ(a.attributes[i].name, b.attributes[i].name);
        EXPECT_EQ(a.attributes[i].type, b.attributes[i].type);
        EXPECT_EQ(a.attributes[i].text, b.attributes[i].text);
      }
    }
  }
}

TEST(ObjectFileFormat, ExampleFileKeepsOrderAndLines) {
  ObjDocument doc;
  std::string error;
  ASSERT_TRUE(ParseObjectFile(kData + "/objfile/example.rvx", &doc, &error)) << error;
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc.object(0).name, "LENGTH");
  EXPECT_EQ(doc.object(0).line, 2);
  EXPECT_EQ(doc.object(1).name, "IN to MM");
  EXPECT_EQ(doc.object(2).name, "Standard Basis Units Definitions");
  const auto& attrs = doc.object(2).attributes;
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0].name, "KSI[PSI]");
  EXPECT_EQ(attrs[1].name, "odd = name");
  EXPECT_EQ(attrs[1].text, "a\tb\x7f");
  EXPECT_EQ(attrs[2].name, "FT#b");
  EXPECT_EQ(attrs[2].line, 14);
  EXPECT_EQ(doc.Find("IN TO MM", "in")->text, "0.5\n1\n2");
}

struct InvalidCase {
  const char* text;
  const char* error;
};

TEST(ObjectFileFormat, InvalidSnippetsNameLineColumnAndReason) {
  const InvalidCase cases[] = {
      {"[LENGTH]\nFT 3.28\n", "u.rvx:2:8: expected '=' after attribute name"},
      {"[A]\n  X = 1\n  Y\n", "u.rvx:3:4: expected '=' after attribute name"},
      {"X = 1\n", "u.rvx:1:1: attribute before any object header"},
      {"[A]\nX = 1\n[B]\n[a]\n", "u.rvx:4:1: duplicate object name \"a\" (first at line 1)"},
      {"[A]\nX = 1\nx = 2\n", "u.rvx:3:1: duplicate attribute name \"x\" (first at line 2)"},
      {"[A]\nX = \"abc\n", "u.rvx:2:5: unterminated quoted text"},
      {"[A]\nX = \"abc\\\"\n", "u.rvx:2:5: unterminated quoted text"},
      {"[A]\nX = [1,\n2\n", "u.rvx:2:5: unterminated list (no closing ']')"},
      {"[A]\nX = [1 2]\n", "u.rvx:2:8: expected ',' or ']' in the list"},
      {"[A]\nX = [,]\n", "u.rvx:2:6: expected a number or a quoted text in the list"},
      {"[A]\nX = 12abc\n", "u.rvx:2:5: expected a number, a quoted text or a list"},
      {"[A]\nX = 0x1p3\n", "u.rvx:2:5: expected a number, a quoted text or a list"},
      {"[A]\nX = nan(1)\n", "u.rvx:2:5: expected a number, a quoted text or a list"},
      {"[A]\nX = 1 2\n", "u.rvx:2:7: unexpected text after the value"},
      {"[A]\nX =   \n", "u.rvx:2:7: expected a value after '='"},
      {"[A] B\n", "u.rvx:1:5: unexpected text after the object header"},
      {"[A\n", "u.rvx:1:3: expected ']' after object name"},
      {"[\"A\" B]\n", "u.rvx:1:6: expected ']' after object name"},
      {"[]\n", "u.rvx:1:2: empty object name"},
      {"[A]\n = 1\n", "u.rvx:2:2: empty attribute name"},
      {"[A]\nX = \"\\z\"\n", "u.rvx:2:6: unknown escape (use \\\\ \\\" \\n \\r \\t or \\xHH)"},
      {"[A]\nX = \"\\xg0\"\n", "u.rvx:2:6: expected two hex digits after \\x"},
      {"[A]\nX = \"\\x00\"\n", "u.rvx:2:6: \\x00 is not allowed (texts cannot hold a NUL byte)"},
      {"[A]\r\nX = 1\r\nY\r\n", "u.rvx:3:2: expected '=' after attribute name"},
      // After lines whose delimiters the parse has overwritten (numbers right
      // before a line feed, lists joined over several lines), and past a
      // byte order mark: the positions are still those of the text.
      {"[A]\nN = 1\nL = [\"a\",\n \"b\"]\nN = 2\n",
       "u.rvx:5:1: duplicate attribute name \"N\" (first at line 2)"},
      {"[A]\nL = [\"a\",\n\n  \"b\" \"c\"]\n", "u.rvx:4:7: expected ',' or ']' in the list"},
      {"[A]\nL = 1\nL = [1,\n2]\n", "u.rvx:3:1: duplicate attribute name \"L\" (first at line 2)"},
      {"[A]\nA = 1\nX = [1,\n2,\n3\n", "u.rvx:3:5: unterminated list (no closing ']')"},
      {"[A]\nX = 1\nY = 2 # c\nZ = \"q\"\n  W 5\n", "u.rvx:5:6: expected '=' after attribute name"},
      {"\xEF\xBB\xBF[A]\nX = 1\nX = 2\n", "u.rvx:3:1: duplicate attribute name \"X\" (first at line 2)"},
      {"\xEF\xBB\xBFX = 1\n", "u.rvx:1:1: attribute before any object header"},
      {"\xEF\xBB\xBF[A] B\n", "u.rvx:1:5: unexpected text after the object header"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.text);
    ObjDocument doc;
    std::string error;
    EXPECT_FALSE(ParseObjectText(c.text, "u.rvx", &doc, &error));
    EXPECT_EQ(error, c.error);
    // The same when every object is only checked, its making left for later.
    ObjDocument checked;
    error.clear();
    EXPECT_FALSE(ParseObjectText(c.text, "u.rvx", &checked, &error, false, ObjMaking::kWhenRead));
    EXPECT_EQ(error, c.error);
  }
}

// A parse may check every line as fully but make each object's attributes
// only when it is first read: a reader sees the same document, and a text
// fails with the same error.
void ExpectSameDocument(const ObjDocument& made, const ObjDocument& later) {
  ASSERT_EQ(made.size(), later.size());
  for (std::size_t o = 0; o < made.size(); ++o) {
    const ObjObject& a = made.object(o);
    const ObjObject& b = later.object(o);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.line, b.line);
    ASSERT_EQ(a.attributes.size(), b.attributes.size()) << a.name;
    for (std::size_t i = 0; i < a.attributes.size(); ++i) {
      const ObjAttribute& x = a.attributes[i];
      EXPECT_EQ(x.name, b.attributes[i].name);
      EXPECT_EQ(x.text, b.attributes[i].text);
      EXPECT_EQ(x.type, b.attributes[i].type);
      EXPECT_EQ(x.line, b.attributes[i].line);
      EXPECT_EQ(std::strlen(b.attributes[i].text.c_str()), b.attributes[i].text.size());
      EXPECT_EQ(later.FindAttribute(o, x.name), i);
    }
  }
}

std::vector<std::string> LazyTexts() {
  std::vector<std::string> texts;
  for (const ValidCase& c : ValidCases()) texts.push_back(c.text);
  texts.push_back(ReadFile(kData + "/objfile/example.rvx"));
  texts.push_back(ReadFile(std::string(MENSURA_SOURCE_DIR) + "/data/units.rvx"));
  // Several objects, one of them named in escapes, lists over lines,
  // comments, keys quoted with escapes (read again and made at once), and
  // blanks before a header.
  texts.push_back(
      "[A]\nX = 1\nL = [\"a\", # c\n  \"b\\tc\", 2]\n  [\"B\\x5D\"]\n\"K\\x41Y\" = \"v\"\nKAZ = 3\n"
      "# only a comment\n[C]\n[D]\nY = \"\\\"q\\\"\" # tail\nZ=-1e3\r\n");
  return texts;
}

TEST(ObjectFileFormat, ObjectsMadeWhenReadReadAsObjectsMadeAtOnce) {
  for (const std::string& text : LazyTexts()) {
    SCOPED_TRACE(text.substr(0, 60));
    ObjDocument made;
    std::string error;
    ASSERT_TRUE(ParseObjectText(text, "t.rvx", &made, &error)) << error;
    EXPECT_EQ(made.UnmadeObjects(), 0u);
    {
      ObjDocument parsed;
      ASSERT_TRUE(ParseObjectText(text, "t.rvx", &parsed, &error, false, ObjMaking::kWhenRead))
          << error;
      std::size_t waiting = 0;
      for (std::size_t o = 0; o < made.size(); ++o) waiting += !made.object(o).attributes.empty();
      // An object with a key in escapes is made at once; the shipped data has none.
      EXPECT_LE(parsed.UnmadeObjects(), waiting);
      if (text.find("[Unit Definitions]") != std::string::npos) {
        EXPECT_EQ(parsed.UnmadeObjects(), waiting);
        EXPECT_GT(waiting, 40u);
      }
      // Made after a move, from the last object back: each read makes one.
      ObjDocument later(std::move(parsed));
      for (std::size_t o = later.size(); o-- > 0;) {
        const std::size_t before = later.UnmadeObjects();
        (void)later.object(o);
        EXPECT_LE(before - later.UnmadeObjects(), 1u);
      }
      EXPECT_EQ(later.UnmadeObjects(), 0u);
      ExpectSameDocument(made, later);
      // A copy makes every object first and owns its texts.
      ObjDocument unread;
      ASSERT_TRUE(ParseObjectText(text, "t.rvx", &unread, &error, false, ObjMaking::kWhenRead));
      ObjDocument copy(unread);
      unread = ObjDocument();
      ExpectSameDocument(made, copy);
    }
  }
}

TEST(ObjectFileFormat, ObjectsMadeWhenReadFailAsObjectsMadeAtOnce) {
  std::vector<std::string> texts = {
      // Duplicates after lines left as written, after a key with escapes
      // (which makes the object at once), and far past the first.
      "[A]\nX = 1\n[B]\nL = [\"a\",\n \"b\"]\n# c\n  M = \"q\"\nl = 2\n",
      "[A]\n\"K\\x41Y\" = 1\nKAY = 2\n",
      "[A]\nKAY = 1\n\"K\\x41Y\" = 2\n",
      "[A]\nA1 = 1\nA2 = 2\nA3 = 3\nA4 = 4\nA5 = 5\nA6 = 6\nA7 = 7\nA8 = 8\nA9 = 9\nA3 = 10\n",
      "[A]\nX = \"\\x41\"\n[B]\nY = [1, \"\\q\"]\n",
      "[A]\nX = 1\n[B]\n[b]\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ObjDocument made;
    std::string expected;
    ASSERT_FALSE(ParseObjectText(text, "u.rvx", &made, &expected));
    ObjDocument checked;
    std::string error;
    EXPECT_FALSE(ParseObjectText(text, "u.rvx", &checked, &error, false, ObjMaking::kWhenRead));
    EXPECT_EQ(error, expected);
  }
}

TEST(ObjectFileFormat, TextNumbersAreWhatAtofReads) {
  const char* texts[] = {"12.5\nFT", "  -3e2 units", "+7", "+-5", "-", "FT", "", "0x1A",
                         "inf", "-Infinity and more", "1e", ".5.5", "1e999", "4e-330"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    double expected = std::atof(t);
    EXPECT_EQ(LeadingNumber(t), expected);
  }
}

// Short literals take a quick exact path and the others a full reading: both
// must give the bits strtod gives, at the edges of the quick path too.
TEST(ObjectFileFormat, NumberLiteralsReadAsStrtodReadsThem) {
  const char* literals[] = {
      "0.1", "3.280839895013123", "0.3048", "-0", "+0.000", "00012.5000", "1e22", "1e23",
      "1e-22", "1e-23", "9007199254740992", "9007199254740993", "123456789012345678",
      "1234567890123456789", "12345678901234567890", "0.33333333333333331", "4.35", "1.8",
      "5e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "1e999", "4e-330",
      "0.000000000000000000000000001", "100000000000000000000000", ".5", "5.", "-2.5E+3",
      "7e0", "1e-0", "8.5e-20", "0.0000000000000000000001",
      // Past 2^53, and powers of ten past 22 either way: read by integer
      // arithmetic, ties to even included.
      "4503599627370496.5", "4503599627370497.5", "18014398509481987", "18014398509481989",
      "9223372036854775807", "9999999999999999999", "1.0069999999999999", "12345678901234567e5",
      "3e27", "3e28", "1e-27", "1e-28", "1234567890123456789e-27", "1234567890123456789e27",
      "1e0022", "1e00022", "1e+0400", "-0.000e5", "00000000000000000001.5",
      // More than 19 digits: 1 + 2^-53 exactly (a midpoint, read to even),
      // a digit above and below it, and long literals of the shipped data.
      "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203126",
      "1.00000000000000011102230246251565404236316680908203124",
      "0.239005736137667304015296367112810707457", "123456789012345678901234567890",
      "9007199254740993.00000000000000000000", "9007199254740993.0000000000000000001",
      "-0.0007375621492772653638780820649710546923928", "1.0000000000000000000000001e-30"};
  for (const char* literal : literals) {
    SCOPED_TRACE(literal);
    ObjDocument doc;
    std::string error;
    std::string text = std::string("[O]\nA = ") + literal + "\n";
    ASSERT_TRUE(ParseObjectText(text, "n.rvx", &doc, &error)) << error;
    const ObjAttribute* a = doc.Find("O", "A");
    ASSERT_NE(a, nullptr);
    double expected = std::strtod(literal, nullptr);
    const double got = a->number();
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof expected), 0) << got << " against " << expected;
  }
}

// Literals of 16 to 19 digits are where a reading that rounds twice goes
// wrong: many exact midpoints between two doubles (read to even) and
// values printed to 15 to 19 digits, in one file, against strtod.
TEST(ObjectFileFormat, LiteralsNearMidpointsReadAsStrtodReadsThem) {
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  std::vector<std::string> literals;
  for (int i = 0; i < 4000; ++i) {
    // An odd 54-bit numerator: the midpoint of two neighbouring doubles,
    // times 2^E, written out exactly.
    const std::uint64_t odd = ((next() >> 11) | (std::uint64_t{1} << 52)) * 2 + 1;
    const int e = static_cast<int>(next() % 14) - 6;
    std::string literal;
    if (e >= 0) {
      if (e > 9) continue;  // past 64 bits
      literal = std::to_string(odd << e);
    } else {
      unsigned __int128 v = odd;
      for (int k = 0; k < -e; ++k) v *= 5;
      if (v >> 64) continue;
      literal = std::to_string(static_cast<std::uint64_t>(v));
      while (static_cast<int>(literal.size()) <= -e) literal.insert(0, "0");
      literal.insert(literal.size() + e, ".");
    }
    if (i % 3 == 0) literal += "e" + std::to_string(static_cast<int>(next() % 40) - 20);
    literals.push_back(literal);
    double d;
    const std::uint64_t bits = next() >> 2;  // positive, finite
    std::memcpy(&d, &bits, sizeof d);
    char printed[40];
    std::snprintf(printed, sizeof printed, "%.*g", 15 + static_cast<int>(next() % 5), d);
    literals.push_back(i % 2 ? std::string("-") + printed : printed);
  }
  // Midpoints with more digits than 19, written out exactly (ODD * 5^K
  // shifted K places), and one unit of their last digit either side.
  for (int i = 0; i < 600; ++i) {
    const std::uint64_t odd = ((next() >> 11) | (std::uint64_t{1} << 52)) * 2 + 1;
    const int k = 7 + static_cast<int>(next() % 30);
    std::vector<int> digits;  // least significant first
    for (std::uint64_t v = odd; v; v /= 10) digits.push_back(static_cast<int>(v % 10));
    for (int j = 0; j < k; ++j) {
      int carry = 0;
      for (int& d : digits) {
        const int t = d * 5 + carry;
        d = t % 10;
        carry = t / 10;
      }
      for (; carry; carry /= 10) digits.push_back(carry % 10);
    }
    while (static_cast<int>(digits.size()) <= k) digits.push_back(0);
    std::string exact;
    for (std::size_t j = digits.size(); j-- > 0;) {
      exact.push_back(static_cast<char>('0' + digits[j]));
      if (j == static_cast<std::size_t>(k)) exact.push_back('.');
    }
    literals.push_back(exact);
    std::string above = exact + "1";
    literals.push_back(above);
    std::string below = exact;
    below.back() = static_cast<char>(below.back() - 1);  // ODD * 5^K ends in 5
    literals.push_back(below + "9");
  }
  std::string text = "[O]\n";
  for (std::size_t i = 0; i < literals.size(); ++i)
    text += "N" + std::to_string(i) + " = " + literals[i] + "\n";
  ObjDocument doc;
  std::string error;
  ASSERT_TRUE(ParseObjectText(text, "n.rvx", &doc, &error)) << error;
  int wrong = 0;
  for (std::size_t i = 0; i < literals.size() && wrong < 10; ++i) {
    const ObjAttribute* a = doc.Find("O", "N" + std::to_string(i));
    ASSERT_NE(a, nullptr);
    const double expected = std::strtod(literals[i].c_str(), nullptr);
    const double got = a->number();
    if (std::memcmp(&got, &expected, sizeof expected) != 0) {
      ++wrong;
      ADD_FAILURE() << literals[i] << ": " << got << " against " << expected;
    }
  }
}

TEST(ObjectFileFormat, EveryByteButNulSurvivesWriteAndParse) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  ObjDocument doc;
  ObjObject obj;
  obj.name = all;
  std::size_t o = doc.AddObject(obj);
  ObjAttribute attr;
  attr.name = all;
  attr.type = 'c';
  attr.text = all;
  doc.AddAttribute(o, attr);
  ObjDocument back;
  std::string error;
  ASSERT_TRUE(ParseObjectText(WriteObjectText(doc), "w.rvx", &back, &error)) << error;
  const ObjAttribute* a = back.Find(all, all);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(back.object(0).name, all);
  EXPECT_EQ(a->name, all);
  EXPECT_EQ(a->text, all);
  EXPECT_EQ(a->type, 'c');
}

// A leading UTF-8 byte order mark is skipped (columns of line 1 count after
// it) and kept by a commit; the same bytes later in the file are text.
TEST(ObjectFileFormat, LeadingByteOrderMarkIsSkippedAndKept) {
  const std::string bom = "\xEF\xBB\xBF";
  ObjDocument doc;
  std::string error;
  ASSERT_TRUE(ParseObjectText(bom + "[LENGTH]\nM = 1\n", "b.rvx", &doc, &error)) << error;
  ASSERT_NE(doc.Find("LENGTH", "M"), nullptr);
  EXPECT_FALSE(ParseObjectText(bom + "M = 1\n", "b.rvx", &doc, &error));
  EXPECT_EQ(error, "b.rvx:1:1: attribute before any object header");
  EXPECT_FALSE(ParseObjectText(bom + "[A] x\n", "b.rvx", &doc, &error));
  EXPECT_EQ(error, "b.rvx:1:5: unexpected text after the object header");
  EXPECT_FALSE(ParseObjectText("[A]\n" + bom + "[B]\n", "b.rvx", &doc, &error));
  EXPECT_EQ(error, "b.rvx:2:7: expected '=' after attribute name");

  TempDir tmp;
  const std::string base = tmp / "bom";
  WriteFile(base + ".rvx", bom + "[LENGTH]\nM = 1\n");
  ASSERT_NE(_qd_ld_32(base.c_str()), 0);
  ASSERT_NE(_qd_ld_12(base.c_str(), "LENGTH", "FT", 3.5), 0);
  ASSERT_NE(_qd_ld_33(base.c_str()), 0);
  EXPECT_EQ(ReadFile(base + ".rvx"), bom + "[LENGTH]\nM = 1\nFT = 3.5\n");
}

// One file per failure; the first line of each names the error it must give.
TEST(ObjectFileFormat, BadFilesFolder) {
  const std::string dir = kData + "/bad";
  std::vector<std::string> names = ListDir(dir);
  ASSERT_FALSE(names.empty()) << "no files in " << dir;
  TempDir tmp;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string path = dir + "/" + name;
    std::string content = ReadFile(path);
    const std::string tag = "# error: ";
    ASSERT_EQ(content.compare(0, tag.size(), tag), 0) << "first line must be '# error: ...'";
    std::string expected = path + ":" + content.substr(tag.size(), content.find('\n') - tag.size());
    ObjDocument doc;
    std::string error;
    EXPECT_FALSE(ParseObjectFile(path, &doc, &error));
    EXPECT_EQ(error, expected);

    // Through the entries: never opened, never rewritten.
    std::string copy = tmp / name;
    WriteFile(copy, content);
    EXPECT_EQ(objfile_open_read(copy.c_str()), 0);
    EXPECT_EQ(objfile_last_error(), copy + ":" + expected.substr(path.size() + 1));
    EXPECT_EQ(objfile_open_update(copy.c_str()), 0);
    EXPECT_EQ(objfile_is_open(copy.c_str()), 0);
    EXPECT_EQ(objfile_write_number(copy.c_str(), "LENGTH", "M", 2.0), 0);
    EXPECT_EQ(objfile_close(copy.c_str()), 0);
    EXPECT_EQ(ReadFile(copy), content);
  }
}

// ---------------------------------------------------------------------------
// The entries

class ObjectFileEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_ / "units";
    file_ = base_ + ".rvx";
    WriteFile(file_,
              "[LENGTH]\n"
              "M = 1\n"
              "FT = 3.280839895013123\n"
              "NAME = \"metre\"\n"
              "COLUMN = [0.5, \"FT\"]\n"
              "[Empty]\n");
  }
  TempDir tmp_;
  std::string base_;
  std::string file_;
};

TEST_F(ObjectFileEntries, PathNamesTheFileWithOrWithoutItsSuffix) {
  const char* p = base_.c_str();
  ASSERT_NE(objfile_open_read(p), 0);
  // "units", "units.rvx" and "units.RVX"-less spellings name one file.
  EXPECT_NE(objfile_is_open(file_.c_str()), 0);
  EXPECT_NE(objfile_close(file_.c_str()), 0);
  EXPECT_EQ(objfile_is_open(p), 0);

  // A path ending in ".RVX" (any case) is the file itself.
  std::string upper = tmp_ / "upper.RVX";
  WriteFile(upper, "[A]\nX = 1\n");
  EXPECT_NE(objfile_open_read(upper.c_str()), 0);
  EXPECT_NE(objfile_close(upper.c_str()), 0);
  EXPECT_EQ(objfile_open_read((tmp_ / "upper").c_str()), 0);  // upper.rvx does not exist
  EXPECT_NE(std::string(objfile_last_error()).find("No such file"), std::string::npos);
}

TEST_F(ObjectFileEntries, BadPathsChangeNothing) {
  std::string overlong(kPathMax - 4, 'a');
  for (const char* p : {static_cast<const char*>(nullptr), "", overlong.c_str()}) {
    EXPECT_EQ(objfile_open_read(p), 0);
    EXPECT_EQ(objfile_open_update(p), 0);
    EXPECT_EQ(objfile_is_open(p), 0);
    EXPECT_EQ(objfile_close(p), 0);
    EXPECT_EQ(objfile_close(p), 0);
    EXPECT_EQ(lo_tree_load(p, "A"), nullptr);
  }
  // The longest path that fits is accepted (open for update of a missing file).
  // (Padded with "./" so that no single name is overlong.)
  std::string fits = tmp_.path() + "/";
  std::size_t room = kPathMax - 5 - fits.size();
  for (std::size_t i = 0; i < (room - 1) / 2; ++i) fits += "./";
  fits += room % 2 ? "f" : "ff";
  ASSERT_EQ(fits.size() + 5, kPathMax);
  EXPECT_NE(objfile_open_update(fits.c_str()), 0) << objfile_last_error();
  EXPECT_NE(objfile_close(fits.c_str()), 0);
  std::string one_more = fits + "f";
  EXPECT_EQ(objfile_open_update(one_more.c_str()), 0);
}

TEST_F(ObjectFileEntries, OpensNestAndCloseOfAClosedFileFails) {
  const char* p = base_.c_str();
  EXPECT_EQ(objfile_close(p), 0);  // never opened
  ASSERT_NE(objfile_open_read(p), 0);
  ASSERT_NE(objfile_open_read(p), 0);
  ASSERT_NE(objfile_open_update(p), 0);
  EXPECT_NE(objfile_close(p), 0);
  EXPECT_NE(objfile_is_open(p), 0);
  EXPECT_NE(objfile_close(p), 0);
  EXPECT_NE(objfile_is_open(p), 0);
  EXPECT_NE(objfile_close(p), 0);
  EXPECT_EQ(objfile_is_open(p), 0);
  EXPECT_EQ(objfile_close(p), 0);  // one close too many
  EXPECT_EQ(objfile_is_open(p), 0);
}

TEST_F(ObjectFileEntries, ReadsNeedTheFileOpen) {
  const char* p = base_.c_str();
  char text[64] = "untouched";
  double number = -7;
  EXPECT_EQ(objfile_read_text_number(p, "LENGTH", "FT", text, sizeof text, &number, "inherit"), 0);
  EXPECT_EQ(objfile_read_number(p, "LENGTH", "FT", &number, ""), 0);
  EXPECT_EQ(lo_tree_load(p, "LENGTH"), nullptr);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(number, -7);

  ASSERT_NE(objfile_open_read(p), 0);
  EXPECT_NE(objfile_read_text_number(p, "length", "ft", text, sizeof text, &number, "inherit"), 0);
  EXPECT_STREQ(text, "3.280839895013123");
  EXPECT_EQ(number, 3.280839895013123);
  ASSERT_NE(objfile_close(p), 0);
  EXPECT_EQ(objfile_read_text(p, "LENGTH", "M", text, sizeof text, "inherit"), 0);
}

// An attribute's number is read from its text when asked for: a held write
// of a number (kept as its shortest literal) reads back to the same double,
// bit for bit, and a held text gives what atof reads from it.
TEST_F(ObjectFileEntries, HeldWritesReadBackTheirNumbers) {
  const char* p = base_.c_str();
  ASSERT_NE(objfile_open_update(p), 0);
  const double numbers[] = {0.1, -0.0, 5e-324, 1.7976931348623157e308, 123456789012345678.0,
                            -2.5e-10, HUGE_VAL};
  for (double v : numbers) {
    SCOPED_TRACE(v);
    ASSERT_NE(objfile_write_number(p, "LENGTH", "WRITTEN", v), 0);
    double got = 7;
    ASSERT_NE(objfile_read_number(p, "LENGTH", "WRITTEN", &got, ""), 0);
    EXPECT_EQ(std::memcmp(&got, &v, sizeof v), 0) << got;
  }
  const struct {
    const char* text;
    double number;
  } texts[] = {{"12 ft", 12.0}, {"metre", 0.0}, {" -3.5e2x", -350.0}, {"0.25\nFT", 0.25}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    ASSERT_NE(objfile_write_text(p, "LENGTH", "WRITTEN", t.text), 0);
    char value[64], type[8];
    double got = 7;
    ASSERT_NE(objfile_read_typed(p, "LENGTH", "WRITTEN", value, sizeof value, type, sizeof type,
                                 &got, ""),
              0);
    EXPECT_EQ(got, t.number);
  }
  ASSERT_NE(objfile_close(p), 0);
}

TEST_F(ObjectFileEntries, ReadsGiveTextTypeAndNumber) {
  const char* p = base_.c_str();
  ASSERT_NE(objfile_open_read(p), 0);
  struct Case {
    const char* attribute;
    const char* text;
    const char* type;
    double number;
  } cases[] = {
      {"M", "1", "r", 1.0},
      {"FT", "3.280839895013123", "r", 3.280839895013123},
      {"NAME", "metre", "c", 0.0},
      {"COLUMN", "0.5\nFT", "x", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    char value[1024], type[8];
    double number = -1;
    ASSERT_NE(objfile_read_typed(p, "LENGTH", c.attribute, value, sizeof value, type, sizeof type,
                                 &number, "inherit"),
              0);
    EXPECT_STREQ(value, c.text);
    EXPECT_STREQ(type, c.type);
    EXPECT_EQ(number, c.number);
    char text[300];
    ASSERT_NE(objfile_read_text(p, "LENGTH", c.attribute, text, sizeof text, ""), 0);
    EXPECT_STREQ(text, c.text);
  }
  double number = 5;
  EXPECT_NE(objfile_read_number(p, "LENGTH", "FT", &number, ""), 0);
  EXPECT_EQ(number, 3.280839895013123);
  EXPECT_NE(objfile_read_number(p, "LENGTH", "COLUMN", &number, ""), 0);  // a text's leading number
  EXPECT_EQ(number, 0.5);
  number = 5;
  EXPECT_EQ(objfile_read_number(p, "LENGTH", "NAME", &number, ""), 0);  // a text with no number
  EXPECT_EQ(number, 5);

  CBSTree* tree = lo_tree_load(p, "length");
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->Count(), 4u);
  EXPECT_STREQ(tree->At(0).Info(), "M");
  EXPECT_STREQ(tree->At(3).Info(), "COLUMN");
  EXPECT_STREQ(slottree_get_value(tree, "ft"), "3.280839895013123");
  slottree_delete(tree);
  tree = lo_tree_load(p, "EMPTY");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->Count(), 0u);
  slottree_delete(tree);
  EXPECT_EQ(lo_tree_load(p, "missing"), nullptr);
  EXPECT_NE(objfile_close(p), 0);
}

TEST_F(ObjectFileEntries, FailedReadsLeaveOutputsAsTheyWere) {
  const char* p = base_.c_str();
  ASSERT_NE(objfile_open_read(p), 0);
  char value[32], type[8];
  double number = 42;
  std::strcpy(value, "before");
  std::strcpy(type, "t");
  // Missing object, missing attribute, null names.
  EXPECT_EQ(objfile_read_typed(p, "NOPE", "M", value, sizeof value, type, sizeof type, &number, ""),
            0);
  EXPECT_EQ(
      objfile_read_typed(p, "LENGTH", "NOPE", value, sizeof value, type, sizeof type, &number, ""),
      0);
  EXPECT_EQ(
      objfile_read_typed(p, nullptr, "M", value, sizeof value, type, sizeof type, &number, ""), 0);
  EXPECT_EQ(objfile_read_text_number(p, "LENGTH", nullptr, value, sizeof value, &number, ""), 0);
  // Too small: "3.280839895013123" is 17 bytes, needs 18.
  EXPECT_EQ(objfile_read_text_number(p, "LENGTH", "FT", value, 17, &number, ""), 0);
  EXPECT_EQ(objfile_read_text(p, "LENGTH", "FT", value, 17, ""), 0);
  EXPECT_EQ(objfile_read_typed(p, "LENGTH", "FT", value, 17, type, sizeof type, &number, ""), 0);
  EXPECT_EQ(objfile_read_typed(p, "LENGTH", "FT", value, sizeof value, type, 1, &number, ""), 0);
  EXPECT_STREQ(value, "before");
  EXPECT_STREQ(type, "t");
  EXPECT_EQ(number, 42);
  // Exactly the size needed fits.
  EXPECT_NE(objfile_read_text_number(p, "LENGTH", "FT", value, 18, &number, ""), 0);
  EXPECT_STREQ(value, "3.280839895013123");
  EXPECT_NE(objfile_close(p), 0);
}

TEST_F(ObjectFileEntries, WritesNeedOpenForUpdateAndReadsSeeThem) {
  const char* p = base_.c_str();
  EXPECT_EQ(objfile_write_number(p, "LENGTH", "M", 2.0), 0);  // not open
  ASSERT_NE(objfile_open_read(p), 0);
  EXPECT_EQ(objfile_write_number(p, "LENGTH", "M", 2.0), 0);  // open for reading
  EXPECT_EQ(objfile_write_text(p, "LENGTH", "M", "x"), 0);
  EXPECT_EQ(objfile_ensure_object(p, "NEW", ""), 0);
  ASSERT_NE(objfile_close(p), 0);
  std::string before = ReadFile(file_);

  ASSERT_NE(objfile_open_update(p), 0);
  EXPECT_EQ(objfile_write_text(p, "LENGTH", "M", nullptr), 0);
  EXPECT_EQ(objfile_write_text(p, "", "M", "x"), 0);
  EXPECT_EQ(objfile_write_number(p, "LENGTH", "", 1.0), 0);
  EXPECT_NE(objfile_write_number(p, "length", "m", 0.1), 0);
  EXPECT_NE(objfile_write_text(p, "LENGTH", "NOTE", "12.500000\nFT"), 0);
  EXPECT_NE(objfile_ensure_object(p, "Created", ""), 0);
  EXPECT_NE(objfile_write_text(p, "Other", "A", "plain"), 0);

  char value[64], type[8];
  double number = 0;
  ASSERT_NE(
      objfile_read_typed(p, "LENGTH", "M", value, sizeof value, type, sizeof type, &number, ""), 0);
  EXPECT_STREQ(value, "0.1");
  EXPECT_STREQ(type, "r");
  EXPECT_EQ(number, 0.1);
  ASSERT_NE(
      objfile_read_typed(p, "LENGTH", "NOTE", value, sizeof value, type, sizeof type, &number, ""),
      0);
  EXPECT_STREQ(value, "12.500000\nFT");
  EXPECT_STREQ(type, "x");
  ASSERT_NE(
      objfile_read_typed(p, "OTHER", "a", value, sizeof value, type, sizeof type, &number, ""), 0);
  EXPECT_STREQ(type, "c");
  CBSTree* tree = lo_tree_load(p, "created");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->Count(), 0u);
  slottree_delete(tree);
  EXPECT_EQ(ReadFile(file_), before);  // held until the last close

  ASSERT_NE(objfile_close(p), 0);
  ASSERT_NE(objfile_open_read(p), 0);
  ASSERT_NE(
      objfile_read_typed(p, "LENGTH", "NOTE", value, sizeof value, type, sizeof type, &number, ""),
      0);
  EXPECT_STREQ(value, "12.500000\nFT");
  EXPECT_STREQ(type, "x");
  tree = lo_tree_load(p, "Created");
  ASSERT_NE(tree, nullptr);
  slottree_delete(tree);
  ASSERT_NE(objfile_close(p), 0);
  EXPECT_NE(ReadFile(file_).find("M = 0.1\n"), std::string::npos);
}

TEST_F(ObjectFileEntries, OpenForUpdateOfAMissingFileCreatesItOnCommit) {
  std::string base = tmp_ / "fresh";
  const char* p = base.c_str();
  EXPECT_EQ(objfile_open_read(p), 0);
  ASSERT_NE(objfile_open_update(p), 0);
  ASSERT_NE(objfile_close(p), 0);
  EXPECT_FALSE(FileExists(base + ".rvx"));  // nothing written, nothing created

  ASSERT_NE(objfile_open_update(p), 0);
  EXPECT_NE(objfile_ensure_object(p, "Results", ""), 0);
  EXPECT_NE(objfile_write_number(p, "Results", "pressure", 8823.0), 0);
  ASSERT_NE(objfile_close(p), 0);
  EXPECT_EQ(ReadFile(base + ".rvx"), "[Results]\npressure = 8823\n");
}

TEST_F(ObjectFileEntries, ValuesWithEveryByteReadBackExactly) {
  const char* p = base_.c_str();
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  ASSERT_NE(objfile_open_update(p), 0);
  ASSERT_NE(objfile_write_text(p, all.c_str(), all.c_str(), all.c_str()), 0);
  std::string no_lf = all;
  no_lf.erase(no_lf.find('\n'), 1);
  ASSERT_NE(objfile_write_text(p, "LENGTH", no_lf.c_str(), no_lf.c_str()), 0);
  ASSERT_NE(objfile_close(p), 0);

  ASSERT_NE(objfile_open_read(p), 0);
  std::vector<char> value(1024);
  char type[8];
  double number;
  ASSERT_NE(objfile_read_typed(p, all.c_str(), all.c_str(), value.data(), value.size(), type,
                               sizeof type, &number, ""),
            0);
  EXPECT_EQ(std::string(value.data()), all);
  EXPECT_STREQ(type, "x");
  ASSERT_NE(objfile_read_typed(p, "LENGTH", no_lf.c_str(), value.data(), value.size(), type,
                               sizeof type, &number, ""),
            0);
  EXPECT_EQ(std::string(value.data()), no_lf);
  EXPECT_STREQ(type, "c");
  ASSERT_NE(objfile_close(p), 0);
}

TEST_F(ObjectFileEntries, NumbersAreWrittenInTheShortestRoundTripForm) {
  const char* p = base_.c_str();
  const double values[] = {0.1, 1.0 / 3.0, 1e300, -2.5e-308, 5e-324, 8823.0, -0.0,
                           HUGE_VAL, -HUGE_VAL, std::nan("")};
  ASSERT_NE(objfile_open_update(p), 0);
  auto name = [](std::size_t i) {
    std::string n = "v";
    n += std::to_string(i);
    return n;
  };
  for (std::size_t i = 0; i < std::size(values); ++i)
    ASSERT_NE(objfile_write_number(p, "Numbers", name(i).c_str(), values[i]), 0);
  ASSERT_NE(objfile_close(p), 0);
  std::string content = ReadFile(file_);
  EXPECT_NE(content.find("v0 = 0.1\n"), std::string::npos) << content;
  EXPECT_NE(content.find("v5 = 8823\n"), std::string::npos) << content;
  ASSERT_NE(objfile_open_read(p), 0);
  for (std::size_t i = 0; i < std::size(values); ++i) {
    double number = 0;
    ASSERT_NE(objfile_read_number(p, "Numbers", name(i).c_str(), &number, ""), 0);
    if (std::isnan(values[i])) {
      EXPECT_TRUE(std::isnan(number));
    } else {
      EXPECT_EQ(number, values[i]);
      EXPECT_EQ(std::signbit(number), std::signbit(values[i]));
    }
  }
  ASSERT_NE(objfile_close(p), 0);
}

}  // namespace
}  // namespace mensura
