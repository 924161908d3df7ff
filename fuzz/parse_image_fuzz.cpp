// Parse images: any bytes behind a header that names this build and the
// text (so that the fuzzer reaches the records, not only the header check)
// are refused, or give a document that stays inside the text and the image:
// every object's header within the text, every name found again by the index, and
// a canonical text written from it without reaching outside it.
//
// The input is the image less its header: its counts (objects as 4 bytes,
// attributes, string bytes and index slots as 8 each), then the records,
// the slots and the strings, as parse_image.cpp lays them out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/hash.h"
#include "platform/objfile_text.h"
#include "platform/parse_image.h"

using mensura::ImageTextKey;
using mensura::ObjDocument;

namespace {

// The text the images claim to be of: every kind of value.
const std::string kText =
    "[LENGTH]\nFT = 3.2808398950131235\nM = 1\nNOTE = \"a \\\"quoted\\\" text\"\n"
    "[\"Wire AWG to MM2\"]\nAWG = [\"4/0\", \"3/0\"]\nMM2 = [107.2, 85.0]\n[Empty]\n";
const ImageTextKey kKey{kText.size(), 1, 2};
constexpr std::size_t kCounts = 28;  // the input's leading counts
constexpr std::size_t kCountsAt = 68;  // where they sit in the header

// The name hash's key of every run, taken before any name is hashed, so
// that the corpus's images (made with it by a run of this target) have
// indexes that a run can take.
constexpr std::uint64_t kNameKeyWords[2] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull};

// The header of a true image of kText: the fuzzer's counts go in its place.
const std::string& Header() {
  static const std::string header = [] {
    // Nothing has hashed a name yet: the key offered is the process's.
    FUZZ_CHECK(mensura::name_hash::OfferKey(mensura::name_hash::KeyOfWords(kNameKeyWords)));
    ObjDocument doc;
    std::string error;
    FUZZ_CHECK(mensura::ParseObjectText(kText, "fuzz.rvx", &doc, &error));
    const std::string bytes = mensura::parse_image_bytes(kKey, doc);
    ObjDocument again;
    FUZZ_CHECK(mensura::parse_image_read(bytes, kKey, &again));
    return bytes.substr(0, 128);
  }();
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string image = Header();
  if (size >= kCounts) {
    std::memcpy(image.data() + kCountsAt, data, kCounts);
    image.append(reinterpret_cast<const char*>(data) + kCounts, size - kCounts);
  }
  ObjDocument doc;
  if (!mensura::parse_image_read(image, kKey, &doc)) {
    FUZZ_CHECK(doc.size() == 0);
    return 0;
  }
  for (std::size_t o = 0; o < doc.size(); ++o) {
    const mensura::ObjObject& object = doc.object(o);
    FUZZ_CHECK(!object.name.empty() && object.line > 0 && object.header_end <= kText.size());
    FUZZ_CHECK(doc.FindObject(object.name.view()) == o);
    FUZZ_CHECK(object.places.empty());
    for (std::size_t i = 0; i < object.attributes.size(); ++i) {
      const mensura::ObjAttribute& a = object.attributes[i];
      FUZZ_CHECK(!a.name.empty() && a.line > 0);
      FUZZ_CHECK(a.type == 'r' || a.type == 'c' || a.type == 'x');
      FUZZ_CHECK(doc.FindAttribute(o, a.name.view()) == i);
    }
  }
  (void)mensura::WriteObjectText(doc);
  return 0;
}
