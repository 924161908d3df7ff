#include "platform/objfile_text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ostream>
#include <stdexcept>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "platform/limits.h"
#include "platform/slottree.h"
#include "platform/util.h"

namespace mensura {

// ---------------------------------------------------------------------------
// Document index

namespace {

inline std::uint32_t NameHash(std::string_view name) {
  return static_cast<std::uint32_t>(FoldedHash(name));
}

}  // namespace

template <typename NameOf>
__attribute__((always_inline)) inline std::size_t ObjDocument::Lookup(const Index& index, std::uint32_t hash, std::string_view name,
                                NameOf name_of, std::size_t* free) {
  if (index.slots.empty()) {
    if (free) *free = kNone;
    return kNone;
  }
  const std::uint32_t mask = static_cast<std::uint32_t>(index.slots.size() - 1);
  std::size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    const std::uint32_t s = index.slots[i];
    if (s == kEmpty) break;
    if (((s ^ hash) & ~mask) == 0 && EqualsIgnoreCase(name_of(s & mask), name)) return s & mask;
  }
  if (free) *free = i;
  return kNone;
}

void ObjDocument::Place(Index* index, std::uint32_t hash, std::size_t position) {
  const std::uint32_t mask = static_cast<std::uint32_t>(index->slots.size() - 1);
  std::size_t i = hash & mask;
  while (index->slots[i] != kEmpty) i = (i + 1) & mask;
  index->slots[i] = (hash & ~mask) | static_cast<std::uint32_t>(position);
  ++index->used;
}

template <typename NameOf>
void ObjDocument::Resize(Index* index, std::size_t count, NameOf name_of) {
  decltype(index->slots) old(count, kEmpty, index->slots.get_allocator());
  old.swap(index->slots);
  index->used = 0;
  const std::uint32_t old_mask = static_cast<std::uint32_t>(old.size() - 1);
  for (const std::uint32_t s : old) {
    if (s == kEmpty) continue;
    const std::size_t position = s & old_mask;
    Place(index, NameHash(name_of(position)), position);
  }
}

void ObjDocument::Presize(Index* index, std::size_t count) {
  const std::size_t want = AttributeSlotCount(count);
  if (want > index->slots.size()) index->slots.assign(want, kEmpty);
}

template <typename NameOf>
__attribute__((always_inline)) inline void ObjDocument::MakeRoom(Index* index, std::size_t position, NameOf name_of) {
  const std::size_t count = std::max(index->used, position) + 1;
  if (count * 4 <= index->slots.size() * 3) return;
  std::size_t want = index->slots.empty() ? 4 : index->slots.size() * 2;
  while (count * 4 > want * 3) want *= 2;
  Resize(index, want, name_of);
}

namespace {

// The names of an object list or of an object's attributes, by position.
struct ObjectNames {
  const std::vector<ObjObject>* objects;
  std::string_view operator()(std::size_t o) const { return (*objects)[o].name; }
};
struct AttributeNames {
  const ObjAttributes* attributes;
  std::string_view operator()(std::size_t a) const { return (*attributes)[a].name; }
};

}  // namespace

std::size_t ObjDocument::FindObject(std::string_view name) const {
  return Lookup(object_index_, NameHash(name), name, ObjectNames{&objects_}, nullptr);
}

std::size_t ObjDocument::FindAttribute(std::size_t object, std::string_view name) const {
  if (object >= objects_.size()) return kNone;
  Make(object);
  return Lookup(attribute_index_[object], NameHash(name), name,
                AttributeNames{&objects_[object].attributes}, nullptr);
}

const ObjAttribute* ObjDocument::Find(std::string_view object, std::string_view attribute) const {
  std::size_t o = FindObject(object);
  if (o == kNone) return nullptr;
  std::size_t a = FindAttribute(o, attribute);
  return a == kNone ? nullptr : &objects_[o].attributes[a];
}

void ObjDocument::IndexAttribute(std::size_t object, std::uint32_t hash) {
  const auto& attrs = objects_[object].attributes;
  Index& index = attribute_index_[object];
  MakeRoom(&index, attrs.size() - 1, AttributeNames{&attrs});
  Place(&index, hash, attrs.size() - 1);
}

std::size_t ObjDocument::AddObject(ObjObject object) {
  const std::uint32_t hash = NameHash(object.name);
  return AddObjectHashed(std::move(object), hash);
}

std::size_t ObjDocument::AddObjectUnique(ObjObject object) {
  const std::uint32_t hash = NameHash(object.name);
  if (Lookup(object_index_, hash, object.name, ObjectNames{&objects_}, nullptr) != kNone)
    return kNone;
  return AddObjectHashed(std::move(object), hash);
}

std::size_t ObjDocument::AddObjectHashed(ObjObject object, std::uint32_t hash) {
  serial_.Touch();
  const std::size_t pos = objects_.size();
  // Both indexes have their room before anything changes.
  MakeRoom(&object_index_, pos, ObjectNames{&objects_});
  Index attributes{decltype(Index::slots)(DocAllocator<std::uint32_t>(arena_.get())), 0};
  // A parser gives an object the room of the attributes it will hold (none
  // for one it leaves to be made: its index is sized then).
  if (const std::size_t room = std::max(object.attributes.size(), object.attributes.capacity()))
    Presize(&attributes, room);
  if (attribute_index_.size() == attribute_index_.capacity())
    attribute_index_.reserve(2 * attribute_index_.size() + 8);
  objects_.push_back(std::move(object));
  attribute_index_.push_back(std::move(attributes));
  Place(&object_index_, hash, pos);
  Index& index = attribute_index_[pos];
  const auto& attrs = objects_[pos].attributes;
  for (std::size_t a = 0; a < attrs.size(); ++a) Place(&index, NameHash(attrs[a].name), a);
  return pos;
}

std::size_t ObjDocument::AddAttribute(std::size_t object, ObjAttribute attribute,
                                      const ObjPlace* place) {
  Make(object);
  serial_.Touch();
  const std::uint32_t hash = NameHash(attribute.name);
  MakeRoom(&attribute_index_[object], objects_[object].attributes.size(),
           AttributeNames{&objects_[object].attributes});
  if (place) objects_[object].places.push_back(*place);
  objects_[object].attributes.push_back(std::move(attribute));
  IndexAttribute(object, hash);
  return objects_[object].attributes.size() - 1;
}

std::size_t ObjDocument::AddAttributeUnique(std::size_t object, ObjAttribute& attribute,
                                            bool* added) {
  Make(object);
  auto& attrs = objects_[object].attributes;
  const std::uint32_t hash = NameHash(attribute.name);
  const std::size_t first =
      Lookup(attribute_index_[object], hash, attribute.name, AttributeNames{&attrs}, nullptr);
  if (first != kNone) {
    *added = false;
    return first;
  }
  serial_.Touch();
  MakeRoom(&attribute_index_[object], attrs.size(), AttributeNames{&attrs});
  attrs.push_back(std::move(attribute));
  IndexAttribute(object, hash);
  *added = true;
  return attrs.size() - 1;
}

std::size_t ObjDocument::IndexLastAttribute(std::size_t object) {
  Make(object);
  return IndexLastAttribute(object, FoldedHash(objects_[object].attributes.back().name));
}

std::size_t ObjDocument::IndexLastAttribute(std::size_t object, std::uint64_t full_hash) {
  Make(object);
  return IndexLast(object, full_hash);
}

__attribute__((always_inline)) inline std::size_t ObjDocument::IndexLast(std::size_t object,
                                                                        std::uint64_t full_hash) {
  const auto& attrs = objects_[object].attributes;
  const std::size_t pos = attrs.size() - 1;
  const std::string_view name = attrs[pos].name;
  const auto hash = static_cast<std::uint32_t>(full_hash);
  Index& index = attribute_index_[object];
  // The room first: the search below must end on a slot of the final layout.
  MakeRoom(&index, pos, AttributeNames{&attrs});
  std::size_t free = kNone;
  const std::size_t first = Lookup(index, hash, name, AttributeNames{&attrs}, &free);
  if (first != kNone) return first;
  const std::uint32_t mask = static_cast<std::uint32_t>(index.slots.size() - 1);
  index.slots[free] = (hash & ~mask) | static_cast<std::uint32_t>(pos);
  ++index.used;
  return kNone;
}

// The lines of an object a parse checked and left to be made: from BEGIN
// (the line after its header, number LINE) to END (the next header's
// line, or the text's end), holding COUNT attributes.
struct DeferredBody {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  int line = 0;
  std::uint32_t count = 0;
};

struct ObjDocument::Deferred {
  std::mutex mu;  // held while an object is made
  // Objects left to be made; each one made counts down, with release, after
  // its flag is set.
  std::atomic<std::size_t> unmade{0};
  char* text = nullptr;  // the parse's text, kept by the document
  std::size_t size = 0;
  std::vector<DeferredBody> bodies;  // by object: read for those left unmade
};

void ObjDocument::DeferredFree::operator()(Deferred* d) const { delete d; }

std::size_t ObjDocument::UnmadeObjects() const {
  return deferred_ ? deferred_->unmade.load(std::memory_order_acquire) : 0;
}

void ObjDocument::MakeEveryDeferred() const {
  if (deferred_->unmade.load(std::memory_order_acquire) == 0) return;
  for (std::size_t i = 0; i < objects_.size(); ++i) Make(i);
}

// The parser's way to the document's own inline members.
struct DocumentFill {
  using Deferred = ObjDocument::Deferred;
  // OBJECT's BODY is left to be made when first read (the text is S, SIZE
  // bytes, kept by DOC).
  static void Defer(ObjDocument* doc, std::size_t object, const DeferredBody& body, char* s,
                    std::size_t size) {
    if (!doc->deferred_) {
      doc->deferred_.reset(new Deferred);
      doc->deferred_->text = s;
      doc->deferred_->size = size;
    }
    Deferred& d = *doc->deferred_;
    if (d.bodies.size() <= object)
      d.bodies.resize(std::max(doc->objects_.capacity(), object + 1));
    d.bodies[object] = body;
    d.unmade.fetch_add(1, std::memory_order_relaxed);
    doc->objects_[object].built.set(false);
  }
  // Room for COUNT attributes of OBJECT, taken before any is made.
  static void Presize(ObjDocument* doc, std::size_t object, std::size_t count) {
    doc->objects_[object].attributes.reserve(count);
    ObjDocument::Presize(&doc->attribute_index_[object], count);
  }
  static const ObjObject& Object(const ObjDocument* doc, std::size_t object) {
    return doc->objects_[object];
  }
  // Room for OBJECTS objects (a bound the parser takes from its census).
  static void ReserveObjects(ObjDocument* doc, std::size_t objects) {
    doc->objects_.reserve(objects);
    doc->attribute_index_.reserve(objects);
    ObjDocument::Presize(&doc->object_index_, objects);
  }
  // Bytes of records for an object of at most COUNT attributes: its
  // attribute array and its index table, each rounded to the arena's alignment.
  static std::size_t RecordBytes(std::size_t count) {
    const std::size_t slots = ObjDocument::AttributeSlotCount(count);
    const std::size_t index = (slots * sizeof(std::uint32_t) + 7) & ~std::size_t{7};
    return count * sizeof(ObjAttribute) + (count > 0 ? index : 0);
  }
  // Room for BYTES of the document's records (RecordBytes of each object),
  // bounds taken from the lines of a text of TEXT_SIZE bytes. Made at once
  // only when near the text's size, as for real data: a text of mostly
  // comment lines would make resident room for records it never holds.
  static void ReserveRecords(ObjDocument* doc, std::size_t bytes, std::size_t text_size) {
    if (bytes > 0) doc->arena_ = std::make_unique<DocArena>(bytes, bytes <= 2 * text_size);
  }
  // An object whose attribute array takes the records' room.
  static ObjObject NewObject(ObjDocument* doc) {
    ObjObject o;
    o.attributes = decltype(o.attributes)(DocAllocator<ObjAttribute>(doc->arena_.get()));
    return o;
  }
  // The object named NAME, of hash HASH, or kNone.
  static std::size_t FindObject(const ObjDocument* doc, std::string_view name,
                                std::uint64_t hash) {
    return ObjDocument::Lookup(doc->object_index_, static_cast<std::uint32_t>(hash), name,
                               ObjectNames{&doc->objects_}, nullptr);
  }
  static std::size_t AddObject(ObjDocument* doc, ObjObject object, std::uint64_t hash) {
    return doc->AddObjectHashed(std::move(object), static_cast<std::uint32_t>(hash));
  }
  // A new last attribute of OBJECT with its texts, and its place (when
  // given), indexed: kNone, or the position of an earlier one of its name
  // (then nothing is added).
  // One call with the vectors' and the index's fast paths inline in it.
  __attribute__((noinline)) static std::size_t Append(
      ObjDocument* doc, std::size_t object, const char* name, std::uint32_t name_size,
      std::uint64_t hash, char type, const char* text, std::uint32_t text_size, int line,
      const ObjPlace* place) {
    ObjObject& o = doc->objects_[object];
    ObjDocument::Index& index = doc->attribute_index_[object];
    ObjAttributes& attrs = o.attributes;
    const std::size_t pos = attrs.size();
    // The room first: the search below must end on a slot of the final
    // layout. Everything the search reads is taken before the new attribute
    // is written, which the compiler cannot tell apart from them.
    ObjDocument::MakeRoom(&index, pos, AttributeNames{&attrs});
    const auto h = static_cast<std::uint32_t>(hash);
    std::uint32_t* slots = index.slots.data();
    const auto mask = static_cast<std::uint32_t>(index.slots.size() - 1);
    const ObjAttribute* present = attrs.data();
    const std::string_view key(name, name_size);
    std::size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots[i];
      if (slot == ObjDocument::kEmpty) break;
      if (((slot ^ h) & ~mask) == 0 && EqualsIgnoreCase(present[slot & mask].name.view(), key))
        return slot & mask;
    }
    slots[i] = (h & ~mask) | static_cast<std::uint32_t>(pos);
    ++index.used;
    attrs.emplace_back(name, name_size, line, text, text_size, type);
    if (place) o.places.push_back(*place);
    return ObjDocument::kNone;
  }
};

void ObjDocument::ReserveObjects(std::size_t objects) { DocumentFill::ReserveObjects(this, objects); }

std::size_t ObjDocument::AttributeSlotCount(std::size_t attributes) {
  // At most three quarters full, as MakeRoom keeps every index.
  std::size_t want = 4;
  while (attributes * 4 > want * 3) want *= 2;
  return want;
}

std::vector<std::uint32_t> ObjDocument::AttributeSlots(std::size_t object,
                                                       const name_hash::Key& key) const {
  Make(object);
  const auto& attrs = objects_[object].attributes;
  Index index;
  Presize(&index, attrs.size());
  for (std::size_t a = 0; a < attrs.size(); ++a)
    Place(&index, static_cast<std::uint32_t>(FoldedHash(attrs[a].name, key)), a);
  return std::vector<std::uint32_t>(index.slots.begin(), index.slots.end());
}

bool ObjDocument::TakeAttributeSlots(std::size_t object, const char* slots,
                                     const std::uint32_t* hashes) {
  Make(object);
  const auto& attrs = objects_[object].attributes;
  Index& index = attribute_index_[object];
  const std::size_t count = attrs.size();
  const std::size_t n = AttributeSlotCount(count);
  if (index.used != 0) return false;
  index.slots.resize(n);
  std::memcpy(index.slots.data(), slots, n * sizeof(std::uint32_t));
  const std::uint32_t mask = static_cast<std::uint32_t>(n - 1);
  // Each slot in use holds a position below the count with its name's hash
  // bits, no free slot lies between the name's home and it, and no slot on
  // the way holds the same name (names compared only where the hash bits
  // agree, as a lookup compares them): so every lookup of the name ends
  // there, and no position or name is in two slots. As many slots in use
  // as attributes then means each attribute in one.
  const std::uint32_t* slot = index.slots.data();
  auto sound = [&] {
    std::size_t used = 0;
    for (std::uint32_t at = 0; at < n; ++at) {
      const std::uint32_t s = slot[at];
      if (s == kEmpty) continue;
      ++used;
      const std::uint32_t position = s & mask;
      if (position >= count) return false;
      const std::uint32_t hash = hashes[position];
      if (((s ^ hash) & ~mask) != 0) return false;
      for (std::uint32_t i = hash & mask; i != at; i = (i + 1) & mask) {
        const std::uint32_t t = slot[i];
        if (t == kEmpty) return false;
        if (((t ^ s) & ~mask) == 0 && EqualsIgnoreCase(attrs[t & mask].name, attrs[position].name))
          return false;
      }
    }
    return used == count;
  };
  if (!sound()) {
    index.slots.assign(n, kEmpty);
    return false;
  }
  index.used = count;
  return true;
}

bool ObjDocument::HasPlaces() const {
  // A parse that left objects to be made kept no places.
  if (deferred_) return false;
  for (const ObjObject& o : objects_) {
    if (o.places.size() != o.attributes.size()) return false;
  }
  return true;
}

void ObjDocument::DropPlaces() {
  if (deferred_) return;  // it has none, and readers may be making objects
  for (ObjObject& o : objects_) std::vector<ObjPlace>().swap(o.places);
}

char* ObjDocument::KeepWhole(std::string_view text, std::size_t pad) {
  ReadBlock block(new char[text.size() + 1 + pad]);
  char* out = block.get();
  std::memcpy(out, text.data(), text.size());
  std::memset(out + text.size(), 0, 1 + pad);
  store_.push_back(ReadBlock(block.release()));
  return out;
}

void ObjDocument::Clear() {
  serial_.Touch();
  ReleaseRecords();
  arena_.reset();
  store_.clear();
  store_free_ = nullptr;
  store_room_ = 0;
  store_next_ = 0;
}

void ObjDocument::Reserve(std::size_t /*entries*/, std::size_t text_bytes) {
  if (text_bytes > store_room_) store_next_ = text_bytes;
}

ObjText ObjDocument::Keep(std::string_view text) {
  if (text.empty()) return ObjText();
  if (text.size() + 1 > store_room_) {
    constexpr std::size_t kBlock = 4096;
    std::size_t size = std::max({store_next_, kBlock, text.size() + 1});
    store_.push_back(ReadBlock(new char[size]));
    store_next_ = 0;
    store_free_ = store_.back().get();
    store_room_ = size;
  }
  char* out = store_free_;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  store_free_ += text.size() + 1;
  store_room_ -= text.size() + 1;
  return ObjText::View(out, text.size());
}

std::uint32_t ObjText::CheckedSize(std::size_t size) {
  if (size >= kSizeMax) throw std::length_error("a text of 2 GiB or more");
  return static_cast<std::uint32_t>(size);
}

void ObjText::Assign(std::string_view text) {
  const std::uint32_t n = CheckedSize(text.size());
  if (n == 0) {
    Release();
    SetData("");
    size_ = 0;
    owned_ = false;
    return;
  }
  char* copy = new char[n + 1];
  std::memcpy(copy, text.data(), n);
  copy[n] = '\0';
  Release();
  SetData(copy);
  size_ = n;
  owned_ = true;
}

std::ostream& operator<<(std::ostream& out, const ObjText& text) { return out << text.view(); }

// ---------------------------------------------------------------------------
// Messages

std::string MessageQuote(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  const bool cut = text.size() > kMessageQuoteMax;
  if (cut) text = text.substr(0, kMessageQuoteMax);
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  if (cut) out.append("...");
  return out;
}

// ---------------------------------------------------------------------------
// Parser

namespace {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A number token: a decimal literal or inf / infinity / nan (any case, with
// a sign), exactly what strtod reads whole in the C locale. Hex literals and
// nan(...) are refused: they are not decimal.
bool IsNumberLiteral(std::string_view t) {
  std::size_t i = 0, n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  if (i < n && !IsDigit(t[i]) && t[i] != '.') {
    std::string_view word = t.substr(i);
    return EqualsIgnoreCase(word, "inf") || EqualsIgnoreCase(word, "infinity") ||
           EqualsIgnoreCase(word, "nan");
  }
  std::size_t digits = 0;
  while (i < n && IsDigit(t[i])) ++i, ++digits;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && IsDigit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && IsDigit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

double StrtodCopy(std::string_view t) {
  std::string z(t);
  return c_strtod(z.c_str(), nullptr);
}

// The full reading of a literal that the scan below accepted but could not
// read exactly itself (more than 19 digits, a large power of ten, a word).
double LiteralValue(std::string_view t) {
  const char* first = t.data();
  const char* last = first + t.size();
  if (first < last && *first == '+') ++first;
  double v = 0;
  auto res = std::from_chars(first, last, v);
  // Overflow and underflow: strtod gives the infinity or the tiny value.
  if (res.ec != std::errc()) return StrtodCopy(t);
  return v;
}

double LongDecimal(const char* b, const char* e);
double DecimalValue(const char* b, const char* e, bool negative, std::uint64_t mantissa,
                    int digits, int scale);

// Reads the number token [B, E) in one pass: false unless IsNumberLiteral
// accepts it, else *VALUE = what strtod reads: from its significant digits
// and power of ten (DecimalValue, LongDecimal), words and the rare rest in
// full.
bool ReadNumberToken(const char* b, const char* e, double* value) {
  const char* p = b;
  bool negative = false;
  if (p < e && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p < e && !IsDigit(*p) && *p != '.') {
    std::string_view word(p, static_cast<std::size_t>(e - p));
    if (!EqualsIgnoreCase(word, "inf") && !EqualsIgnoreCase(word, "infinity") &&
        !EqualsIgnoreCase(word, "nan"))
      return false;
    *value = LiteralValue(std::string_view(b, static_cast<std::size_t>(e - b)));
    return true;
  }
  std::uint64_t mantissa = 0;
  int digits = 0;  // significant digits taken
  int scale = 0;   // power of ten of the last digit
  bool any = false;
  bool exact = true;  // still within the fast path
  for (; p < e && IsDigit(*p); ++p) {
    any = true;
    if (mantissa == 0 && *p == '0') continue;
    if (++digits > 19) {
      exact = false;
    } else {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
  }
  if (p < e && *p == '.') {
    for (++p; p < e && IsDigit(*p); ++p) {
      any = true;
      if (mantissa == 0 && *p == '0') {
        --scale;
        continue;
      }
      if (++digits > 19) {
        exact = false;
      } else {
        mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        --scale;
      }
    }
  }
  if (!any) return false;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < e && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    int exponent = 0;
    bool exp_any = false;
    for (; p < e && IsDigit(*p); ++p) {
      exp_any = true;
      if (exponent > 1000) {
        exact = false;
      } else {
        exponent = exponent * 10 + (*p - '0');
      }
    }
    if (!exp_any) return false;
    scale += exp_negative ? -exponent : exponent;
  }
  if (p != e) return false;
  *value = exact ? DecimalValue(b, e, negative, mantissa, digits, scale) : LongDecimal(b, e);
  return true;
}

}  // namespace

double LeadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  std::string_view rest = text.substr(i);
  std::size_t sign = (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) ? 1 : 0;
  // Most texts are names: no number can start with their first letter.
  if (rest.size() <= sign) return 0.0;
  {
    const char c = rest[sign];
    if (!IsDigit(c) && c != '.' && c != 'i' && c != 'I' && c != 'n' && c != 'N') return 0.0;
  }
  if (rest.size() > sign + 1 && rest[sign] == '0' && (rest[sign + 1] == 'x' || rest[sign + 1] == 'X'))
    return StrtodCopy(rest);  // hexadecimal: as atof reads it
  const char* first = rest.data() + (sign && rest[0] == '+' ? 1 : 0);
  if (first != rest.data() && rest.size() > 1 && (rest[1] == '-' || rest[1] == '+'))
    return 0.0;  // "+-5": no number, as atof reads it
  double v = 0;
  auto res = std::from_chars(first, rest.data() + rest.size(), v);
  if (res.ec == std::errc::invalid_argument) return 0.0;
  if (res.ec != std::errc()) return StrtodCopy(rest);
  return v;
}

double ObjAttribute::number() const {
  // A number's text is its literal as parsed or as written, which reads
  // back to the same double.
  double v = 0.0;
  if (type == 'r' && ReadNumberToken(text.data(), text.data() + text.size(), &v)) return v;
  return LeadingNumber(text.view());
}

namespace {

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that end a run the scanner skips over: in a quoted text (a CR
// only when it ends the line: checked by the caller) and in a number token
// (the same for CR; ',' and ']' only inside lists). NUL is the end of the
// text: the parser reads a copy that ends in one and holds no other.
enum : std::uint8_t { kQuotedStop = 1, kTokenStop = 2, kListTokenStop = 4 };
constexpr auto kStops = [] {
  std::array<std::uint8_t, 256> stop{};
  for (unsigned char c : {'"', '\\', '\n', '\r', '\0'}) stop[c] |= kQuotedStop;
  for (unsigned char c : {' ', '\t', '\n', '\r', '#', '\0'}) stop[c] |= kTokenStop | kListTokenStop;
  for (unsigned char c : {',', ']'}) stop[c] |= kListTokenStop;
  return stop;
}();

// Bytes the parser may read past the end of its copy in one wide load.
constexpr std::size_t kReadPad = 16;

// Decimal literals read eight bytes at a time (the copy the parser reads
// has kReadPad bytes after its end, so a load there is safe).
inline std::uint64_t LoadBytes(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// The high bit of each of the eight bytes X that is neither a space nor a tab.
inline std::uint64_t NonBlankBytes(std::uint64_t x) {
  constexpr std::uint64_t k7F = 0x7F7F7F7F7F7F7F7Full;
  const std::uint64_t space = x ^ 0x2020202020202020ull;  // zero bytes where X had spaces
  const std::uint64_t tab = x ^ 0x0909090909090909ull;
  // Per byte and without carries between bytes: its high bit when nonzero.
  const std::uint64_t not_space = (((space & k7F) + k7F) | space) & ~k7F;
  const std::uint64_t not_tab = (((tab & k7F) + k7F) | tab) & ~k7F;
  return not_space & not_tab;
}

// The first byte at or after P that is not a blank (the NUL at the end
// stops every run), eight at a time past the first: the shipped data lines
// its values and comments up in columns.
inline char* PastBlanks(char* p) {
  if (*p != ' ' && *p != '\t') return p;
  if (p[1] != ' ' && p[1] != '\t') return p + 1;  // most often one
  for (p += 2;; p += 8) {
    if (const std::uint64_t other = NonBlankBytes(LoadBytes(p)))
      return p + (__builtin_ctzll(other) >> 3);
  }
}

// The end of the bytes [B, E) without their trailing blanks, for a B that
// is not a blank; eight at a time while eight lie after B.
inline char* TrimBlanks(char* b, char* e) {
  if (e[-1] != ' ' && e[-1] != '\t') return e;
  if (e[-2] != ' ' && e[-2] != '\t') return e - 1;  // most often one (B, not a blank, is before)
  for (e -= 2; e - b >= 8; e -= 8) {
    if (const std::uint64_t other = NonBlankBytes(LoadBytes(e - 8)))
      return e - 8 + ((63 - __builtin_clzll(other)) >> 3) + 1;
  }
  while (e[-1] == ' ' || e[-1] == '\t') --e;
  return e;
}

// How many of the eight bytes X (in memory order) are decimal digits before
// the first that is not, 0 to 8.
inline int DigitRun(std::uint64_t x) {
  constexpr std::uint64_t k7F = 0x7F7F7F7F7F7F7F7Full;
  // Nonzero bytes where a byte is not '0' to '9': a high nibble other than
  // 3, or a low nibble above 9.
  const std::uint64_t other = ((x & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull) |
                              (((x & 0x0F0F0F0F0F0F0F0Full) + 0x0606060606060606ull) &
                               0x1010101010101010ull);
  const std::uint64_t marks = (((other & k7F) + k7F) | other) & ~k7F;
  return marks ? __builtin_ctzll(marks) >> 3 : 8;
}

constexpr auto kPow5 = [] {
  std::array<std::uint64_t, 28> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 5;
  return p;
}();

// The double nearest (Q + F) * 2^E2, ties to even, where Q has 63 or 64
// bits and F, in [0, 1), is nonzero exactly when STICKY. The callers keep
// the value well inside the normal range, so the bits are put together
// directly (a mantissa rounded up to 2^53 carries into the exponent).
inline double RoundedMantissa(std::uint64_t q, bool sticky, int e2) {
  const int shift = 64 - __builtin_clzll(q) - 53;
  std::uint64_t m = q >> shift;
  const std::uint64_t low = q & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  m += (low > half || (low == half && (sticky || (m & 1)))) ? 1 : 0;
  const std::uint64_t bits = (static_cast<std::uint64_t>(e2 + shift + 1074) << 52) + m;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// MANTISSA * 10^SCALE correctly rounded, for a nonzero MANTISSA below 2^64
// and SCALE in [-27, 27], where 5^|SCALE| fits 64 bits: exact integer
// arithmetic on MANTISSA and 5^|SCALE|, the power of two apart.
double ScaledDecimal(std::uint64_t mantissa, int scale) {
  if (scale >= 0) {
    // The product is exact in 128 bits; its top 64 bits and whether any
    // below them are set round it.
    const unsigned __int128 n = static_cast<unsigned __int128>(mantissa) * kPow5[scale];
    const auto hi = static_cast<std::uint64_t>(n >> 64);
    const int bits = hi ? 128 - __builtin_clzll(hi) : 64 - __builtin_clzll(static_cast<std::uint64_t>(n));
    const unsigned __int128 top = n << (128 - bits);
    return RoundedMantissa(static_cast<std::uint64_t>(top >> 64), static_cast<std::uint64_t>(top) != 0,
                         bits - 64 + scale);
  }
  // MANTISSA / (5^K 2^K): MANTISSA moved up so that the quotient by 5^K has
  // 63 or 64 bits, the remainder telling whether anything is left.
  const int k = -scale;
  const std::uint64_t five = kPow5[k];
  const int shift = 63 + (64 - __builtin_clzll(five)) - (64 - __builtin_clzll(mantissa));
  const unsigned __int128 n = static_cast<unsigned __int128>(mantissa) << shift;
  std::uint64_t q, r;
#if defined(__x86_64__)
  // One division of 128 by 64 bits: the quotient fits 64 (shown above).
  asm("divq %4" : "=a"(q), "=d"(r) : "a"(static_cast<std::uint64_t>(n)),
      "d"(static_cast<std::uint64_t>(n >> 64)), "rm"(five) : "cc");
#else
  q = static_cast<std::uint64_t>(n / five);
  r = static_cast<std::uint64_t>(n % five);
#endif
  return RoundedMantissa(q, r != 0, -shift - k);
}

// The literal [B, E) of more than 19 digits (a decimal literal that
// ReadNumberToken accepted), as strtod reads it: its first 19 significant digits M
// and the power of ten of the last; the value lies in [M, M + 1) times that
// power, so when both ends round to one double, so does the value. Only
// when they do not (a value within a digit's reach of a midpoint) is the
// literal read in full.
double LongDecimal(const char* b, const char* e) {
  const char* p = b;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  std::uint64_t m = 0;
  int taken = 0;
  int scale = 0;
  bool rest = false;  // a nonzero digit past the 19th
  bool point = false;
  for (; p < e; ++p) {
    const char c = *p;
    if (c == '.') {
      point = true;
      continue;
    }
    if (!IsDigit(c)) break;
    if (taken < 19) {
      if (m == 0 && c == '0') {
        if (point) --scale;
        continue;
      }
      m = m * 10 + static_cast<unsigned>(c - '0');
      ++taken;
      if (point) --scale;
    } else {
      rest |= c != '0';
      if (!point) ++scale;
    }
  }
  if (p < e) {  // the exponent
    ++p;
    const bool exp_negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int exponent = 0;
    for (; p < e && exponent < 100000; ++p) exponent = exponent * 10 + (*p - '0');
    scale += exp_negative ? -exponent : exponent;  // far out of range when capped
  }
  if (m == 0) return negative ? -0.0 : 0.0;
  if (scale >= -27 && scale <= 27) {
    const double low = ScaledDecimal(m, scale);
    if (!rest || ScaledDecimal(m + 1, scale) == low) return negative ? -low : low;
  }
  return LiteralValue(std::string_view(b, static_cast<std::size_t>(e - b)));
}

// A literal [B, E) of DIGITS (at most 19) significant digits MANTISSA times
// 10^SCALE, as strtod reads it: one rounding of two exact doubles where
// both fit (Clinger), integer arithmetic up to 10^27 either way, and
// beyond that a full reading.
double DecimalValue(const char* b, const char* e, bool negative, std::uint64_t mantissa,
                    int digits, int scale) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  double v;
  if (digits > 19) {
    return LongDecimal(b, e);
  } else if (mantissa == 0) {
    v = 0.0;
  } else if (mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    // Two exact doubles and one rounding, the correct one (Clinger).
    const double m = static_cast<double>(mantissa);
    v = scale < 0 ? m / kPowers[-scale] : m * kPowers[scale];
  } else if (scale >= -27 && scale <= 27) {
    v = ScaledDecimal(mantissa, scale);
  } else {
    return LiteralValue(std::string_view(b, static_cast<std::size_t>(e - b)));
  }
  return negative ? -v : v;
}

// The end of a plain decimal literal at P (a sign, digits with a point, an
// exponent of at most four digits) that ends at a byte of STOPS, or null for
// anything else (words, malformed tokens, a CR inside), which the full
// reading takes. The value is not read: the parse keeps the text, and its
// number is read when asked for.
// The digits that start the bytes at P, up to a step's worth (kDigitStep):
// the data's factors run to 40 digits, so wide steps pay.
#if defined(__SSE2__) && defined(__x86_64__)
constexpr int kDigitStep = 16;
inline int DigitStep(const char* p) {
  const __m128i v =
      _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
  // A digit is a byte that '0' takes to 0 to 9, unsigned.
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(9)), v);
  // Bits above the sixteen lanes are set, so a run of sixteen counts 16.
  return __builtin_ctz(~static_cast<unsigned>(_mm_movemask_epi8(digit)));
}
#else
constexpr int kDigitStep = 8;
inline int DigitStep(const char* p) { return DigitRun(LoadBytes(p)); }
#endif

inline char* ScanNumber(char* p, std::uint8_t stops) {
  if (*p == '-' || *p == '+') ++p;
  int digits = 0;
  for (;;) {
    const int n = DigitStep(p);
    digits += n;
    p += n;
    if (n < kDigitStep) break;
  }
  if (*p == '.') {
    ++p;
    for (;;) {
      const int n = DigitStep(p);
      digits += n;
      p += n;
      if (n < kDigitStep) break;
    }
  }
  if (digits == 0) return nullptr;
  if ((*p | 0x20) == 'e') {
    char* q = p + 1;
    if (*q == '-' || *q == '+') ++q;
    const int n = DigitRun(LoadBytes(q));
    if (n == 0 || n > 4) return nullptr;
    p = q + n;
  }
  const char c = *p;
  if (!(kStops[static_cast<unsigned char>(c)] & stops)) return nullptr;
  if (c == '\r' && p[1] != '\n' && p[1] != '\0') return nullptr;
  return p;
}

#if defined(__SSE2__) && defined(__x86_64__)
inline unsigned EqualMask(__m128i v, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}
// The two 64-bit sums of _mm_sad_epu8 added.
inline std::size_t LaneSum(__m128i sums) {
  return static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
#endif

// The first '=', LF or NUL at or after P (one is always there: the NUL).
inline char* FindKeyEnd(char* p) {
#if defined(__SSE2__) && defined(__x86_64__)
  for (;; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned m = EqualMask(v, '=') | EqualMask(v, '\n') | EqualMask(v, '\0');
    if (m) return p + __builtin_ctz(m);
  }
#else
  while (*p != '=' && *p != '\n' && *p != '\0') ++p;
  return p;
#endif
}

// The first byte at or after P that may end a run of plain quoted bytes.
inline char* FindQuotedStop(char* p) {
#if defined(__SSE2__) && defined(__x86_64__)
  for (;; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned m = EqualMask(v, '"') | EqualMask(v, '\\') | EqualMask(v, '\n') |
                       EqualMask(v, '\r') | EqualMask(v, '\0');
    if (m) return p + __builtin_ctz(m);
  }
#else
  while (!(kStops[static_cast<unsigned char>(*p)] & kQuotedStop)) ++p;
  return p;
#endif
}

// What the parser sizes the document by, taken in one pass over the text:
// its lines, and the line of each line that starts with '[' (every header
// but indented ones). No attribute line starts with '[', so the lines
// between two of them bound the attributes of the object between.
struct LineCensus {
  std::size_t lines = 1;
  std::vector<std::uint32_t> bracket_lines;
};

// The '[' among the 16 bytes at S + I that start a line (BRACKETS and FEEDS:
// the masks of their '[' and line feeds).
inline unsigned LineStartBrackets(const char* s, std::size_t i, unsigned brackets,
                                  unsigned feeds) {
  return brackets & ((feeds << 1) | (i > 0 && s[i - 1] == '\n' ? 1u : 0u));
}

// The lines of STARTS (LineStartBrackets of 16 bytes whose line feeds are
// FEEDS), numbered from BEFORE, the line of the first of those bytes.
inline void BracketLines(unsigned starts, unsigned feeds, std::size_t before,
                         LineCensus* census) {
  for (; starts; starts &= starts - 1) {
    const unsigned k = static_cast<unsigned>(__builtin_ctz(starts));
    census->bracket_lines.push_back(static_cast<std::uint32_t>(
        before + static_cast<unsigned>(__builtin_popcount(feeds & ((1u << k) - 1)))));
  }
}

void TakeCensus(const char* s, std::size_t n, LineCensus* census) {
  std::size_t lines = 1;
  std::size_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  // Line feeds are counted per byte lane, 32 bytes a step, and summed every
  // 127 steps, before a lane can overflow. A '[' in a step (lists have them
  // too) is looked at only there: those right after a line feed start a
  // line, whose number is the count so far plus the feeds before it.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i bracket = _mm_set1_epi8('[');
  auto lane_sum = [](__m128i lanes) { return LaneSum(_mm_sad_epu8(lanes, _mm_setzero_si128())); };
  while (i + 32 <= n) {
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t steps = 0; steps < 127 && i + 32 <= n; ++steps, i += 32) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
      const __m128i lf_a = _mm_cmpeq_epi8(a, lf);
      const __m128i lf_b = _mm_cmpeq_epi8(b, lf);
      const __m128i br_a = _mm_cmpeq_epi8(a, bracket);
      const __m128i br_b = _mm_cmpeq_epi8(b, bracket);
      if (_mm_movemask_epi8(_mm_or_si128(br_a, br_b))) {
        // Most such '[' open lists inside a line: lines are counted only
        // for one that starts a line.
        const auto feeds_a = static_cast<unsigned>(_mm_movemask_epi8(lf_a));
        const auto feeds_b = static_cast<unsigned>(_mm_movemask_epi8(lf_b));
        const unsigned starts_a =
            LineStartBrackets(s, i, static_cast<unsigned>(_mm_movemask_epi8(br_a)), feeds_a);
        const unsigned starts_b =
            LineStartBrackets(s, i + 16, static_cast<unsigned>(_mm_movemask_epi8(br_b)), feeds_b);
        if (starts_a | starts_b) {
          const std::size_t before = lines + lane_sum(lanes);
          BracketLines(starts_a, feeds_a, before, census);
          BracketLines(starts_b, feeds_b,
                       before + static_cast<unsigned>(__builtin_popcount(feeds_a)), census);
        }
      }
      lanes = _mm_sub_epi8(_mm_sub_epi8(lanes, lf_a), lf_b);
    }
    lines += lane_sum(lanes);
  }
#endif
  for (; i < n; ++i) {
    if (s[i] == '[' && i > 0 && s[i - 1] == '\n')
      census->bracket_lines.push_back(static_cast<std::uint32_t>(lines));
    if (s[i] == '\n') ++lines;
  }
  census->lines = lines;
}

// Reads a text that the document keeps (a copy, or the block it was read
// into). Names and values are cut out of it in place: each gets a NUL after it where a delimiter stood, and escaped texts
// and lists are decoded over their own bytes (a decoding never grows, so it
// never overtakes the reading). A NUL is written only behind the reading
// position, so the one NUL ahead is always the end.
class Parser {
 public:
  Parser(char* copy, std::size_t size, std::string_view file, const LineCensus& census,
         ObjDocument* doc, std::string* error, bool places,
         ObjMaking making = ObjMaking::kAtOnce)
      : n_(size),
        s_(copy),
        end_(copy + size),
        p_(copy),
        line_start_(copy),
        attr_start_(copy),
        file_(file),
        census_(census),
        doc_(doc),
        error_(error),
        places_(places),
        defer_(making == ObjMaking::kWhenRead) {}

  bool Run() {
    // A UTF-8 byte order mark, as some editors write, is not part of the text.
    if (n_ >= 3 && std::memcmp(s_, "\xEF\xBB\xBF", 3) == 0) {
      p_ += 3;
      bom_ = 3;
    }
    if (!Lines()) return false;
    if (!keep_) CloseBody(end_);
    return true;
  }

  // Makes the attributes of OBJECT from BODY, which a parse of this text
  // checked (so nothing fails) and left as it was.
  void MakeBody(std::size_t object, const DeferredBody& body) {
    p_ = line_start_ = attr_start_ = s_ + body.begin;
    end_ = s_ + body.end;
    line_ = attr_line_ = body.line;
    current_ = object;
    Lines();
  }

 private:
  bool Lines() {
    while (p_ < end_) {
      char* line_begin = p_;
      SkipBlanks();
      const char c = *p_;
      if (c == '\n') {
        ++p_;
        NewLine();
      } else if (c == '#') {
        SkipToNextLine();
      } else if (c == '[') {
        if (!keep_) CloseBody(line_begin);
        if (!Header()) return false;
      } else if (AtLineEnd()) {
        ConsumeLineEnd();
      } else {
        attr_line_ = line_;
        attr_start_ = line_begin;
        if (!QuickAttribute(line_begin)) return false;
      }
    }
    return true;
  }

  std::uint32_t Offset(const char* p) const { return static_cast<std::uint32_t>(p - s_); }

  bool Fail(const char* at_p, const char* reason) {
    const std::size_t at = static_cast<std::size_t>(at_p - s_);
    // Every error lies on the line being read or on the first line of the
    // attribute being read (its key, a list's '['): both are known, so the
    // text, which has NULs where delimiters were, is never counted again.
    std::size_t line, line_start;
    if (at_p >= line_start_) {
      line = static_cast<std::size_t>(line_);
      line_start = static_cast<std::size_t>(line_start_ - s_);
    } else {
      line = static_cast<std::size_t>(attr_line_);
      line_start = static_cast<std::size_t>(attr_start_ - s_);
    }
    if (line == 1) line_start = std::min(bom_, at);  // columns count from after the mark
    if (error_) {
      *error_ = std::string(file_) + ":" + std::to_string(line) + ":" +
                std::to_string(at - line_start + 1) + ": " + reason;
    }
    return false;
  }

  bool AtLineEnd() const {
    const char c = *p_;
    if (c == '\n' || c == '\0') return true;
    return c == '\r' && (p_[1] == '\n' || p_[1] == '\0');
  }
  // Moves past the line end at p_ (a CR before the LF is dropped).
  void ConsumeLineEnd() {
    if (*p_ == '\r') ++p_;
    if (*p_ == '\n') {
      ++p_;
      NewLine();
    }
  }
  // p_ starts a new line.
  void NewLine() {
    ++line_;
    line_start_ = p_;
  }
  void SkipBlanks() {
    while (*p_ == ' ' || *p_ == '\t') ++p_;
  }
  void SkipToNextLine() {
    const void* lf = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
    if (!lf) {
      p_ = end_;
    } else {
      p_ = static_cast<char*>(const_cast<void*>(lf)) + 1;
      NewLine();
    }
  }
  // After a header or a value: blanks, then a comment or the line's end.
  bool LineTail(const char* reason) {
    SkipBlanks();
    if (AtLineEnd()) {
      ConsumeLineEnd();
      return true;
    }
    if (*p_ == '#') {
      SkipToNextLine();
      return true;
    }
    return Fail(p_, reason);
  }

  // The quoted text at p_ (its opening quote), decoded to *OUT onwards,
  // which is at most one byte past that quote; p_ ends past the closing
  // quote and *OUT past the decoded text. A text without escapes, as most
  // are, stays where it is.
  bool Quoted(char** out) {
    const char* open = p_;
    char* w = *out;
    char* r = p_ + 1;
    for (;;) {
      char* run = r;
      for (;;) {
        r = FindQuotedStop(r);
        // A CR that does not end the line is an ordinary byte.
        if (*r == '\r' && r[1] != '\n' && r[1] != '\0') {
          ++r;
          continue;
        }
        break;
      }
      if (keep_ && w != run) std::memmove(w, run, static_cast<std::size_t>(r - run));
      w += r - run;
      const char c = *r;
      if (c == '"') {
        p_ = r + 1;
        *out = w;
        return true;
      }
      if (c != '\\') return Fail(open, "unterminated quoted text");
      const char* esc = r;
      escaped_ = true;
      // A text only checked is not decoded: W counts what it would hold.
      auto put = [&](char d) {
        if (keep_) *w = d;
        ++w;
      };
      switch (r[1]) {
        case '\\': put('\\'); r += 2; break;
        case '"': put('"'); r += 2; break;
        case 'n': put('\n'); r += 2; break;
        case 'r': put('\r'); r += 2; break;
        case 't': put('\t'); r += 2; break;
        case 'x': {
          const int hi = HexDigit(r[2]);
          const int lo = hi < 0 ? -1 : HexDigit(r[3]);
          if (hi < 0 || lo < 0) return Fail(esc, "expected two hex digits after \\x");
          const int byte = hi * 16 + lo;
          if (byte == 0) return Fail(esc, "\\x00 is not allowed (texts cannot hold a NUL byte)");
          put(static_cast<char>(byte));
          r += 4;
          break;
        }
        default:
          return Fail(esc, "unknown escape (use \\\\ \\\" \\n \\r \\t or \\xHH)");
      }
    }
  }

  // A quoted name or value at p_: its text, NUL-terminated in place.
  bool QuotedText(char** text, std::size_t* size) {
    char* begin = p_ + 1;
    char* end = begin;
    if (!Quoted(&end)) return false;
    if (keep_) *end = '\0';
    *text = begin;
    *size = static_cast<std::size_t>(end - begin);
    return true;
  }

  bool Header() {
    char* header_begin = p_;
    ++p_;  // '['
    SkipBlanks();
    char* name;
    std::size_t size;
    if (*p_ == '"') {
      const char* open = p_;
      if (!QuotedText(&name, &size)) return false;
      // Nothing could name it: every entry refuses an empty name.
      if (size == 0) return Fail(open, "empty object name");
      SkipBlanks();
      if (*p_ != ']') return Fail(p_, "expected ']' after object name");
      ++p_;
    } else {
      char* begin = p_;
      while (!AtLineEnd() && *p_ != ']') ++p_;
      if (AtLineEnd()) return Fail(p_, "expected ']' after object name");
      char* end = p_;
      while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
      if (end == begin) return Fail(header_begin + 1, "empty object name");
      ++p_;
      *end = '\0';
      name = begin;
      size = static_cast<std::size_t>(end - begin);
    }
    const int line = line_;
    const std::string_view view(name, size);
    const std::uint64_t hash = FoldedHashPadded(name, size, key_);
    std::size_t dup = DocumentFill::FindObject(doc_, view, hash);
    if (dup != ObjDocument::kNone) {
      std::string reason = "duplicate object name " + MessageQuote(view) + " (first at line " +
                           std::to_string(DocumentFill::Object(doc_, dup).line) + ")";
      return Fail(header_begin, reason.c_str());
    }
    if (!LineTail("unexpected text after the object header")) return false;
    ObjObject obj = DocumentFill::NewObject(doc_);
    obj.name = ObjText::View(name, size);
    obj.line = line;
    obj.header_end = Offset(p_);
    keep_ = !defer_;
    if (keep_) {
      obj.attributes.reserve(AttributeLinesAhead(line));
      if (places_) obj.places.reserve(obj.attributes.capacity());
    }
    current_ = DocumentFill::AddObject(doc_, std::move(obj), hash);
    if (!keep_) OpenBody();
    return true;
  }

  // The object just read is only checked: its attributes' names are noted
  // aside (SEEN_) to find duplicates, and nothing is written into its lines.
  // Notes of earlier objects, keys before this one's lines, count as free
  // slots, so the table is never cleared.
  void OpenBody() {
    body_ = DeferredBody{Offset(p_), 0, line_, 0};
    if (seen_.empty()) {
      seen_.assign(256, 0);
      seen_room_ = 192;
    }
  }
  bool Stale(std::uint64_t note) const { return (note >> 32) <= body_.begin; }
  // Twice the room for this object's notes, at most three quarters full.
  __attribute__((noinline)) void GrowSeen() {
    std::vector<std::uint64_t> old(seen_.size() * 2, 0);
    old.swap(seen_);
    seen_room_ = seen_.size() / 4 * 3;
    const std::size_t mask = seen_.size() - 1;
    for (const std::uint64_t e : old) {
      if (Stale(e)) continue;
      std::size_t i = static_cast<std::uint32_t>(e) & mask;
      while (!Stale(seen_[i])) i = (i + 1) & mask;
      seen_[i] = e;
    }
  }
  // The object checked ends before AT: it is made when first read.
  void CloseBody(const char* at) {
    keep_ = true;
    body_.end = Offset(at);
    if (body_.count > 0) DocumentFill::Defer(doc_, current_, body_, s_, n_);
  }
  // The object checked is read again from its first line and made now: a
  // name with escapes is compared decoded, which only a made object does.
  bool MakeNow() {
    keep_ = true;
    p_ = line_start_ = s_ + body_.begin;
    line_ = body_.line;
    return true;
  }

  // The name of the key at KEY (as QuickAttribute and Attribute read one
  // without escapes, in lines left as they were).
  static std::string_view KeyAt(char* key) {
    if (*key == '"') {
      char* name = key + 1;
      return std::string_view(name, static_cast<std::size_t>(FindQuotedStop(name) - name));
    }
    char* eq = FindKeyEnd(key);
    return std::string_view(key, static_cast<std::size_t>(TrimBlanks(key, eq) - key));
  }

  // For an object only checked: the attribute whose key starts at KEY and
  // is NAME is noted, or refused when the object has that name already.
  __attribute__((always_inline)) bool Note(char* key, const char* name, std::size_t size) {
    const auto h = static_cast<std::uint32_t>(FoldedHashPadded(name, size, key_));
    std::uint64_t* seen = seen_.data();
    const std::size_t mask = seen_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint64_t e = seen[i];
      if (Stale(e)) {
        seen[i] = (std::uint64_t{Offset(key) + 1u} << 32) | h;
        if (++body_.count > seen_room_) GrowSeen();
        return true;
      }
      if (static_cast<std::uint32_t>(e) == h && SameKey(s_ + (e >> 32) - 1, name, size))
        return Duplicate(key, s_ + (e >> 32) - 1, name, size);
    }
  }
  __attribute__((noinline)) static bool SameKey(char* other, const char* name, std::size_t size) {
    return EqualsIgnoreCase(KeyAt(other), std::string_view(name, size));
  }
  // The attribute at KEY, NAME, has the name of the one whose key is at OTHER.
  __attribute__((noinline, cold)) bool Duplicate(char* key, const char* other, const char* name,
                                                 std::size_t size) {
    // Its line: nothing in these lines was written over, so their line
    // feeds are all there to count.
    const char* begin = s_ + body_.begin;
    const auto first = body_.line + std::count(begin, other, '\n');
    std::string reason = "duplicate attribute name " + MessageQuote(std::string_view(name, size)) +
                         " (first at line " + std::to_string(first) + ")";
    return Fail(key, reason.c_str());
  }

  // The lines after the header on LINE up to the next line that starts with
  // '[' (or the end): at most that many attributes follow, so their room is
  // taken once.
  std::size_t AttributeLinesAhead(int line) {
    const std::vector<std::uint32_t>& brackets = census_.bracket_lines;
    const auto at = static_cast<std::uint32_t>(line);
    while (next_bracket_ < brackets.size() && brackets[next_bracket_] <= at) ++next_bracket_;
    const std::size_t next =
        next_bracket_ < brackets.size() ? brackets[next_bracket_] : census_.lines + 1;
    return next - at - 1;
  }

  // A number token ends at a blank, a line end, '#', and inside lists at ',' or ']'.
  char* TokenEnd(char* p, std::uint8_t stops) const {
    for (;;) {
      while (!(kStops[static_cast<unsigned char>(*p)] & stops)) ++p;
      if (*p == '\r' && p[1] != '\n' && p[1] != '\0') {
        ++p;
        continue;
      }
      return p;
    }
  }

  // Blanks, line ends and comments between list elements.
  void SkipListSpace() {
    for (;;) {
      SkipBlanks();
      if (*p_ == '\0') return;
      if (AtLineEnd()) {
        ConsumeLineEnd();
      } else if (*p_ == '#') {
        SkipToNextLine();
      } else {
        return;
      }
    }
  }

  // SkipListSpace where it has anything to skip: between most elements
  // there is one blank or none.
  __attribute__((always_inline)) void ListSpace() {
    auto spacing = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#'; };
    if (*p_ == ' ' && !spacing(p_[1])) {
      ++p_;
    } else if (spacing(*p_)) {
      SkipListSpace();
    }
  }

  // The list at p_, its elements joined by line feeds over the list's own
  // bytes from its '[' (the joined text is never longer), NUL-terminated.
  bool List(char** text, std::size_t* size) {
    char* open = p_++;
    char* w = open;
    SkipListSpace();
    if (*p_ == ']') {
      ++p_;
    } else {
      bool first = true;
      for (;;) {
        if (*p_ == '\0') return Fail(open, "unterminated list (no closing ']')");
        if (!first && keep_) *w++ = '\n';
        first = false;
        if (*p_ == '"') {
          // Most elements hold no escape: their bytes move down as they are.
          char* from = p_ + 1;
          char* close = FindQuotedStop(from);
          if (*close == '"') {
            const auto n = static_cast<std::size_t>(close - from);
            if (keep_) {
#if defined(__SSE2__) && defined(__x86_64__)
              if (n <= 16 && from - w >= 16) {
                // One wide move: what it writes past the element's bytes lies
                // behind the reading, in bytes the list no longer needs.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
                w += n;
              } else
#endif
              {
                std::memmove(w, from, n);
                w += n;
              }
            }
            p_ = close + 1;
          } else if (!Quoted(&w)) {
            return false;
          }
        } else {
          char* end = TokenEnd(p_, kListTokenStop);
          const auto length = static_cast<std::size_t>(end - p_);
          if (!IsNumberLiteral(std::string_view(p_, length)))
            return Fail(p_, "expected a number or a quoted text in the list");
          if (keep_) {
            std::memmove(w, p_, length);
            w += length;
          }
          p_ = end;
        }
        ListSpace();
        if (*p_ == '\0') return Fail(open, "unterminated list (no closing ']')");
        if (*p_ == ',') {
          ++p_;
          ListSpace();
          continue;
        }
        if (*p_ == ']') {
          ++p_;
          break;
        }
        return Fail(p_, "expected ',' or ']' in the list");
      }
    }
    if (keep_) *w = '\0';
    *text = open;
    *size = static_cast<std::size_t>(w - open);
    return true;
  }

  bool Attribute(char* line_begin) {
    char* key_begin = p_;
    if (current_ == ObjDocument::kNone) return Fail(key_begin, "attribute before any object header");
    const int line = line_;
    char* name;
    std::size_t name_size;
    if (*p_ == '"') {
      escaped_ = false;
      if (!QuotedText(&name, &name_size)) return false;
      if (!keep_ && escaped_) return MakeNow();
      if (name_size == 0) return Fail(key_begin, "empty attribute name");
      SkipBlanks();
      if (*p_ != '=') return Fail(p_, "expected '=' after attribute name");
    } else {
      char* eq = FindKeyEnd(p_);
      char* end = eq;
      if (*eq != '=') {
        if (end > p_ && end[-1] == '\r') --end;
        while (end > p_ && (end[-1] == ' ' || end[-1] == '\t')) --end;
        return Fail(end, "expected '=' after attribute name");
      }
      while (end > p_ && (end[-1] == ' ' || end[-1] == '\t')) --end;
      if (end == p_) return Fail(p_, "empty attribute name");
      name = p_;
      name_size = static_cast<std::size_t>(end - p_);
      if (keep_) *end = '\0';  // maybe over the '=' itself: it is not read again
      p_ = eq;
    }
    ++p_;  // '='
    SkipBlanks();
    char* value_begin = p_;
    if (AtLineEnd() || *p_ == '#') return Fail(p_, "expected a value after '='");
    char type;
    char* text = nullptr;
    std::size_t text_size = 0;
    char* token_end = nullptr;  // the NUL after a number goes in once the line is read
    if (*p_ == '"') {
      type = 'c';
      if (!QuotedText(&text, &text_size)) return false;
    } else if (*p_ == '[') {
      type = 'x';
      if (!List(&text, &text_size)) return false;
    } else {
      type = 'r';
      // The value is checked here and read again from the text when asked for.
      token_end = ScanNumber(p_, kTokenStop);
      if (!token_end) {
        token_end = TokenEnd(p_, kTokenStop);
        double number;
        if (!ReadNumberToken(p_, token_end, &number))
          return Fail(p_, "expected a number, a quoted text or a list");
      }
      text = p_;
      text_size = static_cast<std::size_t>(token_end - p_);
      p_ = token_end;
    }
    char* value_end = p_;
    if (!LineTail("unexpected text after the value")) return false;
    if (token_end && keep_) *token_end = '\0';
    return Emit(Line{line_begin, key_begin, value_begin, value_end, line}, name, name_size, type,
                text, text_size);
  }

  // Where an attribute's line and its parts start and end.
  struct Line {
    char* begin;
    char* key;
    char* value;
    char* value_end;
    int number;
  };

  // Appends the attribute read (its line is consumed, p_ after it) and
  // indexes it: false for a name that OBJECT already has.
  __attribute__((always_inline)) bool Emit(const Line& at, char* name, std::size_t name_size,
                                           char type, char* text, std::size_t text_size) {
    if (!keep_) return Note(at.key, name, name_size);
    // The place is worked out only for a parse that keeps it.
    ObjPlace place;
    const ObjPlace* kept = nullptr;
    if (places_) {
      place = ObjPlace{Offset(at.begin), Offset(at.key), Offset(at.value), Offset(at.value_end),
                       Offset(p_)};
      kept = &place;
    }
    // Both texts lie in the text, which is below ObjText::kSizeMax.
    const std::size_t first = DocumentFill::Append(
        doc_, current_, name, static_cast<std::uint32_t>(name_size),
        FoldedHashPadded(name, name_size, key_), type, text,
        static_cast<std::uint32_t>(text_size), at.number, kept);
    if (first != ObjDocument::kNone) {
      const std::string_view dup(name, name_size);
      std::string reason = "duplicate attribute name " + MessageQuote(dup) + " (first at line " +
                           std::to_string(DocumentFill::Object(doc_, current_).attributes[first].line) +
                           ")";
      return Fail(at.key, reason.c_str());
    }
    return true;
  }

  // The common attribute line in one pass: a raw key, then a quoted text
  // without escapes or a plain number, then blanks, maybe a comment, and the
  // line's end. Anything else (and every error) goes to Attribute, which
  // reads the line again from its key: nothing is written before the line
  // is known to be one of these.
  bool QuickAttribute(char* line_begin) {
    char* key_begin = p_;
    if (current_ == ObjDocument::kNone) return Attribute(line_begin);
    char* key;
    char* key_end;
    char* eq;
    if (*key_begin == '"') {
      // A quoted key without escapes.
      key = key_begin + 1;
      key_end = FindQuotedStop(key);
      if (*key_end != '"' || key_end == key) return Attribute(line_begin);
      eq = key_end + 1;
      eq = PastBlanks(eq);
      if (*eq != '=') return Attribute(line_begin);
    } else {
      key = key_begin;
      eq = FindKeyEnd(key);
      if (*eq != '=' || eq == key) return Attribute(line_begin);
      key_end = eq;
      key_end = TrimBlanks(key, eq);  // the key's first byte is not a blank
    }
    char* value = eq + 1;
    value = PastBlanks(value);
    char type;
    char* text;
    char* text_end;  // gets the NUL
    char* value_end;
    if (*value == '"') {
      text = value + 1;
      text_end = FindQuotedStop(text);
      if (*text_end != '"') return Attribute(line_begin);
      type = 'c';
      value_end = text_end + 1;
    } else {
      text = value;
      text_end = ScanNumber(value, kTokenStop);  // read from the text when asked for
      if (!text_end) return Attribute(line_begin);
      type = 'r';
      value_end = text_end;
    }
    const int line = line_;
    char* q = value_end;
    q = PastBlanks(q);
    if (*q == '\n') {
      p_ = q + 1;
      NewLine();
    } else if (*q == '#') {
      p_ = q;
      SkipToNextLine();
    } else if (*q == '\0' || (*q == '\r' && (q[1] == '\n' || q[1] == '\0'))) {
      p_ = q;
      ConsumeLineEnd();
    } else {
      return Attribute(line_begin);
    }
    if (keep_) {
      *key_end = '\0';  // maybe over the '=' itself: it is not read again
      *text_end = '\0';
    }
    return Emit(Line{line_begin, key_begin, value, value_end, line}, key,
                static_cast<std::size_t>(key_end - key), type, text,
                static_cast<std::size_t>(text_end - text));
  }

  std::size_t n_;
  char* s_;
  char* end_;
  char* p_;
  int line_ = 1;
  char* line_start_;  // where line line_ starts
  // The first line of the attribute being read, and where it starts.
  int attr_line_ = 1;
  char* attr_start_;
  std::string_view file_;
  const LineCensus& census_;
  std::size_t next_bracket_ = 0;
  ObjDocument* doc_;
  std::string* error_;
  const bool places_;
  std::size_t current_ = ObjDocument::kNone;
  std::size_t bom_ = 0;  // bytes of a leading byte order mark
  // Objects are only checked, each made when first read.
  const bool defer_;
  bool keep_ = true;          // the object being read is made (else checked)
  bool escaped_ = false;      // Quoted met an escape
  DeferredBody body_;         // the object checked
  std::vector<std::uint64_t> seen_;  // its names: offset of the key + 1, hash
  std::size_t seen_room_ = 0;        // notes it takes before it grows
  const name_hash::Key key_ = name_hash::ProcessKey();
};

}  // namespace

namespace {

// False, with the reason in *ERROR, for a TEXT no parse may take: too large,
// or holding a NUL.
bool Parsable(std::string_view text, std::string_view file, std::string* error) {
  if (text.size() >= ObjText::kSizeMax) {
    if (error) *error = std::string(file) + ": the file is too large (2 GiB or more)";
    return false;
  }
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    if (error)
      *error = std::string(file) + ":" + std::to_string(line) + ":" +
               std::to_string(at - line_start + 1) + ": NUL byte in the file";
    return false;
  }
  return true;
}

// The lines of the N bytes at S that start with '[': every header but
// indented ones (found by the bracket alone, which lists hold too, at a
// fraction of a census's cost).
std::size_t BracketLineCount(const char* s, std::size_t n) {
  std::size_t count = 0;
  for (const char* p = s; p < s + n;) {
    const void* found = std::memchr(p, '[', static_cast<std::size_t>(s + n - p));
    if (!found) break;
    const char* at = static_cast<const char*>(found);
    count += at > s && at[-1] == '\n';
    p = at + 1;
  }
  return count;
}

// Parses the SIZE bytes at S, followed by a NUL and kReadPad zeros and kept
// by DOC, into DOC.
bool ParseKept(char* s, std::size_t size, std::string_view file, ObjDocument* doc,
               std::string* error, bool places, ObjMaking making) {
  if (places) making = ObjMaking::kAtOnce;
  // The census sizes the records made at once; objects made when read are
  // made in the size their check counted.
  LineCensus census;
  if (making == ObjMaking::kWhenRead) {
    DocumentFill::ReserveObjects(doc, BracketLineCount(s, size) + 1);
  } else {
    TakeCensus(s, size, &census);
    // Every header but indented ones starts a line with '[' (the text's
    // first byte is not counted there): room for those.
    DocumentFill::ReserveObjects(doc, census.bracket_lines.size() + 1);
    // Each object takes at most the lines up to the next such line; an
    // indented header's object, not seen here, takes the heap.
    std::size_t records = 0;
    std::size_t from = 1;
    for (const std::uint32_t line : census.bracket_lines) {
      records += DocumentFill::RecordBytes(line - from);
      from = line;
    }
    records += DocumentFill::RecordBytes(census.lines + 1 - from);
    DocumentFill::ReserveRecords(doc, records, size);
  }
  Parser parser(s, size, file, census, doc, error, places, making);
  const bool parsed = parser.Run();
  doc->Touch();
  return parsed;
}

static_assert(kParseBlockPad == kReadPad + 1, "a block's room after its text: the NUL and the pad");

}  // namespace

bool ParseObjectText(std::string_view text, std::string_view file, ObjDocument* doc,
                     std::string* error, bool places, ObjMaking making) {
  doc->Clear();
  if (!Parsable(text, file, error)) return false;
  char* copy = doc->KeepWhole(text, kReadPad);
  return ParseKept(copy, text.size(), file, doc, error, places, making);
}

bool ParseObjectBlock(ReadBlock block, std::size_t size, std::string_view file, ObjDocument* doc,
                      std::string* error, bool places, ObjMaking making) {
  doc->Clear();
  char* s = block.get();
  if (!Parsable(std::string_view(s, size), file, error)) return false;
  std::memset(s + size, 0, kParseBlockPad);
  doc->Adopt(std::move(block));
  return ParseKept(s, size, file, doc, error, places, making);
}

void ObjDocument::MakeDeferred(std::size_t i) const {
  Deferred& d = *deferred_;
  std::lock_guard<std::mutex> lock(d.mu);
  if (objects_[i].built.get()) return;  // another reader made it
  // Made in place, as the parse would have: reading never changes what a
  // document holds, and the lock keeps other readers of this object waiting.
  auto* self = const_cast<ObjDocument*>(this);
  const DeferredBody& body = d.bodies[i];
  // All the room first: a failure leaves the lines as they were, and the
  // parse below then takes none (the object was checked).
  DocumentFill::Presize(self, i, body.count);
  const LineCensus none;
  Parser parser(d.text, d.size, {}, none, self, nullptr, false);
  parser.MakeBody(i, body);
  self->objects_[i].built.set(true);
  d.unmade.fetch_sub(1, std::memory_order_release);
}

namespace {

#define MENSURA_TEXT_OF(x) #x
#define MENSURA_TEXT(x) MENSURA_TEXT_OF(x)
constexpr char kTooLarge[] =
    "larger than an object file may be (" MENSURA_TEXT(MENSURA_FILE_MAX) " bytes)";

}  // namespace

bool ReadAll(int fd, std::string* out, off_t size_hint) {
  out->clear();
  // Read straight into the text's own room, sized from the hint with a byte
  // to spare so that the end shows at once: a bounce buffer would be a
  // second copy, and on the stack 64 kB of pages touched for nothing.
  std::size_t room = size_hint > 0 ? std::min(static_cast<std::size_t>(size_hint), kFileMax) + 1
                                   : std::size_t{65536};
  std::size_t have = 0;
  out->resize(room);
  for (;;) {
    if (have == out->size()) {
      if (have > kFileMax) {
        out->clear();
        errno = EFBIG;
        return false;
      }
      out->resize(std::min(have * 2, kFileMax + 1));
    }
    ssize_t got = ::read(fd, out->data() + have, out->size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      out->clear();
      return false;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > kFileMax) {
    out->clear();
    errno = EFBIG;
    return false;
  }
  out->resize(have);
  return true;
}

namespace {

// The last mappings let go, kept for the next block of about their size: a
// text read again or a document parsed again (a reload, a parse in a loop)
// then fills pages it already has, where a fresh mapping's pages are each
// cleared by the kernel first. Two at most, each of at most kKeptMax bytes.
// The lock is only ever tried: busy (or held by a thread gone in a fork),
// a block is simply not kept or not reused.
class KeptMappings {
 public:
  struct Slot {
    char* p = nullptr;
    std::size_t size = 0;
  };
  static constexpr std::size_t kKeptMax = std::size_t{8} << 20;

  // A kept mapping of ROOM to twice ROOM bytes (its size in *SIZE), or null.
  char* Take(std::size_t room, std::size_t* size) {
    if (busy_.exchange(true, std::memory_order_acquire)) return nullptr;
    char* got = nullptr;
    for (Slot& slot : slots_) {
      if (slot.p && slot.size >= room && slot.size <= 2 * room) {
        got = slot.p;
        *size = slot.size;
        slot = Slot{};
        break;
      }
    }
    busy_.store(false, std::memory_order_release);
    return got;
  }

  // True when P (SIZE bytes) is kept; else the caller unmaps it. With both
  // slots taken the older mapping makes way: *EVICTED names it, for the
  // caller to unmap (null when none did).
  bool Keep(char* p, std::size_t size, Slot* evicted) {
    *evicted = Slot{};
    if (size > kKeptMax || busy_.exchange(true, std::memory_order_acquire)) return false;
    if (!slots_[0].p) {
      slots_[0] = Slot{p, size};
    } else if (!slots_[1].p) {
      slots_[1] = Slot{p, size};
    } else {
      *evicted = slots_[0];
      slots_[0] = slots_[1];
      slots_[1] = Slot{p, size};
    }
    busy_.store(false, std::memory_order_release);
    return true;
  }

 private:
  std::atomic<bool> busy_{false};
  Slot slots_[2];
};
KeptMappings g_kept_mappings;

}  // namespace

void ReadBlockFree::operator()(char* p) const {
  if (mapped > 0) {
    KeptMappings::Slot evicted;
    if (!reusable || !g_kept_mappings.Keep(p, mapped, &evicted)) {
      ::munmap(p, mapped);
    } else if (evicted.p) {
      ::munmap(evicted.p, evicted.size);
    }
  } else {
    delete[] p;
  }
}

ReadBlock NewReadBlock(std::size_t room, bool populate) {
  if (room < kMappedReadMin) return ReadBlock(new char[room]);
  std::size_t kept_size = 0;
  if (char* kept = g_kept_mappings.Take(room, &kept_size))
    return ReadBlock(kept, ReadBlockFree{kept_size, true});
  // Populated at once when it will be filled: one call rather than a fault a page.
  void* p = ::mmap(nullptr, room, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return ReadBlock(static_cast<char*>(p), ReadBlockFree{room, true});
}

bool ReadAll(int fd, ReadBlock* out, std::size_t* size, off_t size_hint) {
  // As the string form, into room that is never cleared first: every byte
  // kept is read, and clearing the room costs as much as the read.
  // ROOM is what reads may fill; the block has kParseBlockPad bytes more, so
  // that a parse can take it as it is.
  std::size_t room = size_hint > 0 ? std::min(static_cast<std::size_t>(size_hint), kFileMax) + 1
                                   : std::size_t{65536};
  ReadBlock text = NewReadBlock(room + kParseBlockPad);
  std::size_t have = 0;
  for (;;) {
    if (have == room) {
      if (have > kFileMax) {
        errno = EFBIG;
        return false;
      }
      const std::size_t larger = std::min(have * 2, kFileMax + 1);
      ReadBlock grown = NewReadBlock(larger + kParseBlockPad);
      std::memcpy(grown.get(), text.get(), have);
      text = std::move(grown);
      room = larger;
    }
    ssize_t got = ::read(fd, text.get() + have, room - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    // A regular file reads short only at its end: once the size its stat
    // gave is read, no read is made to see the end (one system call less).
    if (size_hint > 0 && have >= static_cast<std::size_t>(size_hint) && have < room) break;
  }
  if (have > kFileMax) {
    errno = EFBIG;
    return false;
  }
  *out = std::move(text);
  *size = have;
  return true;
}

const char* UnreadableReason(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (static_cast<std::uintmax_t>(st.st_size) > kFileMax)
    return kTooLarge;
  return nullptr;
}

int OpenObjectFile(const std::string& path, struct stat* st, std::string* error) {
  // Non-blocking, so that a FIFO swapped in after a check cannot hang the
  // open; what it opened is checked on the descriptor itself.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (error) *error = path + ": " + std::strerror(err);
    errno = err;
    return -1;
  }
  const char* reason = nullptr;
  if (fstat(fd, st) != 0) {
    int err = errno;
    ::close(fd);
    if (error) *error = path + ": " + std::strerror(err);
    errno = err;
    return -1;
  }
  if ((reason = UnreadableReason(*st)) != nullptr) {
    ::close(fd);
    if (error) *error = path + ": " + reason;
    errno = S_ISREG(st->st_mode) ? EFBIG : EINVAL;
    return -1;
  }
  return fd;
}

bool ParseObjectFile(const std::string& path, ObjDocument* doc, std::string* error) {
  struct stat st;
  int fd = OpenObjectFile(path, &st, error);
  if (fd < 0) return false;
  try {
    std::string content;
    if (!ReadAll(fd, &content, st.st_size)) {
      int err = errno;
      ::close(fd);
      if (error)
        *error = path + ": " +
                 (err == EFBIG ? kTooLarge
                               : std::strerror(err));
      return false;
    }
    ::close(fd);
    fd = -1;
    return ParseObjectText(content, path, doc, error);
  } catch (const std::bad_alloc&) {
    if (fd >= 0) ::close(fd);
    doc->Clear();
    if (error) *error = path + ": out of memory";
    return false;
  }
}

// ---------------------------------------------------------------------------
// Writer

namespace {

inline bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Raw names: no control bytes, no blank at either end (they would be trimmed).
bool PlainEnds(std::string_view name) {
  if (name.empty() || IsBlank(name.front()) || IsBlank(name.back())) return false;
  for (unsigned char c : name) {
    if (IsControl(c)) return false;
  }
  return true;
}

bool RawObjectName(std::string_view name) {
  return PlainEnds(name) && name.front() != '"' && name.find(']') == std::string_view::npos;
}

bool RawAttributeName(std::string_view name) {
  return PlainEnds(name) && name.front() != '"' && name.front() != '[' && name.front() != '#' &&
         name.find('=') == std::string_view::npos;
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  out->push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '"' && c != '\\' && !IsControl(c)) continue;
    out->append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        out->append("\\x");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
    }
  }
  out->append(text.data() + run, text.size() - run);
  out->push_back('"');
}

void AppendObjectName(std::string* out, std::string_view name) {
  out->push_back('[');
  if (RawObjectName(name)) {
    out->append(name);
  } else {
    AppendQuoted(out, name);
  }
  out->push_back(']');
}

void AppendAttributeName(std::string* out, std::string_view name) {
  if (RawAttributeName(name)) {
    out->append(name);
  } else {
    AppendQuoted(out, name);
  }
}

void AppendValue(std::string* out, char type, std::string_view text) {
  if (type == 'r') {
    if (IsNumberLiteral(text)) {
      out->append(text);
    } else {
      // Not a literal this format can read back: keep the text as a text.
      AppendQuoted(out, text);
    }
    return;
  }
  if (type != 'x') {
    AppendQuoted(out, text);
    return;
  }
  out->push_back('[');
  if (!text.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t lf = text.find('\n', start);
      AppendQuoted(out, text.substr(start, lf == std::string_view::npos ? lf : lf - start));
      if (lf == std::string_view::npos) break;
      out->append(", ");
      start = lf + 1;
    }
  }
  out->push_back(']');
}

std::string WriteObjectText(const ObjDocument& doc) {
  std::string out;
  for (std::size_t o = 0; o < doc.size(); ++o) {
    const ObjObject& obj = doc.object(o);
    if (o > 0) out.push_back('\n');
    AppendObjectName(&out, obj.name);
    out.push_back('\n');
    for (const ObjAttribute& a : obj.attributes) {
      AppendAttributeName(&out, a.name);
      out.append(" = ");
      AppendValue(&out, a.type, a.text);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace mensura

