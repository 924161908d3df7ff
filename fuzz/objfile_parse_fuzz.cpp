// Object-file parser: any bytes either parse or fail with
// "file:line:column: reason"; what parses, written back canonically and
// parsed again, gives the same objects, attributes, types and texts. Small
// files also go through a commit of three writes, which must change only
// what was written.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/objfile.h"
#include "platform/objfile_io.h"
#include "platform/objfile_text.h"
#include "platform/slottree.h"

using mensura::ObjAttribute;
using mensura::ObjDocument;
using mensura::ObjObject;

namespace {

constexpr std::string_view kFile = "fuzz.rvx";

// "fuzz.rvx:LINE:COLUMN: reason" with LINE and COLUMN from 1, LINE at most
// one past the text's last line.
void CheckError(std::string_view text, const std::string& error) {
  FUZZ_CHECK(error.compare(0, kFile.size() + 1, std::string(kFile) + ":") == 0);
  const char* p = error.c_str() + kFile.size() + 1;
  char* end = nullptr;
  long line = std::strtol(p, &end, 10);
  FUZZ_CHECK(end != p && *end == ':');
  p = end + 1;
  long column = std::strtol(p, &end, 10);
  FUZZ_CHECK(end != p && end[0] == ':' && end[1] == ' ' && end[2] != '\0');
  long lines = 1;
  for (char c : text) lines += (c == '\n');
  FUZZ_CHECK(line >= 1 && line <= lines);
  FUZZ_CHECK(column >= 1);
}

bool SameNumber(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

void CheckSame(const ObjDocument& a, const ObjDocument& b) {
  FUZZ_CHECK(a.size() == b.size());
  for (std::size_t o = 0; o < a.size(); ++o) {
    const ObjObject& x = a.object(o);
    const ObjObject& y = b.object(o);
    FUZZ_CHECK(x.name == y.name);
    FUZZ_CHECK(x.attributes.size() == y.attributes.size());
    for (std::size_t i = 0; i < x.attributes.size(); ++i) {
      const ObjAttribute& p = x.attributes[i];
      const ObjAttribute& q = y.attributes[i];
      FUZZ_CHECK(p.name == q.name);
      FUZZ_CHECK(p.type == q.type);
      FUZZ_CHECK(p.text == q.text);
      FUZZ_CHECK(SameNumber(p.number(), q.number()));
    }
  }
}

// Names are unique ignoring case, and the keyed lookups find each one.
void CheckIndex(const ObjDocument& doc) {
  for (std::size_t o = 0; o < doc.size(); ++o) {
    const ObjObject& obj = doc.object(o);
    FUZZ_CHECK(doc.FindObject(obj.name) == o);
    FUZZ_CHECK(obj.line >= 1);
    FUZZ_CHECK(obj.places.size() == obj.attributes.size());
    for (std::size_t i = 0; i < obj.attributes.size(); ++i) {
      const ObjAttribute& attr = obj.attributes[i];
      const mensura::ObjPlace& place = obj.places[i];
      FUZZ_CHECK(doc.FindAttribute(o, attr.name) == i);
      FUZZ_CHECK(attr.type == 'r' || attr.type == 'c' || attr.type == 'x');
      FUZZ_CHECK(attr.line >= obj.line);
      FUZZ_CHECK(place.line_begin <= place.key_begin && place.key_begin < place.value_begin &&
                 place.value_begin < place.value_end && place.value_end <= place.line_end);
    }
  }
}

std::string g_dir;

int NoSync(int) { return 0; }

// Sets up a scratch folder; syncs are skipped, since the fuzzer commits
// thousands of files a second and durability is not what it checks.
void Setup() {
  if (!g_dir.empty()) return;
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mensura-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  mensura::objfile_io().fsync = &NoSync;
  std::atexit([] {
    std::string file = g_dir + "/f.rvx";
    ::unlink(file.c_str());
    ::rmdir(g_dir.c_str());
  });
}

std::string FlipCase(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return s;
}

bool Untouched(const mensura::fuzz::GuardedBuffer& b, char fill) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b.data()[i] != fill) return false;
  }
  return true;
}

// The entries read what the parser read: the whole text into a buffer that
// holds it, nothing at all into one a byte too small, and every attribute
// in order as a slot tree.
void CheckReads(const char* path, const ObjDocument& doc) {
  using mensura::fuzz::GuardedBuffer;
  int checked = 0;
  for (std::size_t o = 0; o < doc.size() && checked < 16; ++o) {
    const ObjObject& obj = doc.object(o);
    if (obj.name.empty()) continue;
    mensura::CBSTree* tree = mensura::lo_tree_load(path, obj.name.c_str());
    FUZZ_CHECK(tree != nullptr);
    FUZZ_CHECK(tree->Count() == obj.attributes.size());
    for (std::size_t i = 0; i < obj.attributes.size(); ++i) {
      FUZZ_CHECK(tree->At(i).Info() == obj.attributes[i].name);
      FUZZ_CHECK(tree->At(i).Value() == obj.attributes[i].text);
    }
    mensura::slottree_delete(tree);
    for (const ObjAttribute& a : obj.attributes) {
      if (a.name.empty() || ++checked > 16) continue;
      GuardedBuffer value(a.text.size() + 1, 'Z'), type(8, 'Z');
      double number = -7;
      FUZZ_CHECK(mensura::objfile_read_typed(path, obj.name.c_str(), a.name.c_str(), value.data(),
                                             value.size(), type.data(), type.size(), &number,
                                             "inherit"));
      FUZZ_CHECK(value.Intact() && type.Intact());
      FUZZ_CHECK(value.Text() == a.text);
      FUZZ_CHECK(type.Text() == std::string(1, a.type));
      FUZZ_CHECK(SameNumber(number, a.number()));
      GuardedBuffer small(a.text.size(), 'Z');
      double unchanged = -7;
      FUZZ_CHECK(mensura::objfile_read_text(path, obj.name.c_str(), a.name.c_str(), small.data(),
                                            small.size(), "") == 0);
      FUZZ_CHECK(small.Intact() && Untouched(small, 'Z'));
      // A number, or the number a text starts with; a text with none is no read.
      int rc = mensura::objfile_read_number(path, obj.name.c_str(), a.name.c_str(), &unchanged, "");
      FUZZ_CHECK(rc != 0 || a.type != 'r');
      FUZZ_CHECK(SameNumber(unchanged, rc != 0 ? a.number() : -7.0));
    }
  }
}

// Commits three writes into a file holding TEXT: a new text for an existing
// attribute, a new attribute of an existing object, and a new object. The
// file then holds exactly the old document with those changes, and every
// byte before the rewritten value is unchanged.
void CheckCommit(std::string_view text, const ObjDocument& doc) {
  Setup();
  std::string file = g_dir + "/f.rvx";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good());
  }
  const char* path = file.c_str();
  FUZZ_CHECK(mensura::objfile_open_update(path) != 0);

  CheckReads(path, doc);

  // The expected document, built independently of the commit.
  ObjDocument want = doc;
  // Empty names parse in the quoted form but cannot be addressed by the
  // entries: write into the first object and attribute that have a name.
  std::size_t o0 = 0;
  while (o0 < doc.size() && doc.object(o0).name.empty()) ++o0;
  if (o0 == doc.size()) {
    FUZZ_CHECK(mensura::objfile_close(path) != 0);
    return;
  }
  const ObjObject& first = doc.object(o0);
  std::size_t prefix = first.header_end;  // a first attribute goes right after the header
  std::string rewritten = "rewritten \"value\"\twith\\escapes\x01\xff";
  for (std::size_t i = first.attributes.size(); i-- > 0;) {
    const ObjAttribute& a = first.attributes[i];
    if (a.name.empty()) continue;
    // Names match ignoring case: the write goes to the file's own attribute.
    FUZZ_CHECK(mensura::objfile_write_text(path, FlipCase(first.name.str()).c_str(),
                                           FlipCase(a.name.str()).c_str(), rewritten.c_str()));
    ObjAttribute& m = want.MutableAttribute(o0, i);
    m.type = 'c';
    m.text = rewritten;
    prefix = first.places[i].value_begin;
    break;
  }
  std::string added = "fuzz added attribute";
  bool add_attr = want.FindAttribute(o0, added) == ObjDocument::kNone;
  if (add_attr) {
    FUZZ_CHECK(mensura::objfile_write_text(path, first.name.c_str(), added.c_str(), "one\ntwo\n"));
    ObjAttribute n;
    n.name = added;
    n.type = 'x';
    n.text = "one\ntwo\n";
    want.AddAttribute(o0, n);
  }
  std::string created = "fuzz created object";
  bool add_obj = want.FindObject(created) == ObjDocument::kNone;
  if (add_obj) {
    FUZZ_CHECK(mensura::objfile_write_number(path, created.c_str(), "N", -0.0));
    ObjObject obj;
    obj.name = created;
    ObjAttribute n;
    n.name = "N";
    n.type = 'r';
    obj.attributes.push_back(n);
    want.AddObject(obj);
  }
  FUZZ_CHECK(mensura::objfile_close(path) != 0);

  std::string after;
  {
    std::ifstream in(file, std::ios::binary);
    after.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ObjDocument got;
  std::string error;
  bool parsed = mensura::ParseObjectText(after, kFile, &got, &error);
  if (!parsed) std::fprintf(stderr, "%s\n", error.c_str());
  FUZZ_CHECK(parsed);
  FUZZ_CHECK(after.compare(0, prefix, text.substr(0, prefix)) == 0);
  FUZZ_CHECK(got.size() == want.size());
  for (std::size_t o = 0; o < want.size(); ++o) {
    const ObjObject& x = want.object(o);
    const ObjObject& y = got.object(o);
    FUZZ_CHECK(x.name == y.name && x.attributes.size() == y.attributes.size());
    for (std::size_t i = 0; i < x.attributes.size(); ++i) {
      const ObjAttribute& p = x.attributes[i];
      const ObjAttribute& q = y.attributes[i];
      FUZZ_CHECK(p.name == q.name && p.type == q.type);
      if (p.type != 'r' || !(add_obj && o + 1 == want.size())) FUZZ_CHECK(p.text == q.text);
    }
  }
  if (add_obj) {
    const ObjAttribute& n = got.object(got.size() - 1).attributes[0];
    FUZZ_CHECK(n.number() == 0.0 && std::signbit(n.number()));  // -0 keeps its sign
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ObjDocument doc;
  std::string error;
  // A parse that makes its objects when read fails as one that makes them
  // at once, with the same error, and reads as the same document.
  ObjDocument later;
  std::string later_error;
  const bool later_parsed = mensura::ParseObjectText(text, kFile, &later, &later_error, false,
                                                     mensura::ObjMaking::kWhenRead);
  if (!mensura::ParseObjectText(text, kFile, &doc, &error)) {
    CheckError(text, error);
    FUZZ_CHECK(!later_parsed && later_error == error);
    return 0;
  }
  FUZZ_CHECK(later_parsed);
  CheckSame(doc, later);
  for (std::size_t o = 0; o < doc.size(); ++o) {
    FUZZ_CHECK(later.FindObject(doc.object(o).name) == o);
    for (std::size_t i = 0; i < doc.object(o).attributes.size(); ++i) {
      const ObjAttribute& a = later.object(o).attributes[i];
      FUZZ_CHECK(a.line == doc.object(o).attributes[i].line);
      FUZZ_CHECK(later.FindAttribute(o, a.name) == i);
    }
  }
  CheckIndex(doc);
  std::string canonical = mensura::WriteObjectText(doc);
  ObjDocument again;
  std::string error2;
  bool reparsed = mensura::ParseObjectText(canonical, kFile, &again, &error2);
  if (!reparsed) std::fprintf(stderr, "canonical text does not parse: %s\n", error2.c_str());
  FUZZ_CHECK(reparsed);
  CheckSame(doc, again);
  FUZZ_CHECK(mensura::WriteObjectText(again) == canonical);  // the canonical form is a fixed point
  if (doc.size() > 0 && size <= 4096) CheckCommit(text, doc);
  return 0;
}
