// The object-file text format in memory: parse a text into a document of
// objects and attributes, and write a document back as canonical text
// (format: docs/object-files.md). Used by the object-file layer, the
// `mensura check` tool and the fuzz targets.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/objtext.h"
#include "platform/serial.h"
#include "platform/slottree.h"

namespace mensura {

namespace name_hash {
struct Key;
}

// Room for a text read to be looked at and let go, or kept by the parse
// made in it. From kMappedReadMin bytes it is a mapping of its own,
// returned whole to the system when let go: a freed heap block would stay
// resident.
inline constexpr std::size_t kMappedReadMin = 64 * 1024;
struct ReadBlockFree {
  std::size_t mapped = 0;  // the mapping's size, or 0: from the heap
  // An anonymous read-write mapping of NewReadBlock's, which may be kept
  // for the next block when let go (a mapped file never is).
  bool reusable = false;
  void operator()(char* p) const;
};
using ReadBlock = std::unique_ptr<char[], ReadBlockFree>;
// POPULATE: a mapping's pages are made at once (for room that will be filled).
ReadBlock NewReadBlock(std::size_t room, bool populate = true);  // throws std::bad_alloc

// Room for a parse's records (its objects' attribute arrays and index
// tables), taken at once in the size the census gives: one allocation, and
// for a large file one mapping populated in one call, rather than a heap
// that grows a fault at a time. Freed whole with the document.
class DocArena {
 public:
  // POPULATE as for NewReadBlock: when BYTES is a close bound of what is taken.
  DocArena(std::size_t bytes, bool populate)
      : block_(NewReadBlock(bytes, populate)), free_(block_.get()), end_(block_.get() + bytes) {}
  DocArena(const DocArena&) = delete;
  DocArena& operator=(const DocArena&) = delete;
  // BYTES at ALIGN (a power of two, at most 16), or null when they no longer fit.
  void* Take(std::size_t bytes, std::size_t align) {
    const auto at = reinterpret_cast<std::uintptr_t>(free_);
    char* p = free_ + ((align - (at & (align - 1))) & (align - 1));
    if (p > end_ || static_cast<std::size_t>(end_ - p) < bytes) return nullptr;
    free_ = p + bytes;
    return p;
  }
  bool Holds(const void* p) const {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return at >= reinterpret_cast<std::uintptr_t>(block_.get()) &&
           at < reinterpret_cast<std::uintptr_t>(end_);
  }

 private:
  ReadBlock block_;
  char* free_;
  char* end_;
};

// Takes from a document's arena while it has room, else from the heap. What
// lies in the arena is never freed alone. A copy of a container gets the
// heap (a copied document owns its records); a move keeps its arena, so a
// container must not outlive the document whose arena it uses.
template <typename T>
class DocAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  DocAllocator() = default;
  explicit DocAllocator(DocArena* arena) : arena_(arena) {}
  template <typename U>
  DocAllocator(const DocAllocator<U>& other) : arena_(other.arena()) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (arena_) {
      if (void* p = arena_->Take(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (arena_ && arena_->Holds(p)) return;
    std::allocator<T>().deallocate(p, n);
  }
  DocAllocator select_on_container_copy_construction() const { return DocAllocator(); }
  DocArena* arena() const { return arena_; }
  friend bool operator==(const DocAllocator& a, const DocAllocator& b) {
    return a.arena_ == b.arena_;
  }
  friend bool operator!=(const DocAllocator& a, const DocAllocator& b) { return !(a == b); }

 private:
  DocArena* arena_ = nullptr;
};

// One attribute: a named text (NAME, TEXT) like a slot of a tree, so that a
// tree can be a view of a document's object (CBSTree::View). TYPE is 'r'
// (number), 'c' (text) or 'x' (list). TEXT is the number's literal as
// written, the text, or the list's elements joined by line feeds; number()
// is the number, or what atof reads from the text. It is read from the text
// when asked for rather than kept: few attributes are ever read as numbers,
// and a parse holds millions (32 bytes each).
// Its LINE and TYPE are CPairNode's, laid out around the texts.
struct ObjAttribute : CPairNode {
  using CPairNode::CPairNode;
  ObjAttribute() = default;
  double number() const;
};
static_assert(sizeof(void*) != 8 || (sizeof(ObjAttribute) == 32 && offsetof(CPairNode, text) == 16),
              "an attribute packs into 32 bytes, each text's pointer word-aligned");

// Where an attribute sits in the parsed text (byte offsets): the start of
// its first line, its key, its value, and the end of the line holding the
// value's end (past the line feed, or the text's end). A text is less than
// 4 GiB (ObjText::kSizeMax), so 32 bits hold them. Kept beside the
// attributes rather than in them: only a commit needs them, and a parse kept
// for reading forgets them (ObjDocument::DropPlaces).
struct ObjPlace {
  std::uint32_t line_begin = 0;
  std::uint32_t key_begin = 0;
  std::uint32_t value_begin = 0;
  std::uint32_t value_end = 0;
  std::uint32_t line_end = 0;
};

using ObjAttributes = std::vector<ObjAttribute, DocAllocator<ObjAttribute>>;

// Whether an object's attributes are made: a parse may leave each object's
// lines, checked, to be read when it is first asked for (ObjMaking). Set
// once, with release, after the attributes are.
class ObjBuilt {
 public:
  ObjBuilt() = default;
  ObjBuilt(const ObjBuilt& other) noexcept : built_(other.get()) {}
  ObjBuilt& operator=(const ObjBuilt& other) noexcept {
    built_.store(other.get(), std::memory_order_relaxed);
    return *this;
  }
  bool get() const { return built_.load(std::memory_order_acquire); }
  void set(bool built) { built_.store(built, std::memory_order_release); }

 private:
  std::atomic<bool> built_{true};
};

struct ObjObject {
  ObjText name;
  int line = 0;                // line of the header, from 1
  std::uint32_t header_end = 0;  // end of the header's line (past the line feed)
  // Read through ObjDocument, which makes the attributes when they are not.
  ObjBuilt built;
  ObjAttributes attributes;
  // The attributes' places, one each in the same order, in a document that
  // has them (ObjDocument::HasPlaces); documents that are not parses of a
  // file (held writes) leave them empty.
  std::vector<ObjPlace> places;
};
// Moved, not copied, when a document's objects grow.
static_assert(std::is_nothrow_move_constructible_v<ObjObject>);

// A parsed file: its objects in file order, with keyed lookups of objects
// and attributes (names match ignoring ASCII case).
class ObjDocument {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  ObjDocument() = default;
  // A copy owns copies of every text (none in a store of its own).
  ObjDocument(const ObjDocument& other)
      : objects_(other.objects()),
        object_index_(other.object_index_),
        attribute_index_(other.attribute_index_) {}
  ~ObjDocument() { ReleaseRecords(); }
  ObjDocument& operator=(const ObjDocument& other) {
    if (this != &other) {
      ObjDocument copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ObjDocument(ObjDocument&&) = default;
  ObjDocument& operator=(ObjDocument&& other) noexcept {
    if (this != &other) {
      // The records go before the arena they may lie in.
      ReleaseRecords();
      objects_ = std::move(other.objects_);
      object_index_ = std::move(other.object_index_);
      attribute_index_ = std::move(other.attribute_index_);
      serial_ = std::move(other.serial_);
      deferred_ = std::move(other.deferred_);
      arena_ = std::move(other.arena_);
      store_ = std::move(other.store_);
      store_free_ = other.store_free_;
      store_room_ = other.store_room_;
      store_next_ = other.store_next_;
    }
    return *this;
  }

  // Every object, made (the whole document is made first).
  const std::vector<ObjObject>& objects() const {
    MakeAll();
    return objects_;
  }
  std::size_t size() const { return objects_.size(); }
  const ObjObject& object(std::size_t i) const {
    Make(i);
    return objects_[i];
  }
  // How many objects of a parse that makes them when read still wait to be
  // made (nothing else ever sees them unmade).
  std::size_t UnmadeObjects() const;

  // Position of the object / attribute, or kNone.
  std::size_t FindObject(std::string_view name) const;
  std::size_t FindAttribute(std::size_t object, std::string_view name) const;
  const ObjAttribute* Find(std::string_view object, std::string_view attribute) const;

  // Appends an object / attribute (the caller keeps names unique).
  std::size_t AddObject(ObjObject object);
  // Appends OBJECT unless one of its name is there already (then kNone, and
  // nothing changes): the name hashed once for both.
  std::size_t AddObjectUnique(ObjObject object);
  // PLACE (when given) goes into the object's places beside it.
  std::size_t AddAttribute(std::size_t object, ObjAttribute attribute,
                           const ObjPlace* place = nullptr);
  // Moves ATTRIBUTE in unless OBJECT already has one of its name: then
  // returns that one's position and leaves ATTRIBUTE as it was (an lvalue,
  // so that the caller may read it after a refusal).
  std::size_t AddAttributeUnique(std::size_t object, ObjAttribute& attribute, bool* added);
  // For in-place changes of an attribute's type, text and number, or an
  // object's positions and places; never of a name (the index holds them).
  ObjAttribute& MutableAttribute(std::size_t object, std::size_t attribute) {
    Make(object);
    serial_.Touch();
    return objects_[object].attributes[attribute];
  }
  ObjObject& MutableObject(std::size_t object) {
    Make(object);
    serial_.Touch();
    return objects_[object];
  }
  void Clear();
  // Room for TEXT_BYTES of kept texts. ENTRIES, an upper bound of the
  // objects and attributes to come, is not needed: each object's index is
  // sized from the room its attributes were given (AddObject).
  void Reserve(std::size_t entries, std::size_t text_bytes);
  // A copy of TEXT in the document's own store, for the document's names and
  // values: valid while the document lives (a move keeps it valid).
  ObjText Keep(std::string_view text);
  // For the parser: the whole TEXT copied into the store with a NUL after it
  // and PAD more zero bytes (room for wide loads), to cut the document's
  // names and values out of in place.
  char* KeepWhole(std::string_view text, std::size_t pad);
  // For the parser: a new last attribute of OBJECT, filled in place and then
  // indexed by IndexLastAttribute, which returns the position of an earlier
  // attribute of the same name (the new one then stays unindexed) or kNone.
  // Neither takes a new serial: the parse calls Touch when it is done.
  ObjAttribute& AppendAttribute(std::size_t object) {
    return objects_[object].attributes.emplace_back();
  }
  // The same made in one step, its texts viewing NAME and TEXT where they
  // lie (ObjText::ViewOf): for a reader of whole records (a parse image).
  void AppendAttribute(std::size_t object, const char* name, std::uint32_t name_size, int line,
                       const char* text, std::uint32_t text_size, char type) {
    objects_[object].attributes.emplace_back(name, name_size, line, text, text_size, type);
  }
  // For a reader that has the counts up front (a parse image): room for
  // OBJECTS objects and their index, taken once rather than grown.
  void ReserveObjects(std::size_t objects);
  // For parse images, which keep each object's attribute index rather than
  // build it at every load: the slots of OBJECT's index with its names
  // hashed by KEY, AttributeSlotCount of them for its attributes (the size
  // any index is first given for that many entries).
  std::vector<std::uint32_t> AttributeSlots(std::size_t object, const name_hash::Key& key) const;
  static std::size_t AttributeSlotCount(std::size_t attributes);
  // Gives OBJECT, whose attributes were appended without IndexLastAttribute,
  // the index of SLOTS (as AttributeSlots made them with the process's
  // key; any alignment); HASHES holds the low 32 bits of each attribute
  // name's FoldedHash. False, the object left unindexed, unless every
  // attribute is found through them under its name and each lies in one
  // slot: a damaged index, or two attributes of one name, is refused.
  bool TakeAttributeSlots(std::size_t object, const char* slots, const std::uint32_t* hashes);
  // For the parser keeping places: where OBJECT's last attribute sits.
  void AppendPlace(std::size_t object, const ObjPlace& place) {
    objects_[object].places.push_back(place);
  }
  // Takes BLOCK into the store, for texts that the records view where they
  // lie (an image's names and values, read once and not copied again).
  void Adopt(std::unique_ptr<char[]> block) { store_.push_back(ReadBlock(block.release())); }
  void Adopt(ReadBlock block) { store_.push_back(std::move(block)); }
  // True when every attribute has its place: a parse, or what a commit made
  // of one, that has not dropped them.
  bool HasPlaces() const;
  // Forgets the places (a parse kept for reading: a commit then parses the
  // file afresh). Reads see no change, so the serial stays.
  void DropPlaces();
  std::size_t IndexLastAttribute(std::size_t object);
  // The same with the name's FoldedHash, which the parser has at hand.
  std::size_t IndexLastAttribute(std::size_t object, std::uint64_t hash);
  void Touch() { serial_.Touch(); }
  // Changes with every change through the members above (a copy or a move
  // takes a new one): equal serials mean equal content.
  std::uint64_t serial() const { return serial_.value(); }

 private:
  // Open addressing over positions (of the objects, or of one object's
  // attributes), linear probing from the home slot, the low bits of the
  // name's hash (32 bits of FoldedHash). A slot is 4 bytes: the position in
  // the bits below the table's size and the hash's bits above them, so a
  // probe reads a name only when those match. One small index per object
  // rather than one over everything: a slot needs no object number, and an
  // object's index is sized for its own attributes.
  struct Index {
    std::vector<std::uint32_t, DocAllocator<std::uint32_t>> slots;  // a power of two, or none
    std::size_t used = 0;
  };
  // A table is at most three quarters full, so no position is its size
  // less one, and no slot in use has every bit set.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  // The position in INDEX of the entry whose name (NAME_OF(position)) equals
  // NAME, or kNone; *FREE (when given) gets the free slot where the search ended.
  template <typename NameOf>
  static std::size_t Lookup(const Index& index, std::uint32_t hash, std::string_view name,
                            NameOf name_of, std::size_t* free);
  // Puts POSITION, of hash HASH, into a free slot of INDEX (room made).
  static void Place(Index* index, std::uint32_t hash, std::size_t position);
  // IndexLastAttribute with the name's hash, inline for the parser (which
  // gets at it through DocumentFill).
  std::size_t IndexLast(std::size_t object, std::uint64_t hash);
  // AddObject for a name whose hash the caller has.
  std::size_t AddObjectHashed(ObjObject object, std::uint32_t hash);
  friend struct DocumentFill;
  // Makes room in INDEX for the entry at POSITION (at most three quarters
  // full, counting every position below it). The slots keep only some bits
  // of each hash: a larger table hashes the names again (NAME_OF).
  template <typename NameOf>
  static void MakeRoom(Index* index, std::size_t position, NameOf name_of);
  template <typename NameOf>
  static void Resize(Index* index, std::size_t count, NameOf name_of);
  // Room for COUNT entries in INDEX, which holds none.
  static void Presize(Index* index, std::size_t count);
  // Indexes the last attribute of OBJECT, whose name no other has.
  void IndexAttribute(std::size_t object, std::uint32_t hash);

  // Empties the objects and indexes (before their arena goes).
  void ReleaseRecords() {
    objects_.clear();
    object_index_ = Index();
    attribute_index_.clear();
    deferred_.reset();
  }

  // Makes object I's attributes if they are not made yet. Readers in many
  // threads may ask at once: one makes them, under the document's lock.
  void Make(std::size_t i) const {
    if (!objects_[i].built.get()) MakeDeferred(i);
  }
  void MakeAll() const {
    if (deferred_) MakeEveryDeferred();
  }
  void MakeDeferred(std::size_t i) const;
  void MakeEveryDeferred() const;

  // The lines of the objects a parse left to be made, and its lock.
  struct Deferred;
  struct DeferredFree {
    void operator()(Deferred* d) const;
  };
  std::unique_ptr<Deferred, DeferredFree> deferred_;

  std::vector<ObjObject> objects_;
  Index object_index_;
  std::vector<Index> attribute_index_;  // one per object
  ContentSerial serial_;
  // The parse's records, when it took room for them (DocumentFill).
  std::unique_ptr<DocArena> arena_;
  // The kept texts, in blocks that never move.
  std::vector<ReadBlock> store_;
  char* store_free_ = nullptr;
  std::size_t store_room_ = 0;
  std::size_t store_next_ = 0;  // size of the next block, 0: the default
};

// When a parse makes its objects' attributes: all at once, or each object's
// when it is first read. The second checks every line as fully (the same
// texts fail, with the same errors) and makes no records for objects never
// read: most objects of a large file. A parse keeping places makes them at once.
enum class ObjMaking { kAtOnce, kWhenRead };

// Parses TEXT; FILE names it in messages. Returns true and fills *DOC, or
// false with *ERROR = "FILE:LINE:COLUMN: reason" (DOC then unspecified).
// PLACES: the document keeps each attribute's place, which only a commit
// into the text (or a parse image) needs.
bool ParseObjectText(std::string_view text, std::string_view file, ObjDocument* doc,
                     std::string* error, bool places = true,
                     ObjMaking making = ObjMaking::kAtOnce);

// Bytes a block needs after its text for ParseObjectBlock: a NUL and room
// for the parser's wide loads.
inline constexpr std::size_t kParseBlockPad = 17;
// As ParseObjectText for the SIZE bytes at the start of BLOCK, which has
// kParseBlockPad more bytes of room after them: the text is parsed where it
// lies and the document keeps BLOCK (its names and values are cut out of
// it), with no copy of the text.
bool ParseObjectBlock(ReadBlock block, std::size_t size, std::string_view file, ObjDocument* doc,
                      std::string* error, bool places = true,
                      ObjMaking making = ObjMaking::kAtOnce);

// Reads the rest of the open descriptor FD into *OUT (SIZE_HINT: the size
// expected, or 0); false, with errno set, on a read error, and with errno
// EFBIG when there are more than kFileMax bytes (a file that grew).
bool ReadAll(int fd, std::string* out, off_t size_hint);
// The same as ReadAll into *OUT, *SIZE bytes of it, for a text that is only
// looked at and let go, or parsed in place (ParseObjectBlock): its room is
// not cleared before the read, and kParseBlockPad bytes of it are left
// after the text.
bool ReadAll(int fd, ReadBlock* out, std::size_t* size, off_t size_hint);

// Why a file of status ST is not read as an object file ("not a regular
// file", too large), or null when it may be read.
const char* UnreadableReason(const struct stat& st);

// Opens PATH for reading (never blocking on a FIFO put in its place) when
// it is a regular file that UnreadableReason accepts; else -1 with *ERROR
// = the reason and errno set (ENOENT for a missing file).
int OpenObjectFile(const std::string& path, struct stat* st, std::string* error);

// Reads and parses the file at PATH by the rules above; a failure gives
// "PATH: reason" (out of memory included).
bool ParseObjectFile(const std::string& path, ObjDocument* doc, std::string* error);

// The canonical text of DOC: parsing it gives the same objects, attributes,
// types and texts.
std::string WriteObjectText(const ObjDocument& doc);

// TEXT quoted for a message: control bytes, quotes and backslashes escaped
// as in the file format, and cut after kMessageQuoteMax bytes ("...").
inline constexpr std::size_t kMessageQuoteMax = 64;
std::string MessageQuote(std::string_view text);

// What atof reads from TEXT (the number of a text or list attribute).
double LeadingNumber(std::string_view text);

// Pieces of the canonical form, shared with the commit of single attributes.
void AppendObjectName(std::string* out, std::string_view name);  // "[NAME]" or ["NAME"]
void AppendAttributeName(std::string* out, std::string_view name);
void AppendQuoted(std::string* out, std::string_view text);
// The value of an attribute: the literal for 'r', a quoted text for 'c', a
// list of quoted elements for 'x'.
void AppendValue(std::string* out, char type, std::string_view text);

}  // namespace mensura
