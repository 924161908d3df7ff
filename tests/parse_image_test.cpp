// Parse images: a checked image gives back the very document its text
// parses to; any image that is not exactly one this build made for these
// bytes (stale, foreign, truncated, hostile) is refused, and the file is
// parsed as without one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "object_file_support.h"
#include "platform/objfile.h"
#include "platform/objfile_io.h"
#include "platform/objfile_text.h"
#include "platform/parse_image.h"

namespace mensura {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kUnits = std::string(MENSURA_SOURCE_DIR) + "/data/units.rvx";

// A text of every kind of value: numbers, texts with escapes, lists, a
// quoted object name and a comment.
const std::string kMixed =
    "# comment\n[LENGTH]\nFT = 3.2808398950131235\nM = 1\nNOTE = \"a \\\"quoted\\\" text\"\n"
    "[\"Wire AWG to MM2\"]\nAWG = [\"4/0\", \"3/0\"]\nMM2 = [107.2, 85.0]\n[Empty]\n";

ObjDocument Parsed(const std::string& text) {
  ObjDocument doc;
  std::string error;
  EXPECT_TRUE(ParseObjectText(text, "t.rvx", &doc, &error)) << error;
  return doc;
}

// Sets (or with null unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

ImageTextKey KeyOf(const std::string& text) { return ImageTextKey{text.size(), 0x1234, 0x5678}; }

// Equal in everything a read needs: objects, lines, types, texts and
// numbers (bit for bit), and every name found through the index. The image
// leaves out where each attribute sits in the text, which only a commit
// reads: its document has no places, so that a commit parses afresh.
void ExpectSameDocument(const ObjDocument& a, const ObjDocument& b) {
  ASSERT_EQ(a.size(), b.size());
  bool any_attribute = false;
  for (std::size_t o = 0; o < a.size(); ++o) {
    const ObjObject& x = a.object(o);
    const ObjObject& y = b.object(o);
    SCOPED_TRACE(x.name.str());
    EXPECT_EQ(x.name.view(), y.name.view());
    EXPECT_EQ(x.line, y.line);
    EXPECT_EQ(x.header_end, y.header_end);
    EXPECT_EQ(b.FindObject(x.name.view()), o);
    ASSERT_EQ(x.attributes.size(), y.attributes.size());
    EXPECT_TRUE(y.places.empty());
    any_attribute = any_attribute || !x.attributes.empty();
    for (std::size_t i = 0; i < x.attributes.size(); ++i) {
      const ObjAttribute& p = x.attributes[i];
      const ObjAttribute& q = y.attributes[i];
      EXPECT_EQ(p.name.view(), q.name.view());
      EXPECT_EQ(p.type, q.type);
      EXPECT_EQ(p.text.view(), q.text.view());
      const double pn = p.number(), qn = q.number();
      EXPECT_EQ(std::memcmp(&pn, &qn, sizeof pn), 0) << p.name.str();
      EXPECT_EQ(p.line, q.line);
      EXPECT_EQ(b.FindAttribute(o, p.name.view()), i);
    }
  }
  EXPECT_TRUE(a.HasPlaces());
  EXPECT_EQ(b.HasPlaces(), !any_attribute);
}

TEST(ParseImage, GivesBackTheParsedDocument) {
  for (const std::string& text : {kMixed, ReadFile(kUnits)}) {
    const ObjDocument parsed = Parsed(text);
    const std::string bytes = parse_image_bytes(KeyOf(text), parsed);
    ObjDocument loaded;
    ASSERT_TRUE(parse_image_read(bytes, KeyOf(text), &loaded));
    ExpectSameDocument(parsed, loaded);
  }
}

// Where the fields of the image's header and records lie (the layout of
// parse_image.cpp): the tests below break one field at a time.
constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kObjectRecord = 24;
constexpr std::size_t kAttributeRecord = 24;
constexpr std::size_t kBuildIdAt = 32;
constexpr std::size_t kObjectsAt = 68;
constexpr std::size_t kAttributesAt = 72;
constexpr std::size_t kStringsAt = 80;
constexpr std::size_t kSlotsAt = 88;
constexpr std::size_t kTextSizeAt = 96;

template <typename T>
void Put(std::string* bytes, std::size_t at, T value) {
  std::memcpy(bytes->data() + at, &value, sizeof value);
}

template <typename T>
T Get(const std::string& bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

TEST(ParseImage, RefusesEveryImageThatIsNotThisTextsFromThisBuild) {
  const std::string text = kMixed;
  const ObjDocument parsed = Parsed(text);
  const std::string good = parse_image_bytes(KeyOf(text), parsed);
  ASSERT_EQ(Get<std::uint32_t>(good, 8), 4u);  // the version the offsets below are for
  const std::uint32_t objects = Get<std::uint32_t>(good, kObjectsAt);
  const std::size_t first_attribute = kHeaderSize + objects * kObjectRecord;
  const std::size_t first_slot =
      first_attribute + Get<std::uint64_t>(good, kAttributesAt) * kAttributeRecord;
  const std::size_t strings_at = first_slot + Get<std::uint64_t>(good, kSlotsAt) * 4;
  ASSERT_EQ(strings_at + Get<std::uint64_t>(good, kStringsAt), good.size());
  // The first object's index, [LENGTH] of three attributes: its first slot
  // in use, and one that is empty.
  ASSERT_EQ(Get<std::uint64_t>(good, kHeaderSize + 16), 3u);
  std::size_t used_slot = 0, empty_slot = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint32_t s = Get<std::uint32_t>(good, first_slot + 4 * i);
    (s == 0xFFFFFFFFu ? empty_slot : used_slot) = first_slot + 4 * i;
  }
  ASSERT_NE(used_slot, 0u);
  ASSERT_NE(empty_slot, 0u);

  struct Case {
    const char* what;
    std::string bytes;
    ImageTextKey key;
  };
  auto changed = [&](auto edit) {
    std::string b = good;
    edit(&b);
    return b;
  };
  const ImageTextKey key = KeyOf(text);
  std::vector<Case> cases = {
      {"another text of the same size", good, ImageTextKey{text.size(), 0x1234, 0x5679}},
      {"a text of another size", good, ImageTextKey{text.size() + 1, 0x1234, 0x5678}},
      {"no magic", changed([](std::string* b) { (*b)[0] = 'X'; }), key},
      {"another version", changed([](std::string* b) { Put<std::uint32_t>(b, 8, 1); }), key},
      {"another record layout",
       changed([](std::string* b) { Put<std::uint32_t>(b, 24, Get<std::uint32_t>(*b, 24) + 8); }),
       key},
      {"another build", changed([](std::string* b) { (*b)[kBuildIdAt] ^= 1; }), key},
      {"no build id", changed([](std::string* b) { Put<std::uint32_t>(b, kBuildIdAt + 32, 0); }),
       key},
      {"the text size in the header changed",
       changed([&](std::string* b) { Put<std::uint64_t>(b, kTextSizeAt, text.size() - 1); }),
       key},
      {"more objects than the records hold",
       changed([&](std::string* b) { Put<std::uint32_t>(b, kObjectsAt, objects + 1); }), key},
      {"more attributes than a text of this size can hold",
       changed([&](std::string* b) { Put<std::uint64_t>(b, kAttributesAt, text.size() + 2); }),
       key},
      {"strings longer than the file",
       changed([&](std::string* b) {
         Put<std::uint64_t>(b, kStringsAt, Get<std::uint64_t>(*b, kStringsAt) + 1);
       }),
       key},
      {"an object claiming every attribute and one more",
       changed([&](std::string* b) {
         Put<std::uint64_t>(b, kHeaderSize + 16, Get<std::uint64_t>(*b, kAttributesAt) + 1);
       }),
       key},
      {"an object name beyond the strings",
       changed([&](std::string* b) { Put<std::uint32_t>(b, kHeaderSize, 0xFFFFFFF0u); }), key},
      {"an object name without its NUL",
       changed([&](std::string* b) {
         Put<std::uint32_t>(b, kHeaderSize + 4, Get<std::uint32_t>(*b, kHeaderSize + 4) + 1);
       }),
       key},
      {"an empty object name",
       changed([&](std::string* b) {
         const std::uint32_t name = Get<std::uint32_t>(*b, kHeaderSize);
         (*b)[strings_at + name] = '\0';
         Put<std::uint32_t>(b, kHeaderSize + 4, 0);
       }),
       key},
      {"an object line of 0", changed([&](std::string* b) { Put<std::int32_t>(b, kHeaderSize + 8, 0); }),
       key},
      {"an object header past the text",
       changed([&](std::string* b) {
         Put<std::uint32_t>(b, kHeaderSize + 12, static_cast<std::uint32_t>(text.size() + 1));
       }),
       key},
      {"two objects of one name",
       changed([&](std::string* b) {
         Put<std::uint64_t>(b, kHeaderSize + kObjectRecord, Get<std::uint64_t>(*b, kHeaderSize));
       }),
       key},
      {"an attribute text beyond the strings",
       changed([&](std::string* b) { Put<std::uint32_t>(b, first_attribute + 8, 0x7FFFFFFFu); }),
       key},
      {"an attribute text running past its NUL",
       changed([&](std::string* b) {
         Put<std::uint32_t>(b, first_attribute + 12, Get<std::uint32_t>(*b, first_attribute + 12) + 1);
       }),
       key},
      {"an attribute of no type",
       changed([&](std::string* b) { (*b)[first_attribute + 20] = 'q'; }), key},
      {"an attribute line of 0",
       changed([&](std::string* b) { Put<std::int32_t>(b, first_attribute + 16, 0); }), key},
      {"an empty attribute name",
       changed([&](std::string* b) {
         const std::uint32_t name = Get<std::uint32_t>(*b, first_attribute);
         (*b)[strings_at + name] = '\0';
         Put<std::uint32_t>(b, first_attribute + 4, 0);
       }),
       key},
      {"an index slot naming no attribute of its object",
       changed([&](std::string* b) {
         Put<std::uint32_t>(b, used_slot, (Get<std::uint32_t>(*b, used_slot) & ~3u) | 3u);
       }),
       key},
      {"an attribute in two slots of the index",
       changed([&](std::string* b) { Put<std::uint32_t>(b, empty_slot, Get<std::uint32_t>(*b, used_slot)); }),
       key},
      {"an attribute missing from the index",
       changed([&](std::string* b) { Put<std::uint32_t>(b, used_slot, 0xFFFFFFFFu); }), key},
      {"an index slot of another name's hash",
       changed([&](std::string* b) { Put<std::uint32_t>(b, used_slot, Get<std::uint32_t>(*b, used_slot) ^ 0x80000000u); }),
       key},
      {"more slots than the objects' indexes have",
       changed([&](std::string* b) {
         Put<std::uint64_t>(b, kSlotsAt, Get<std::uint64_t>(*b, kSlotsAt) + 1);
         Put<std::uint64_t>(b, kStringsAt, Get<std::uint64_t>(*b, kStringsAt) - 4);
       }),
       key},
      {"two attributes of one name",
       changed([&](std::string* b) {
         Put<std::uint64_t>(b, first_attribute + kAttributeRecord, Get<std::uint64_t>(*b, first_attribute));
       }),
       key},
  };
  // Cut anywhere: in the header, between records, inside the strings.
  for (std::size_t size : {std::size_t{0}, std::size_t{7}, kHeaderSize - 1, kHeaderSize,
                           first_attribute, first_slot, strings_at, good.size() - 1})
    cases.push_back({"cut short", good.substr(0, size), key});
  cases.push_back({"a byte too many", good + "x", key});

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + std::to_string(c.bytes.size()) + " bytes)");
    ObjDocument doc;
    EXPECT_FALSE(parse_image_read(c.bytes, c.key, &doc));
    EXPECT_EQ(doc.size(), 0u);
  }
  // The unbroken image, for contrast.
  ObjDocument doc;
  EXPECT_TRUE(parse_image_read(good, key, &doc));
}

// Random damage anywhere in an image is refused or, where it only changes
// what a field holds, still gives a document whose every position lies in
// the text (the sanitizer builds and valgrind check every read).
TEST(ParseImage, DamagedImagesNeverReachOutsideTheirBytes) {
  const std::string text = kMixed;
  const std::string good = parse_image_bytes(KeyOf(text), Parsed(text));
  std::mt19937 random(20261222);
  std::uniform_int_distribution<std::size_t> at(0, good.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    for (int n = 1 + round % 4; n > 0; --n) bytes[at(random)] = static_cast<char>(byte(random));
    ObjDocument doc;
    if (!parse_image_read(bytes, KeyOf(text), &doc)) {
      EXPECT_EQ(doc.size(), 0u);
      continue;
    }
    for (std::size_t i = 0; i < doc.size(); ++i) {
      const ObjObject& o = doc.object(i);
      EXPECT_LE(o.header_end, text.size());
      EXPECT_GT(o.line, 0);
      EXPECT_EQ(doc.FindObject(o.name.view()), i);
      for (std::size_t a = 0; a < o.attributes.size(); ++a) {
        EXPECT_FALSE(o.attributes[a].name.empty());
        EXPECT_GT(o.attributes[a].line, 0);
        EXPECT_EQ(doc.FindAttribute(i, o.attributes[a].name.view()), a);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Images as files: made at the first read, taken at the next, never for
// other bytes, and never from a place anyone else could have written.

class ParseImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tmp_ / "cache";
    file_ = tmp_ / "units.rvx";
    text_ = ReadFile(kUnits);
    ASSERT_GE(text_.size(), kImageMinText);
    WriteFile(file_, text_);
    ASSERT_TRUE(parse_image_enable(folder_));
  }
  void TearDown() override {
    parse_image_disable();
    objfile_release_cache();
  }

  // Reads the file afresh (nothing kept from an earlier read): true when it
  // took an image rather than parsing; *X is FT's factor as read.
  bool ReadFresh(double* x = nullptr) {
    objfile_release_cache();
    return ReadKept(x);
  }
  // The same with what was kept from earlier reads.
  bool ReadKept(double* x = nullptr) {
    const unsigned long parsed = objfile_parse_count();
    EXPECT_NE(objfile_open_read(file_.c_str()), 0);
    double value = 0;
    EXPECT_NE(objfile_read_number(file_.c_str(), "LENGTH", "FT", &value, ""), 0);
    EXPECT_NE(objfile_close(file_.c_str()), 0);
    if (x) *x = value;
    return objfile_parse_count() == parsed;
  }

  std::vector<std::string> Images() {
    std::vector<std::string> out;
    for (const std::string& name : test::ListDir(folder_))
      if (name.size() > 4 && name.substr(name.size() - 4) == ".img") out.push_back(name);
    return out;
  }

  TempDir tmp_;
  std::string folder_, file_, text_;
};

TEST_F(ParseImageFiles, MadeOnceThenTakenAndPrivate) {
  double parsed_ft = 0, imaged_ft = 0;
  EXPECT_FALSE(ReadFresh(&parsed_ft));
  ASSERT_EQ(Images().size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder_ + "/" + Images()[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The digest key the image is named by, private as the image.
  ASSERT_EQ(::stat((folder_ + "/key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 16);
  EXPECT_TRUE(ReadFresh(&imaged_ft));
  EXPECT_EQ(imaged_ft, parsed_ft);
  EXPECT_EQ(test::ListDir(folder_).size(), 2u);  // no temporary file left
}

// Images are named and checked by digests under the folder's key: a
// process that starts with another key (a folder whose key was replaced)
// takes none of them, and one whose key cannot be trusted stores none.
TEST_F(ParseImageFiles, TakenOnlyUnderTheFoldersOwnKey) {
  EXPECT_FALSE(ReadFresh());
  EXPECT_TRUE(ReadFresh());
  const std::string key_file = folder_ + "/key";
  const std::string key = ReadFile(key_file);
  ASSERT_EQ(key.size(), 16u);
  std::string other = key;
  other[3] ^= 0x40;
  ASSERT_EQ(::unlink(key_file.c_str()), 0);
  WriteFile(key_file, other);
  ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
  ASSERT_TRUE(parse_image_enable(folder_));
  EXPECT_FALSE(ReadFresh());  // the old image's name is another digest's
  EXPECT_EQ(Images().size(), 2u);
  EXPECT_TRUE(ReadFresh());
  EXPECT_EQ(ReadFile(key_file), other);

  struct Case {
    const char* what;
    std::string bytes;
    mode_t mode;
  };
  for (const Case& c : {Case{"open to others", other, 0644}, Case{"short", other.substr(0, 15), 0600},
                        Case{"long", other + "x", 0600}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::unlink(key_file.c_str()), 0);
    WriteFile(key_file, c.bytes);
    ASSERT_EQ(::chmod(key_file.c_str(), c.mode), 0);
    ASSERT_TRUE(parse_image_enable(folder_));
    EXPECT_FALSE(ReadFresh());
    EXPECT_FALSE(ReadFresh());
    EXPECT_EQ(Images().size(), 2u);
  }
  // A key put in place by a symbolic link is not read either.
  ASSERT_EQ(::unlink(key_file.c_str()), 0);
  const std::string elsewhere = tmp_ / "elsewhere";
  WriteFile(elsewhere, other);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), key_file.c_str()), 0);
  ASSERT_TRUE(parse_image_enable(folder_));
  EXPECT_FALSE(ReadFresh());
  EXPECT_FALSE(ReadFresh());
}

TEST_F(ParseImageFiles, ChangedTextIsParsedAndGetsItsOwnImage) {
  EXPECT_FALSE(ReadFresh());
  // FT's factor in LENGTH becomes 2: a text of another size and digest.
  const std::size_t ft = text_.find("\nFT ", text_.find("\n[LENGTH]\n"));
  ASSERT_NE(ft, std::string::npos);
  std::string changed = text_;
  changed.replace(ft, changed.find('\n', ft + 1) - ft, "\nFT = 2");
  WriteFile(file_, changed);
  double x = 0;
  EXPECT_FALSE(ReadFresh(&x));
  EXPECT_EQ(x, 2);
  EXPECT_TRUE(ReadFresh(&x));
  EXPECT_EQ(x, 2);
  EXPECT_EQ(Images().size(), 2u);
}

// A text of the same size as one with an image, other bytes anywhere
// (its first, middle or last piece as it is digested), is parsed, both
// afresh and where the parse taken from the image is kept; the same bytes
// with new times are taken as they were.
TEST_F(ParseImageFiles, SameSizeOtherBytesIsParsed) {
  EXPECT_FALSE(ReadFresh());
  ASSERT_EQ(Images().size(), 1u);
  const std::string first_image = Images()[0];
  const std::size_t ft = text_.find("\nFT        = 3.28", text_.find("\n[LENGTH]\n"));
  ASSERT_NE(ft, std::string::npos);
  const std::size_t last = text_.rfind("= 1.1");
  ASSERT_NE(last, std::string::npos);
  struct Case {
    std::size_t at;
    char was, now;
    double ft;
  };
  const std::vector<Case> cases = {
      {text_.find("Mensura"), 'M', 'm', 3.28},  // in a comment
      {ft + 13, '3', '4', 4.28},
      {last + 2, '1', '2', 3.28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("byte " + std::to_string(c.at) + " of " + std::to_string(text_.size()));
    ASSERT_LT(c.at, text_.size());
    ASSERT_EQ(text_[c.at], c.was);
    std::string changed = text_;
    changed[c.at] = c.now;
    for (bool kept : {true, false}) {
      SCOPED_TRACE(kept ? "kept" : "afresh");
      WriteFile(file_, text_);
      EXPECT_TRUE(ReadFresh());
      // Only the first text's image is there.
      for (const std::string& name : Images())
        if (name != first_image) ::unlink((folder_ + "/" + name).c_str());
      WriteFile(file_, changed);
      double x = 0;
      EXPECT_FALSE(kept ? ReadKept(&x) : ReadFresh(&x));
      EXPECT_NEAR(x, c.ft, 0.01);
      EXPECT_TRUE(ReadFresh(&x));
      EXPECT_NEAR(x, c.ft, 0.01);
    }
  }
  // A kept parse taken from the image stays when only the times change.
  WriteFile(file_, text_);
  EXPECT_TRUE(ReadFresh());
  struct timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  double x = 0;
  EXPECT_TRUE(ReadKept(&x));
  EXPECT_NEAR(x, 3.28, 0.01);
}

// A text larger than one read's buffer (128 kB) is digested in pieces: a
// change in its last piece is seen as well as one in its first.
TEST_F(ParseImageFiles, ALargeTextIsDigestedWhole) {
  std::string large = text_;
  while (large.size() < 160 * 1024) large += "# " + std::string(100, 'x') + "\n";
  ASSERT_LE(large.size(), kImageMaxText);
  WriteFile(file_, large);
  EXPECT_FALSE(ReadFresh());
  EXPECT_TRUE(ReadFresh());
  for (std::size_t at : {std::size_t{2}, large.size() - 10}) {
    SCOPED_TRACE(at);
    std::string changed = large;
    changed[at] = changed[at] == 'x' ? 'y' : 'm';
    WriteFile(file_, changed);
    EXPECT_FALSE(ReadFresh());
    EXPECT_TRUE(ReadFresh());
  }
}

// An image holds no places; a write to a file whose image was taken is
// spliced into the text by a fresh parse's positions: only FT's line
// changes.
TEST_F(ParseImageFiles, AWriteAfterAnImageIsSplicedByAFreshParse) {
  EXPECT_FALSE(ReadFresh());
  EXPECT_TRUE(ReadFresh());
  ASSERT_NE(objfile_open_read(file_.c_str()), 0);  // the image's parse, kept open
  ASSERT_NE(objfile_open_update(file_.c_str()), 0);
  ASSERT_NE(objfile_write_number(file_.c_str(), "LENGTH", "FT", 2), 0);
  EXPECT_NE(objfile_close(file_.c_str()), 0);
  EXPECT_NE(objfile_close(file_.c_str()), 0);
  const std::string written = ReadFile(file_);
  const std::size_t ft = text_.find("\nFT ", text_.find("\n[LENGTH]\n")) + 1;
  const std::size_t ft_end = text_.find('\n', ft);
  ASSERT_GT(written.size(), ft);
  const std::size_t tail = text_.size() - ft_end;
  EXPECT_EQ(written.substr(0, ft), text_.substr(0, ft));
  ASSERT_GE(written.size(), tail);
  EXPECT_EQ(written.substr(written.size() - tail), text_.substr(ft_end));
  const ObjDocument doc = Parsed(written);
  const ObjAttribute* x = doc.Find("LENGTH", "FT");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->number(), 2);
}

// Below the lower bound a parse is quicker than opening an image; beyond the
// upper one reading the image costs more than the parse saves.
TEST_F(ParseImageFiles, SmallAndLargeFilesAreParsedWithoutImages) {
  std::string large = text_;
  while (large.size() <= kImageMaxText) large += "# " + std::string(200, 'x') + "\n";
  for (const std::string& text : {std::string("[LENGTH]\nFT = 3\n"), large}) {
    SCOPED_TRACE(text.size());
    WriteFile(file_, text);
    EXPECT_FALSE(ReadFresh());
    EXPECT_FALSE(ReadFresh());
    EXPECT_TRUE(Images().empty());
  }
}

// An image put in place by a symbolic link, one that others may write, and
// a folder open to others are never read; the link's target is never
// written through.
TEST_F(ParseImageFiles, NeverTakenFromWhereOthersCouldWrite) {
  EXPECT_FALSE(ReadFresh());
  ASSERT_EQ(Images().size(), 1u);
  const std::string image = folder_ + "/" + Images()[0];
  const std::string kept = tmp_ / "kept.img";
  ASSERT_EQ(::rename(image.c_str(), kept.c_str()), 0);
  ASSERT_EQ(::symlink(kept.c_str(), image.c_str()), 0);
  const std::string kept_bytes = ReadFile(kept);
  EXPECT_FALSE(ReadFresh());
  EXPECT_EQ(ReadFile(kept), kept_bytes);
  struct stat st;
  ASSERT_EQ(::lstat(image.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));  // replaced by an image of its own
  EXPECT_TRUE(ReadFresh());

  ASSERT_EQ(::chmod(image.c_str(), 0620), 0);
  EXPECT_FALSE(ReadFresh());
  ASSERT_EQ(::chmod(image.c_str(), 0600), 0);
  EXPECT_TRUE(ReadFresh());

  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  EXPECT_FALSE(ReadFresh());
  EXPECT_FALSE(ReadFresh());  // nor written there
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);

  const std::string linked = tmp_ / "linked";
  ASSERT_EQ(::symlink(folder_.c_str(), linked.c_str()), 0);
  ASSERT_TRUE(parse_image_enable(linked));
  EXPECT_FALSE(ReadFresh());

  if (::geteuid() == 0) {  // only root can give a file away
    ASSERT_TRUE(parse_image_enable(folder_));
    EXPECT_TRUE(ReadFresh());
    ASSERT_EQ(::chown(image.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ReadFresh());
  }
}

TEST_F(ParseImageFiles, OffOrWithoutAFolderNothingIsWritten) {
  parse_image_disable();
  EXPECT_FALSE(ReadFresh());
  EXPECT_FALSE(ReadFresh());
  struct stat st;
  EXPECT_NE(::stat(folder_.c_str(), &st), 0);
  // The default folder needs an absolute $XDG_CACHE_HOME or $HOME.
  ScopedEnv xdg("XDG_CACHE_HOME", "relative");
  ScopedEnv home("HOME", nullptr);
  EXPECT_FALSE(parse_image_enable());
  EXPECT_FALSE(parse_image_enabled());
}

}  // namespace
}  // namespace mensura
