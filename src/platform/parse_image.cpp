#include "platform/parse_image.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/digest.h"
#include "platform/hash.h"
#include "platform/limits.h"

namespace mensura {

namespace {

// ---------------------------------------------------------------------------
// The image's bytes: a header, the object records, the attribute records,
// then the names and texts, each followed by a NUL. Numbers are in the
// machine's own order: an image never leaves the build (and so the machine)
// that made it.

constexpr char kMagic[8] = {'M', 'E', 'N', 'S', 'I', 'M', 'G', '\n'};
// Moves on with any change of the records below or of what they hold.
constexpr std::uint32_t kImageVersion = 4;
constexpr std::size_t kBuildIdMax = 32;

struct ImageHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t header_size;
  std::uint32_t object_record;     // sizeof(ImageObject)
  std::uint32_t attribute_record;  // sizeof(ImageAttribute)
  std::uint32_t layout_object;     // sizeof(ObjObject) of the build
  std::uint32_t layout_attribute;  // sizeof(ObjAttribute) of the build
  std::uint8_t build_id[kBuildIdMax];
  std::uint32_t build_id_size;
  std::uint32_t objects;
  std::uint64_t attributes;
  std::uint64_t strings;  // bytes of names and texts, NULs included
  std::uint64_t slots;    // of every object's attribute index, 4 bytes each
  std::uint64_t text_size;
  std::uint64_t text_a;
  std::uint64_t text_b;
  std::uint64_t name_check;  // NameCheck of the key the slots were hashed with
};

struct ImageObject {
  std::uint32_t name;
  std::uint32_t name_size;
  std::int32_t line;
  std::uint32_t header_end;
  std::uint64_t attributes;  // how many; they follow the previous object's
};

struct ImageAttribute {
  std::uint32_t name;
  std::uint32_t name_size;
  std::uint32_t text;
  std::uint32_t text_size;
  std::int32_t line;
  char type;
  char pad[3];
};

// After the attribute records, each object's attribute index in turn
// (ObjDocument::AttributeSlots), so that a load need not build it: 4-byte
// slots, AttributeSlotCount of them for the object's attributes.
//
// Whole words each, so that records follow one another aligned; the tests
// and the fuzz target lay images out by these sizes. An image holds no
// attribute's place in the text: it is taken only by processes that read,
// and a commit parses the file afresh (ObjDocument::HasPlaces).
static_assert(sizeof(ImageHeader) == 128 && sizeof(ImageObject) == 24 &&
              sizeof(ImageAttribute) == 24);

// ---------------------------------------------------------------------------
// The build's identity: the GNU build id note of the object holding this
// code (the tool, or the shared library). Without one, images stay off.

struct BuildId {
  std::uint8_t bytes[kBuildIdMax] = {};
  std::uint32_t size = 0;
};

int FindBuildId(struct dl_phdr_info* info, std::size_t, void* data) {
  const auto here = reinterpret_cast<ElfW(Addr)>(&FindBuildId);
  bool mine = false;
  for (int i = 0; i < info->dlpi_phnum && !mine; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
    mine = ph.p_type == PT_LOAD && here >= start && here - start < ph.p_memsz;
  }
  if (!mine) return 0;
  auto* out = static_cast<BuildId*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    std::size_t left = ph.p_memsz;
    while (left >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, p, sizeof note);
      const std::size_t name = (note.n_namesz + 3) & ~std::size_t{3};
      const std::size_t desc = (note.n_descsz + 3) & ~std::size_t{3};
      if (sizeof note + name + desc > left) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(p + sizeof note, "GNU", 4) == 0 && note.n_descsz > 0 &&
          note.n_descsz <= kBuildIdMax) {
        std::memcpy(out->bytes, p + sizeof note + name, note.n_descsz);
        out->size = note.n_descsz;
        return 1;
      }
      p += sizeof note + name + desc;
      left -= sizeof note + name + desc;
    }
  }
  return 1;
}

const BuildId& ThisBuild() {
  static const BuildId id = [] {
    BuildId found;
    dl_iterate_phdr(FindBuildId, &found);
    return found;
  }();
  return id;
}

// ---------------------------------------------------------------------------
// The folder

std::atomic<bool> g_enabled{false};
std::mutex g_folder_mutex;
// Under g_folder_mutex: the folder; the folder opened when images were
// turned on, if it was private then (-1 else); and whether the process's
// digest key is the folder's, without which no image in it can match.
std::string g_folder;
int g_folder_fd = -1;
bool g_keyed = false;
// Whether an image may be taken at all (a folder opened and keyed), read
// without the lock before a text is digested for one: without it the text
// is only read and parsed.
std::atomic<bool> g_takes{false};

std::string Folder() {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  return g_folder;
}

// The process owner, asked once: every folder and file is checked against it.
uid_t Owner() {
  static const uid_t uid = ::geteuid();
  return uid;
}

std::string DefaultFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/mensura";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/mensura";
  return {};
}

// Whether the open folder FD may hold images: a folder of this process's
// owner that no one else may enter.
bool PrivateFolder(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == Owner() &&
         (st.st_mode & 077) == 0;
}

// The folder, opened without following a symbolic link in its last part;
// -1 when it is missing or not private. With CREATE, a missing folder (and
// a missing parent, the cache base) is made first.
int OpenFolder(const std::string& folder, bool create) {
  if (folder.empty()) return -1;
  if (create) {
    const std::size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0) ::mkdir(folder.substr(0, slash).c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!PrivateFolder(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---------------------------------------------------------------------------
// The name hash's key of the kept indexes

// What tells the key an image's slots were hashed with, without the key: a
// known name's hash under it (the folder, which holds the key itself, is
// the only place it is written).
std::uint64_t NameCheck(const name_hash::Key& key) {
  return FoldedHash("mensura parse image slots", key);
}

// The name hash's key of the processes sharing the folder whose digest key
// comes from SEED: other words of the same secret.
name_hash::Key NameKeyOf(const DigestSeed& seed) {
  auto mix = [](std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  };
  const std::uint64_t words[2] = {mix(seed.lo ^ 0x6E616D65206B6579ull) ^ mix(seed.hi),
                                  mix(seed.hi ^ 0x736C6F7473206F66ull) ^ mix(seed.lo + 1)};
  return name_hash::KeyOfWords(words);
}

// ---------------------------------------------------------------------------
// Reading

// The smallest page there is: what lies past a mapped file's end, to the
// end of its last page, reads as zeros.
constexpr std::size_t kPage = 4096;

// The record at OFFSET of BYTES, copied out (the bytes need not be aligned).
template <typename T>
T RecordAt(std::string_view bytes, std::size_t offset) {
  T out;
  std::memcpy(&out, bytes.data() + offset, sizeof out);
  return out;
}

// The text at OFFSET of SIZE bytes in STRINGS, or false when it does not
// lie wholly inside them with its NUL after it.
inline bool TextAt(std::string_view strings, std::uint32_t offset, std::uint32_t size,
                   std::string_view* out) {
  // In 64 bits the sum of two 32-bit numbers cannot wrap.
  const std::uint64_t end = std::uint64_t{offset} + size;
  if (end >= strings.size() || strings[end] != '\0') return false;
  *out = std::string_view(strings.data() + offset, size);
  return true;
}

// 'r', 'c' or 'x', in one test of a bit.
inline bool IsAttributeType(char type) {
  constexpr std::uint32_t kTypes = 1u << ('c' - 'c') | 1u << ('r' - 'c') | 1u << ('x' - 'c');
  const auto at = static_cast<std::uint32_t>(static_cast<unsigned char>(type)) - 'c';
  return at < 32 && ((kTypes >> at) & 1) != 0;
}

// Fills *DOC from the image BYTES of the text KEY names. With HELD (the
// mapping BYTES lie in, made by MapImageFile for this call) the document
// takes the mapping and its records view the names and texts where they
// lie; else they are copied into the document's store.
bool ReadImage(std::string_view bytes, const ImageTextKey& key, ObjDocument* doc,
               ReadBlock held) {
  doc->Clear();
  if (bytes.size() < sizeof(ImageHeader)) return false;
  const ImageHeader h = RecordAt<ImageHeader>(bytes, 0);
  const BuildId& build = ThisBuild();
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kImageVersion ||
      h.header_size != sizeof(ImageHeader) || h.object_record != sizeof(ImageObject) ||
      h.attribute_record != sizeof(ImageAttribute) || h.layout_object != sizeof(ObjObject) ||
      h.layout_attribute != sizeof(ObjAttribute))
    return false;
  if (build.size == 0 || h.build_id_size != build.size ||
      std::memcmp(h.build_id, build.bytes, build.size) != 0)
    return false;
  if (h.text_size != key.size || h.text_a != key.a || h.text_b != key.b) return false;
  // A parse holds at most one object or attribute a line, and its texts
  // come from the text's own bytes with a NUL each: counts beyond that are
  // no parse of this text, and are refused before any room is taken.
  const std::uint64_t lines_max = key.size + 1;
  if (h.objects > lines_max || h.attributes > lines_max ||
      h.objects + h.attributes > lines_max || h.strings > key.size + 2 * lines_max)
    return false;
  // An index has fewer than four slots an attribute, and four at most for
  // an object of none.
  if (h.slots > 4 * (h.objects + h.attributes)) return false;
  const std::uint64_t records = sizeof(ImageHeader) + h.objects * sizeof(ImageObject) +
                                h.attributes * sizeof(ImageAttribute) + h.slots * 4;
  if (records > bytes.size() || bytes.size() - records != h.strings) return false;
  // The names and texts stay in one piece, each followed by its NUL, and the
  // records view them there: in the mapping, or in one copy of them.
  std::string_view strings = bytes.substr(records);
  // A mapped image is readable to the end of its last page (zeros past the
  // file's end): a name that ends 16 bytes or more before that is hashed
  // sixteen bytes at once. Names copied into the store are hashed plainly.
  const char* hash_end =
      held ? bytes.data() + (bytes.size() + kPage - 1) / kPage * kPage - 16 : nullptr;
  if (held) {
    doc->Adopt(std::move(held));
  } else {
    doc->Reserve(h.objects + h.attributes, h.strings);
    strings = doc->Keep(strings).view();
  }
  // Every object and its index sized once: nothing regrows or hashes again.
  doc->ReserveObjects(h.objects);
  const char* object_at = bytes.data() + sizeof(ImageHeader);
  const char* attribute_at = object_at + h.objects * sizeof(ImageObject);
  const char* slot_at = attribute_at + h.attributes * sizeof(ImageAttribute);
  std::uint64_t attributes_left = h.attributes;
  std::uint64_t slots_left = h.slots;
  const name_hash::Key& hash_key = name_hash::ProcessKey();
  // The kept indexes serve a process hashing names with their key (one
  // sharing the folder's); any other builds each object's index.
  const bool kept_index = h.name_check == NameCheck(hash_key);
  std::vector<std::uint32_t> hashes;
  for (std::uint32_t o = 0; o < h.objects; ++o, object_at += sizeof(ImageObject)) {
    ImageObject io;
    std::memcpy(&io, object_at, sizeof io);
    std::string_view name;
    if (!TextAt(strings, io.name, io.name_size, &name) || name.empty() || io.line <= 0 ||
        io.header_end > key.size || io.attributes > attributes_left)
      return false;
    const std::size_t slots = ObjDocument::AttributeSlotCount(io.attributes);
    if (slots > slots_left) return false;
    slots_left -= slots;
    attributes_left -= io.attributes;
    if (kept_index) hashes.resize(io.attributes);
    ObjObject object;
    object.name = ObjText::View(name.data(), name.size());
    object.line = io.line;
    object.header_end = io.header_end;
    object.attributes.reserve(io.attributes);
    const std::size_t at = doc->AddObjectUnique(std::move(object));
    if (at == ObjDocument::kNone) return false;
    for (std::uint64_t i = 0; i < io.attributes; ++i, attribute_at += sizeof(ImageAttribute)) {
      ImageAttribute ia;
      std::memcpy(&ia, attribute_at, sizeof ia);
      std::string_view attribute_name, text;
      if (!TextAt(strings, ia.name, ia.name_size, &attribute_name) || attribute_name.empty() ||
          !TextAt(strings, ia.text, ia.text_size, &text) || !IsAttributeType(ia.type) ||
          ia.line <= 0)
        return false;
      // Its texts view the strings: TextAt bounded their sizes by the image's.
      doc->AppendAttribute(at, attribute_name.data(), ia.name_size, ia.line, text.data(),
                           ia.text_size, ia.type);
      const std::uint64_t hash =
          hash_end && attribute_name.data() + attribute_name.size() <= hash_end
              ? FoldedHashPadded(attribute_name.data(), attribute_name.size(), hash_key)
              : FoldedHash(attribute_name, hash_key);
      if (kept_index)
        hashes[i] = static_cast<std::uint32_t>(hash);
      else if (doc->IndexLastAttribute(at, hash) != ObjDocument::kNone)
        return false;
    }
    if (kept_index && !doc->TakeAttributeSlots(at, slot_at, hashes.data())) return false;
    slot_at += slots * 4;
  }
  doc->Touch();
  return attributes_left == 0 && slots_left == 0;
}

// The whole regular file FD of this process's owner, not writable by
// others, of 1 to MAX bytes, mapped for reading into *OUT (*SIZE bytes);
// false otherwise. Mapped rather than read: its pages are the file's, in
// the page cache already, and need neither fresh memory nor a copy. An
// image is never changed in place (it is written whole and renamed in), so
// the bytes checked are the bytes read later.
bool MapImageFile(int fd, std::size_t max, ReadBlock* out, std::size_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != Owner() ||
      (st.st_mode & 022) != 0 || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > max)
    return false;
  const std::size_t want = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, want, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return false;
  *out = ReadBlock(static_cast<char*>(p), ReadBlockFree{want});
  *size = want;
  return true;
}

// ---------------------------------------------------------------------------
// Writing

bool WriteImageBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A fresh file in the folder FD, made by this call alone (O_EXCL, mode
// 0600); its name in *NAME, or -1.
int CreateImageTemporary(int dir, std::string* name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r)
      r = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull + attempt;
    char buf[40];
    std::snprintf(buf, sizeof buf, ".new-%016llx", static_cast<unsigned long long>(r));
    int fd = ::openat(dir, buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *name = buf;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// The largest image a text of SIZE bytes can have.
std::uint64_t ImageMax(std::uint64_t size) {
  const std::uint64_t lines = size + 1;
  return sizeof(ImageHeader) + lines * (sizeof(ImageAttribute) + 16) + size + 2 * lines;
}

// ---------------------------------------------------------------------------
// The folder's digest key
//
// Images are named by, and hold, their text's digest, which is keyed
// (platform/digest.h): every process using a folder digests with the key
// kept in it, a file "key" of 16 random bytes, private like the images,
// written by the first process that stores an image there.

constexpr char kKeyFile[] = "key";

// The key kept in the folder DIR, if it has a sound one.
bool ReadFolderKey(int dir, DigestSeed* seed) {
  int fd = ::openat(dir, kKeyFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::uint64_t words[3];
  const bool sound = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == Owner() &&
                     (st.st_mode & 077) == 0 && st.st_size == 16 &&
                     ::read(fd, words, sizeof words) == 16;
  ::close(fd);
  if (!sound) return false;
  *seed = DigestSeed{words[0], words[1]};
  return true;
}

// Makes the process's key the folder's when the folder has none yet (a
// private file written whole, then linked in under its name, so that no
// one ever reads a part of a key); true when the process's key is the
// folder's key after the call.
bool ShareKey(int dir) {
  const DigestSeed mine = digest_seed();
  DigestSeed kept;
  if (ReadFolderKey(dir, &kept)) return kept == mine;
  std::string temporary;
  int fd = CreateImageTemporary(dir, &temporary);
  if (fd < 0) return false;
  const std::uint64_t words[2] = {mine.lo, mine.hi};
  bool written =
      WriteImageBytes(fd, std::string_view(reinterpret_cast<const char*>(words), sizeof words)) &&
      ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  const bool linked = written && ::linkat(dir, temporary.c_str(), dir, kKeyFile, 0) == 0;
  ::unlinkat(dir, temporary.c_str(), 0);
  if (linked) return true;
  // Another process was first: its key is the folder's.
  return ReadFolderKey(dir, &kept) && kept == mine;
}

}  // namespace

// ---------------------------------------------------------------------------

bool parse_image_enable(const std::string& folder) {
  std::string chosen = folder.empty() ? DefaultFolder() : folder;
  if (chosen.empty() || ThisBuild().size == 0) {
    parse_image_disable();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    if (g_folder_fd >= 0) ::close(g_folder_fd);
    g_folder = std::move(chosen);
    // Opened once, for every image this process takes; a folder made later
    // (by this process's first image) is opened then.
    g_folder_fd = OpenFolder(g_folder, false);
    DigestSeed seed;
    g_keyed = g_folder_fd >= 0 && ReadFolderKey(g_folder_fd, &seed);
    g_takes.store(g_keyed, std::memory_order_relaxed);
    if (g_keyed) {
      digest_use_seed(seed);
      // Taken when no name was hashed yet (the tool turns images on first):
      // then the images' kept indexes serve this process.
      name_hash::OfferKey(NameKeyOf(seed));
    }
  }
  g_enabled.store(true, std::memory_order_release);
  return true;
}

void parse_image_disable() {
  g_enabled.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  if (g_folder_fd >= 0) ::close(g_folder_fd);
  g_folder_fd = -1;
  g_keyed = false;
  g_takes.store(false, std::memory_order_relaxed);
}

bool parse_image_enabled() { return g_enabled.load(std::memory_order_acquire); }

bool parse_image_may_hold(std::uint64_t size) {
  return size >= kImageMinText && size <= kImageMaxText && parse_image_enabled() &&
         g_takes.load(std::memory_order_relaxed);
}

std::string parse_image_file(const ImageTextKey& key) {
  // Hexadecimal digits written out: the name is made at every take, and
  // nine snprintf calls cost more than the rest of finding the file.
  static constexpr char kHex[] = "0123456789abcdef";
  const BuildId& build = ThisBuild();
  std::string name;
  name.reserve(3 * 16 + 1 + 16 + 4);
  for (const std::uint64_t word : {key.size, key.a, key.b})
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kHex[(word >> shift) & 15]);
  name.push_back('-');
  for (std::uint32_t i = 0; i < build.size && i < 8; ++i) {
    name.push_back(kHex[build.bytes[i] >> 4]);
    name.push_back(kHex[build.bytes[i] & 15]);
  }
  return name + ".img";
}

std::string parse_image_bytes(const ImageTextKey& key, const ObjDocument& doc) {
  const BuildId& build = ThisBuild();
  ImageHeader h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kImageVersion;
  h.header_size = sizeof(ImageHeader);
  h.object_record = sizeof(ImageObject);
  h.attribute_record = sizeof(ImageAttribute);
  h.layout_object = sizeof(ObjObject);
  h.layout_attribute = sizeof(ObjAttribute);
  std::memcpy(h.build_id, build.bytes, sizeof h.build_id);
  h.build_id_size = build.size;
  h.objects = static_cast<std::uint32_t>(doc.size());
  h.text_size = key.size;
  h.text_a = key.a;
  h.text_b = key.b;

  // The slots are hashed with the key of the processes that will read the
  // image: the folder's (NameKeyOf its digest key), or this process's when
  // images are not in a folder of their own.
  name_hash::Key name_key = name_hash::ProcessKey();
  {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    if (g_keyed) name_key = NameKeyOf(digest_seed());
  }
  h.name_check = NameCheck(name_key);
  std::string strings;
  std::vector<ImageObject> objects;
  std::vector<ImageAttribute> attributes;
  std::vector<std::uint32_t> slots;
  objects.reserve(doc.size());
  // Offsets are 32-bit, as the document's own are: a text under 4 GiB.
  auto keep = [&](std::string_view text, std::uint32_t* offset, std::uint32_t* size) {
    *offset = static_cast<std::uint32_t>(strings.size());
    *size = static_cast<std::uint32_t>(text.size());
    strings.append(text);
    strings.push_back('\0');
  };
  for (std::size_t at = 0; at < doc.size(); ++at) {
    const ObjObject& o = doc.object(at);
    const std::vector<std::uint32_t> index = doc.AttributeSlots(at, name_key);
    slots.insert(slots.end(), index.begin(), index.end());
    ImageObject io{};
    keep(o.name.view(), &io.name, &io.name_size);
    io.line = o.line;
    io.header_end = o.header_end;
    io.attributes = o.attributes.size();
    objects.push_back(io);
    for (const ObjAttribute& a : o.attributes) {
      ImageAttribute ia{};
      keep(a.name.view(), &ia.name, &ia.name_size);
      keep(a.text.view(), &ia.text, &ia.text_size);
      ia.line = a.line;
      ia.type = a.type;
      attributes.push_back(ia);
    }
  }
  h.attributes = attributes.size();
  h.slots = slots.size();
  h.strings = strings.size();
  std::string out;
  out.reserve(sizeof h + objects.size() * sizeof(ImageObject) +
              attributes.size() * sizeof(ImageAttribute) + slots.size() * 4 + strings.size());
  out.append(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(reinterpret_cast<const char*>(objects.data()), objects.size() * sizeof(ImageObject));
  out.append(reinterpret_cast<const char*>(attributes.data()),
             attributes.size() * sizeof(ImageAttribute));
  out.append(reinterpret_cast<const char*>(slots.data()), slots.size() * 4);
  out.append(strings);
  return out;
}

namespace {

bool ReadImageChecked(std::string_view bytes, const ImageTextKey& key, ObjDocument* doc,
                      ReadBlock held) {
  try {
    if (ReadImage(bytes, key, doc, std::move(held))) return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  doc->Clear();
  return false;
}

}  // namespace

bool parse_image_read(std::string_view bytes, const ImageTextKey& key, ObjDocument* doc) {
  return ReadImageChecked(bytes, key, doc, nullptr);
}

bool parse_image_load(const ImageTextKey& key, ObjDocument* doc) {
  if (!parse_image_enabled() || key.size < kImageMinText || key.size > kImageMaxText) return false;
  try {
    int fd;
    {
      // The folder is checked again at every take: it may have been opened
      // to others since.
      std::lock_guard<std::mutex> lock(g_folder_mutex);
      if (!g_keyed || g_folder_fd < 0 || !PrivateFolder(g_folder_fd)) return false;
      fd = ::openat(g_folder_fd, parse_image_file(key).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) return false;
    ReadBlock bytes;
    std::size_t size = 0;
    const bool mapped = MapImageFile(fd, ImageMax(key.size), &bytes, &size);
    ::close(fd);
    if (!mapped) return false;
    const std::string_view view(bytes.get(), size);
    return ReadImageChecked(view, key, doc, std::move(bytes));
  } catch (const std::exception&) {
    // Out of memory on the way: parsing may still fit, and says so if not.
    doc->Clear();
    return false;
  }
}

void parse_image_store(const ImageTextKey& key, const ObjDocument& doc) {
  if (!parse_image_enabled() || key.size < kImageMinText || key.size > kImageMaxText) return;
  try {
    // The folder first: where there is none to be had (a home that cannot
    // be written), the image is not even laid out.
    int dir = OpenFolder(Folder(), true);
    if (dir < 0) return;
    // The digest naming the image is the process's: the folder's key must
    // be that one (made so when the folder has none yet).
    {
      std::lock_guard<std::mutex> lock(g_folder_mutex);
      g_keyed = ShareKey(dir);
      if (g_keyed && g_folder_fd < 0) g_folder_fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
      g_takes.store(g_keyed && g_folder_fd >= 0, std::memory_order_relaxed);
    }
    if (!g_keyed) {
      ::close(dir);
      return;
    }
    std::string bytes;
    try {
      bytes = parse_image_bytes(key, doc);
    } catch (...) {
      ::close(dir);
      throw;
    }
    std::string temporary;
    int fd = CreateImageTemporary(dir, &temporary);
    if (fd < 0) {
      ::close(dir);
      return;
    }
    // Flushed before the rename: after a crash the name holds the old
    // image, the new one or none, never a part of one.
    bool written = WriteImageBytes(fd, bytes) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written ||
        ::renameat(dir, temporary.c_str(), dir, parse_image_file(key).c_str()) != 0)
      ::unlinkat(dir, temporary.c_str(), 0);
    ::close(dir);
  } catch (const std::exception&) {
    // No image this time: the parse it would have held is the caller's.
  }
}

}  // namespace mensura
