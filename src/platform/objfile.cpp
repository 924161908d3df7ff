#include "platform/objfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/hash.h"
#include "platform/change_watch.h"
#include "platform/digest.h"
#include "platform/parse_image.h"
#include "platform/limits.h"
#include "platform/objfile_io.h"
#include "platform/objfile_text.h"
#include "platform/per_thread.h"
#include "platform/slottree.h"
#include "platform/util.h"

namespace mensura {

// ---------------------------------------------------------------------------
// The system-call table

namespace {

int SysOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t SysWrite(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int SysFsync(int fd) { return ::fsync(fd); }
int SysRename(const char* from, const char* to) { return ::rename(from, to); }
int SysClose(int fd) { return ::close(fd); }
int SysUnlink(const char* path) { return ::unlink(path); }

constexpr ObjfileIo kSystemIo = {SysOpen, SysWrite, SysFsync, SysRename, SysClose, SysUnlink};
ObjfileIo g_io = kSystemIo;

std::atomic<unsigned long> g_parse_count{0};
// Each thread has its own: a failure is reported to the thread that met it.
thread_local std::string* t_last_error = nullptr;

void FreeLastError(void* text) {
  delete static_cast<std::string*>(text);
  t_last_error = nullptr;
}

ThreadExitKey& LastErrorKey() {
  static ThreadExitKey key(FreeLastError);
  return key;
}

// The calling thread's text, made on first use.
std::string& LastError() {
  if (!t_last_error) {
    t_last_error = new std::string;
    LastErrorKey().Set(t_last_error);
  }
  return *t_last_error;
}

}  // namespace

ObjfileIo& objfile_io() { return g_io; }
void objfile_io_reset() { g_io = kSystemIo; }
unsigned long objfile_parse_count() { return g_parse_count.load(std::memory_order_relaxed); }
const char* objfile_last_error() { return t_last_error ? t_last_error->c_str() : ""; }
void set_last_error(std::string text) { LastError() = std::move(text); }

// ---------------------------------------------------------------------------
// Open files and the parse cache


// What tells a file's bytes apart without keeping them (platform/digest.h).
// Keeping the bytes themselves beside their parse would double a loaded
// file's memory.
using ContentDigest = TextDigest;

ContentDigest DigestOf(std::string_view text) { return text_digest(text); }

// A file's parse and the digest of the bytes it came from: a parse is
// reused only for those bytes.
struct Snapshot {
  ContentDigest digest;
  ObjDocument doc;
};

namespace {

// Versions come from one counter, so an entry never shows a version it or
// another entry showed before.
std::uint64_t NextVersion() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// One file of the table. MU is held by every call on the file, and across
// an ObjSession; it guards everything below, except that while the entry
// is on the list of closed files (IN_LRU) its snapshot and identity belong
// to the table's lock (they may be evicted). VERSION changes whenever what
// reads of the file see may have changed; it is read without any lock.
struct FileEntry {
  std::recursive_mutex mu;
  std::atomic<std::uint64_t> version{NextVersion()};
  std::atomic<bool> dropped{false};  // no longer in the table: find it again

  std::string file;  // the file's path, ".rvx" included
  std::uint64_t hash = 0;

  int open_count = 0;
  bool update = false;  // some open of the current nesting was for update

  // The file as last read (or written) here. IDENTIFIED: the stat fields
  // below describe the file SNAP was read from. Shared with the trees that
  // view it (objfile_view_object), so it is changed only while the entry
  // holds it alone (OwnedAlone).
  std::shared_ptr<Snapshot> snap;
  bool identified = false;
  // Watches on the file and its folders, armed before SNAP was checked:
  // while unmarked, nothing has changed and no stat is needed.
  std::shared_ptr<WatchToken> watch;
  // No watch could be had when one was tried (docs/change-watch.md): the
  // file is checked by stat, also by the answers kept from it.
  bool unwatched = false;
  FileIdentity id;
  // The parse stays cached while the file is closed, whatever its size (the
  // properties file: every conversion reads it).
  bool keep_parsed = false;
  // A parse only read makes each object when it is first read
  // (objfile_make_when_read).
  bool make_when_read = false;
  // Place in the list of closed files with a parse (FileTable::KeepCached).
  bool in_lru = false;
  FileEntry* lru_prev = nullptr;
  FileEntry* lru_next = nullptr;
  std::size_t counted_bytes = 0;

  // Held writes: the latest value of each written attribute, objects and
  // attributes in first-write order (objects also from objfile_ensure_object).
  ObjDocument overlay;

  // SNAP now holds the file described by ST, read from the second STARTED on.
  void Identify(const struct stat& st, time_t started) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    id.cached_at = started;
    identified = true;
  }
  void Changed() { version.store(NextVersion(), std::memory_order_release); }
};

namespace {

// A caller's path, resolved without building a string: the file is
// PATH + ".rvx" unless PATH already ends in ".rvx" (any case).
struct PathRef {
  const char* path;
  std::size_t length;  // of PATH
  bool add_suffix;
  std::size_t FileLength() const { return length + (add_suffix ? kObjectFileExtension.size() : 0); }
};

bool Resolve(const char* path, PathRef* out) {
  if (!path || !*path) return false;
  std::size_t n = strnlen(path, kPathMax);
  bool suffix = !objfile_has_extension(std::string_view(path, n));
  std::size_t total = n + (suffix ? kObjectFileExtension.size() : 0);
  if (total + 1 > kPathMax) return false;
  *out = PathRef{path, n, suffix};
  return true;
}

std::uint64_t PathHash(const PathRef& ref) {
  std::uint64_t h = FnvAdd(kFnvOffset, std::string_view(ref.path, ref.length));
  return ref.add_suffix ? FnvAdd(h, kObjectFileExtension) : h;
}

bool Matches(const FileEntry& e, const PathRef& ref) {
  if (e.file.size() != ref.FileLength()) return false;
  if (std::memcmp(e.file.data(), ref.path, ref.length) != 0) return false;
  return !ref.add_suffix || std::string_view(e.file).substr(ref.length) == kObjectFileExtension;
}

class FileTable {
 public:
  // The entry for REF, or null.
  bool Empty() const { return index_.empty(); }
  // Drops every entry that is not open and that no other thread is using
  // (their locks are only tried: the table's mutex is held).
  void DropUnused() {
    last_.reset();  // so that the index holds the only reference of an unused entry
    std::vector<FileEntry*> unused;
    for (auto& [hash, entry] : index_) {
      std::unique_lock<std::recursive_mutex> lock(entry->mu, std::try_to_lock);
      if (lock.owns_lock() && entry->open_count == 0 && entry.use_count() == 1)
        unused.push_back(entry.get());
    }
    for (FileEntry* e : unused) {
      Uncache(e);
      e->snap.reset();
      e->identified = false;
      Drop(e);
    }
  }
  std::shared_ptr<FileEntry> Find(const PathRef& ref) {
    // Conversions call with one path over and over: try the last one first.
    if (last_ && Matches(*last_, ref)) return last_;
    auto range = index_.equal_range(PathHash(ref));
    for (auto it = range.first; it != range.second; ++it) {
      if (Matches(*it->second, ref)) return last_ = it->second;
    }
    return nullptr;
  }
  std::shared_ptr<FileEntry> FindOrAdd(const PathRef& ref) {
    if (std::shared_ptr<FileEntry> e = Find(ref)) return e;
    auto entry = std::make_shared<FileEntry>();
    entry->file.assign(ref.path, ref.length);
    if (ref.add_suffix) entry->file.append(kObjectFileExtension);
    entry->hash = PathHash(ref);
    index_.emplace(entry->hash, entry);
    return last_ = entry;
  }
  // Forgets E (an entry that holds nothing: not open, nothing cached), whose
  // lock the caller holds. Threads that found it before see it dropped.
  void Drop(FileEntry* e) {
    Uncache(e);
    e->dropped = true;
    e->Changed();
    if (last_.get() == e) last_ = nullptr;
    auto range = index_.equal_range(e->hash);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.get() == e) {
        index_.erase(it);
        break;
      }
    }
  }

  // The parses of files that are not open stay cached within a budget; the
  // ones closed longest ago go first. Closed files with a parse form a list,
  // oldest first. E is a file that is no longer open: closed, or an open
  // that failed.
  void KeepCached(FileEntry* e) {
    Uncache(e);
    if (!e->snap || e->keep_parsed) return;  // a kept parse is outside the budget
    e->lru_prev = lru_tail_;
    e->lru_next = nullptr;
    (lru_tail_ ? lru_tail_->lru_next : lru_head_) = e;
    lru_tail_ = e;
    e->counted_bytes = e->snap->digest.size;
    e->in_lru = true;
    cached_bytes_ += e->counted_bytes;
    ++cached_files_;
    while (lru_head_ && (cached_files_ > kCachedFilesMax || cached_bytes_ > kCachedBytesMax)) {
      FileEntry* oldest = lru_head_;
      Uncache(oldest);
      oldest->snap.reset();
      oldest->identified = false;
      oldest->Changed();
    }
  }
  // Takes E off the list of cached closed files (it is being opened, or
  // dropped).
  void Uncache(FileEntry* e) {
    if (!e->in_lru) return;
    (e->lru_prev ? e->lru_prev->lru_next : lru_head_) = e->lru_next;
    (e->lru_next ? e->lru_next->lru_prev : lru_tail_) = e->lru_prev;
    e->lru_prev = e->lru_next = nullptr;
    e->in_lru = false;
    cached_bytes_ -= e->counted_bytes;
    --cached_files_;
  }

 private:
  static constexpr std::size_t kCachedFilesMax = 64;        // closed files kept parsed
  static constexpr std::size_t kCachedBytesMax = 64u << 20;  // their text, in bytes

  FileEntry* lru_head_ = nullptr;
  FileEntry* lru_tail_ = nullptr;
  std::size_t cached_bytes_ = 0;
  std::size_t cached_files_ = 0;
  std::unordered_multimap<std::uint64_t, std::shared_ptr<FileEntry>> index_;
  std::shared_ptr<FileEntry> last_;
};

// Guards the table: its index, its list of closed files, and what that list
// holds. Held briefly, never while waiting for a file's lock. Nothing to do
// at exit, so a host may still use files from its own exit handlers.
std::mutex g_table_mutex;
std::mutex& TableMutex() { return g_table_mutex; }

// Made on first use and released by objfile_release_cache, never by an
// exit-time destructor: a host may still convert from its own exit handlers.
// Only under the table's mutex.
FileTable* g_files = nullptr;

FileTable& Files() {
  if (!g_files) g_files = new FileTable;
  return *g_files;
}

// A file's entry, locked by this thread for the holder's lifetime; empty
// when the table has none for the path (and none was to be added).
class EntryLock {
 public:
  EntryLock() = default;
  EntryLock(const PathRef& ref, bool add) {
    for (;;) {
      {
        std::lock_guard<std::mutex> table(TableMutex());
        // A lookup never makes the table.
        entry_ = add ? Files().FindOrAdd(ref) : g_files ? g_files->Find(ref) : nullptr;
      }
      if (!entry_) return;
      lock_ = std::unique_lock<std::recursive_mutex>(entry_->mu);
      if (!entry_->dropped.load(std::memory_order_relaxed)) return;
      lock_.unlock();
    }
  }
  FileEntry* get() const { return entry_.get(); }
  FileEntry* operator->() const { return entry_.get(); }
  explicit operator bool() const { return entry_ != nullptr; }
  const std::shared_ptr<FileEntry>& shared() const { return entry_; }
  // Hands the lock over to the caller, who unlocks it.
  void release_lock() { lock_.release(); }
  void reset() {
    if (lock_.owns_lock()) lock_.unlock();
    entry_.reset();
  }

 private:
  std::shared_ptr<FileEntry> entry_;
  std::unique_lock<std::recursive_mutex> lock_;
};

// A dropped entry is in no table and on no list.
void Closed(FileEntry* e) {
  std::lock_guard<std::mutex> table(TableMutex());
  if (!e->dropped.load(std::memory_order_relaxed)) Files().KeepCached(e);
}
void Reopened(FileEntry* e) {
  std::lock_guard<std::mutex> table(TableMutex());
  if (!e->dropped.load(std::memory_order_relaxed)) Files().Uncache(e);
}

void SetError(const std::string& file, const char* what, int err) {
  LastError() = file + ": " + what + (what[0] ? ": " : "") + std::strerror(err);
}

time_t CoarseNowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec;
}

// True when SNAP is held by no one else: no tree views it, and none can
// start to while the caller holds the entry's lock.
bool OwnedAlone(const std::shared_ptr<Snapshot>& snap) {
  if (snap.use_count() != 1) return false;
  // Pairs with the release of the last other holder: its reads of the
  // snapshot happen before the caller changes it.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

// SNAP when it holds exactly CONTENT, else a new parse of CONTENT (null, with
// the reason in the last error, when it does not parse). TO_CHANGE: the
// caller changes what it gets, so a snapshot that trees still view, or one
// without its places, is not reused. PLACES: a new parse keeps the
// attributes' places (a file opened for update is likely to be committed);
// a parse only read leaves them out, a fifth of its memory. BLOCK (when
// given) holds CONTENT at its start with kParseBlockPad bytes after it: a
// new parse takes it over and works in it rather than in a copy. MAKING:
// when a parse only read makes its objects.
std::shared_ptr<Snapshot> Reparse(std::shared_ptr<Snapshot> snap, std::string_view content,
                                  const std::string& file, bool to_change, bool places,
                                  ReadBlock* block = nullptr,
                                  ObjMaking making = ObjMaking::kAtOnce) {
  const ContentDigest digest = DigestOf(content);
  if (snap && snap->digest == digest &&
      (!to_change || (OwnedAlone(snap) && snap->doc.HasPlaces())))
    return snap;
  snap.reset();
  auto fresh = std::make_shared<Snapshot>();
  fresh->digest = digest;
  // A process that turned parse images on takes this text's image, if this
  // build made one for exactly these bytes, else parses and leaves one. An
  // image holds no places, which a change needs: a change always parses.
  const ImageTextKey key{digest.size, digest.a, digest.b};
  const bool images = parse_image_enabled();
  if (images && !to_change && parse_image_load(key, &fresh->doc)) return fresh;
  g_parse_count.fetch_add(1, std::memory_order_relaxed);
  std::string error;
  places = places || to_change;
  // The image left below holds every object: they are made at once.
  if (images) making = ObjMaking::kAtOnce;
  const bool parsed =
      block ? ParseObjectBlock(std::move(*block), content.size(), file, &fresh->doc, &error, places,
                               making)
            : ParseObjectText(content, file, &fresh->doc, &error, places, making);
  if (!parsed) {
    LastError() = error;
    return nullptr;
  }
  if (images) parse_image_store(key, fresh->doc);
  return fresh;
}

// The digest of the rest of the regular file FD (SIZE bytes at its open),
// read into one buffer of at most 128 kB, let go at once, for a text that
// may not need to be held whole (its parse image, or the parse kept, is
// taken): the text kept would be as many fresh pages as it has, where the
// buffer's are the first the document reuses. A text that fits it is read
// in one call. False on a read error, or when the file has grown past what
// any image is made for.
bool DigestFile(int fd, std::size_t size, ContentDigest* out) {
  const std::size_t piece =
      std::min<std::size_t>(128 * 1024, (size / kDigestBlock + 1) * kDigestBlock);
  std::unique_ptr<char[]> buf(new char[piece]);
  DigestStream stream;
  std::size_t have = 0, total = 0;
  for (;;) {
    ssize_t got = ::read(fd, buf.get() + have, piece - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    have += static_cast<std::size_t>(got);
    total += static_cast<std::size_t>(got);
    if (total > kImageMaxText) return false;
    if (have == piece) {
      stream.Add(buf.get(), piece);
      have = 0;
      continue;
    }
    // A regular file reads short only at its end: once the size it had at
    // the open is read, no read is made to see the end (one system call).
    if (got == 0 || total >= size) break;
  }
  *out = stream.Finish(buf.get(), have);
  return true;
}

// Brings E's snapshot up to date by the stat rule. A missing file is an
// empty snapshot when MISSING_OK; READ_ANYWAY reads the file even when its
// stat shows it as it was; PLACES as for Reparse.
bool LoadChecked(FileEntry* e, bool missing_ok, bool read_anyway, bool places) {
  struct stat st;
  if (::stat(e->file.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT && missing_ok) {
      e->identified = false;
      e->snap = std::make_shared<Snapshot>();
      return true;
    }
    SetError(e->file, "", err);
    return false;
  }
  // Special files and oversized ones are refused before any read.
  if (const char* reason = UnreadableReason(st)) {
    LastError() = e->file + ": " + reason;
    return false;
  }
  if (!read_anyway && e->snap && e->identified && e->id.Shows(st)) return true;

  e->identified = false;
  time_t started = CoarseNowSeconds();
  struct stat fst;
  std::string why;
  int fd = OpenObjectFile(e->file, &fst, &why);
  if (fd < 0) {
    if (errno == ENOENT && missing_ok) {  // removed since the stat
      e->snap = std::make_shared<Snapshot>();
      return true;
    }
    LastError() = why;
    return false;
  }
  // A process that takes parse images digests first: a text whose image
  // (or parse, kept from an earlier read) is taken is never read whole.
  if (parse_image_may_hold(static_cast<std::uint64_t>(fst.st_size))) {
    ContentDigest digest;
    std::shared_ptr<Snapshot> snap;
    try {
      if (DigestFile(fd, static_cast<std::size_t>(fst.st_size), &digest)) {
        if (e->snap && e->snap->digest == digest) {
          snap = std::move(e->snap);
        } else {
          auto fresh = std::make_shared<Snapshot>();
          fresh->digest = digest;
          if (parse_image_load(ImageTextKey{digest.size, digest.a, digest.b}, &fresh->doc))
            snap = std::move(fresh);
        }
      }
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (snap) {
      ::close(fd);
      e->snap = std::move(snap);
      e->Identify(fst, started);
      return true;
    }
    // No image for these bytes: the text is read whole from its start and
    // parsed (and leaves its image).
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      int err = errno;
      ::close(fd);
      SetError(e->file, "", err);
      return false;
    }
  }
  ReadBlock text;
  std::size_t size = 0;
  try {
    if (!ReadAll(fd, &text, &size, fst.st_size)) {
      int err = errno;  // EFBIG: it grew past the limit while read
      ::close(fd);
      SetError(e->file, "", err);
      return false;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  std::shared_ptr<Snapshot> snap =
      Reparse(std::move(e->snap), std::string_view(text.get(), size), e->file, false, places,
              &text, e->make_when_read ? ObjMaking::kWhenRead : ObjMaking::kAtOnce);
  if (!snap) return false;
  e->snap = std::move(snap);
  e->Identify(fst, started);
  return true;
}

// Brings E's snapshot up to date with the file on disk: no system call but
// a read of the change queue while the file is watched and unchanged (then
// *UNTOUCHED, when given, is set), else one stat when it is unchanged. A
// file opened for update (UPDATE) may be missing, and its parse keeps the
// places a commit needs.
bool Load(FileEntry* e, bool update, bool* untouched = nullptr) {
  const bool missing_ok = update;
  // A watch that saw an event: the file is read again, whatever its stat
  // says (a write with its times put back looks unchanged there).
  bool seen_change = false;
  if (e->snap && e->identified && e->watch) {
    if (watch_unchanged(*e->watch)) {
      if (untouched) *untouched = true;
      return true;
    }
    seen_change = true;
  }
  // Armed before the file is looked at: a change from here on is seen. A
  // file read for the first time is not watched yet (a process that reads
  // it once would pay for watches it never uses): the watch comes with the
  // first check of a kept parse.
  e->watch.reset();
  const bool tried = e->snap != nullptr;
  std::shared_ptr<WatchToken> watch = tried ? watch_arm(e->file) : nullptr;
  e->unwatched = tried && !watch;
  bool loaded = LoadChecked(e, missing_ok, seen_change, update);
  if (loaded && e->identified) e->watch = std::move(watch);
  return loaded;
}

// Drops E (locked by the caller) when it holds nothing: a path that holds
// nothing keeps no entry, or failed opens of ever new paths would grow the
// table for the life of the process.
void DropIfEmpty(FileEntry* e) {
  // What the entry's own lock guards first: most calls end here.
  if (e->open_count > 0 || e->keep_parsed || e->overlay.size() > 0) return;
  std::lock_guard<std::mutex> table(TableMutex());
  if (e->dropped.load(std::memory_order_relaxed) || e->open_count > 0 || e->snap ||
      e->overlay.size() > 0 || e->keep_parsed)
    return;
  Files().Drop(e);
}

// One more open of E, whose lock the caller holds.
int OpenLocked(FileEntry* e, bool update) {
  Reopened(e);
  if (e->open_count > 0) {
    ++e->open_count;
    if (update) e->update = true;
    return 1;
  }
  e->Changed();
  if (!Load(e, update)) {
    Closed(e);  // back under the cache budget with whatever it kept
    DropIfEmpty(e);
    return 0;
  }
  e->open_count = 1;
  e->update = update;
  e->overlay.Clear();
  e->Changed();
  return 1;
}

// An open for update of E, closed (its lock held by the caller), for one
// run of reads under that lock: as OpenLocked, but the version moves only
// when the parse was read again, since nobody else can see the file open.
bool OpenForReads(FileEntry* e) {
  // A closed file's parse may sit on the cache's list, where the table's
  // lock owns it; a parse kept outside the budget never does.
  if (!e->keep_parsed) Reopened(e);
  bool untouched = false;
  const bool loaded = Load(e, true, &untouched);
  if (!untouched) e->Changed();
  if (!loaded) {
    Closed(e);
    DropIfEmpty(e);
    return false;
  }
  e->open_count = 1;
  e->update = true;
  return true;
}

int Open(const char* path, bool update) {
  PathRef ref;
  if (!Resolve(path, &ref)) return 0;
  EntryLock e(ref, true);
  return OpenLocked(e.get(), update);
}

// PATH's entry, locked, when the file is open; else empty.
EntryLock OpenEntry(const char* path) {
  PathRef ref;
  if (!Resolve(path, &ref)) return EntryLock();
  EntryLock e(ref, false);
  if (e && e->open_count == 0) e.reset();
  return e;
}

// The attribute as the open E sees it: a held write, else the file's.
const ObjAttribute* FindAttribute(FileEntry* e, const char* object, const char* attribute) {
  if (!object || !attribute || !e) return nullptr;
  if (e->overlay.size() > 0) {
    if (const ObjAttribute* a = e->overlay.Find(object, attribute)) return a;
  }
  return e->snap->doc.Find(object, attribute);
}

bool CopyOut(std::string_view text, char* buffer, std::size_t size) {
  if (!buffer || text.size() + 1 > size) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

// ---------------------------------------------------------------------------
// Commit

// Holds an exclusive flock on a file or folder descriptor, and closes it.
class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  Lock(Lock&& other) noexcept : fd(other.fd), is_file(other.is_file), st(other.st) {
    other.fd = -1;
  }
  Lock& operator=(Lock&&) = delete;
  ~Lock() {
    if (fd >= 0) g_io.close(fd);
  }

  int fd = -1;
  bool is_file = false;  // FD is the file itself (else its folder: there is no file yet)
  struct stat st {};     // of the file, when IS_FILE
};

int FlockRetry(int fd) {
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Locks the file itself, or its folder while there is no file yet. A commit
// replaces the file by rename, so after the lock is granted the file may no
// longer be the one locked: then try again on the new one.
bool LockFile(const std::string& file, const std::string& dir, Lock* lock) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Non-blocking: a FIFO in the file's place must not hang the commit.
    int fd = g_io.open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd >= 0) {
      struct stat now;
      if (FlockRetry(fd) != 0 || fstat(fd, &lock->st) != 0) {
        int err = errno;
        g_io.close(fd);
        SetError(file, "cannot lock", err);
        return false;
      }
      if (::stat(file.c_str(), &now) == 0 && now.st_dev == lock->st.st_dev &&
          now.st_ino == lock->st.st_ino) {
        lock->fd = fd;
        lock->is_file = true;
        return true;
      }
      g_io.close(fd);
      continue;
    }
    if (errno != ENOENT) {
      SetError(file, "cannot open", errno);
      return false;
    }
    int dfd = g_io.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dfd < 0) {
      SetError(dir, "cannot open the folder", errno);
      return false;
    }
    if (FlockRetry(dfd) != 0) {
      int err = errno;
      g_io.close(dfd);
      SetError(dir, "cannot lock the folder", err);
      return false;
    }
    struct stat now;
    if (::stat(file.c_str(), &now) != 0 && errno == ENOENT) {
      lock->fd = dfd;
      lock->is_file = false;
      return true;
    }
    g_io.close(dfd);
  }
  LastError() = file + ": cannot lock: the file keeps being replaced";
  return false;
}

// Moves every position of A forward by BASE.
void ShiftPlace(ObjPlace* a, std::size_t base) {
  a->line_begin += base;
  a->key_begin += base;
  a->value_begin += base;
  a->value_end += base;
  a->line_end += base;
}

// A new attribute and its place.
struct PlacedAttribute {
  ObjAttribute attribute;
  ObjPlace place;
};

// Appends "NAME = VALUE" + EOL to OUT and returns the attribute with its
// place relative to OUT's start.
PlacedAttribute AppendAttributeLine(std::string* out, const std::string& indent,
                                    const ObjAttribute& written, const char* eol) {
  PlacedAttribute added;
  ObjAttribute& a = added.attribute;
  ObjPlace& p = added.place;
  a.name = written.name;
  a.type = written.type;
  a.text = written.text;
  p.line_begin = out->size();
  out->append(indent);
  p.key_begin = out->size();
  AppendAttributeName(out, written.name);
  out->append(" = ");
  p.value_begin = out->size();
  AppendValue(out, written.type, written.text);
  p.value_end = out->size();
  out->append(eol);
  p.line_end = out->size();
  return added;
}

// The line end of the lines a commit adds: the file's own.
const char* LineEndOf(const std::string& text) {
  std::size_t first_lf = text.find('\n');
  return first_lf != std::string::npos && first_lf > 0 && text[first_lf - 1] == '\r' ? "\r\n"
                                                                                     : "\n";
}

// One change to the file's text: ERASE bytes at AT replaced by INSERT.
struct Edit {
  std::size_t at;
  std::size_t erase;
  std::string insert;
  std::size_t object;               // for new attributes: their object
  std::vector<PlacedAttribute> added;  // new attributes, places relative to INSERT
};

// What the held writes do to the file: a replacement per written value, one
// insertion per object of the attributes it lacks (after its last one), and
// the overlay objects the file lacks (CREATED, appended at the end).
struct EditPlan {
  std::vector<Edit> edits;
  std::vector<std::size_t> created;
  bool changed = false;  // some byte of the file changes
};

// Plans the edits of one object O of DOC for its held writes OV. Written
// attributes of DOC take their new values here; their positions move when
// the edits are spliced in.
void PlanObjectEdits(const std::string& text, ObjDocument* doc, std::size_t o, const ObjObject& ov,
                     const char* eol, EditPlan* plan) {
  const ObjObject& obj = doc->object(o);
  Edit append{obj.header_end, 0, {}, o, {}};
  std::string indent;
  if (!obj.attributes.empty()) {
    const ObjPlace& last = obj.places.back();
    append.at = last.line_end;
    indent.assign(text, last.line_begin, last.key_begin - last.line_begin);
  }
  for (const ObjAttribute& w : ov.attributes) {
    std::size_t a = doc->FindAttribute(o, w.name);
    if (a == ObjDocument::kNone) {
      append.added.push_back(AppendAttributeLine(&append.insert, indent, w, eol));
      continue;
    }
    ObjAttribute& attr = doc->MutableAttribute(o, a);
    const ObjPlace& place = obj.places[a];
    std::string value;
    AppendValue(&value, w.type, w.text);
    const std::size_t old_length = place.value_end - place.value_begin;
    if (value.size() != old_length || text.compare(place.value_begin, old_length, value) != 0)
      plan->changed = true;
    plan->edits.push_back(
        Edit{place.value_begin, old_length, std::move(value), ObjDocument::kNone, {}});
    attr.type = w.type;
    attr.text = w.text;
  }
  if (!append.added.empty()) {
    plan->changed = true;
    plan->edits.push_back(std::move(append));
  }
}

// Plans the edits of every held write.
EditPlan PlanEdits(const std::string& text, ObjDocument* doc, const ObjDocument& overlay,
                   const char* eol) {
  EditPlan plan;
  for (std::size_t i = 0; i < overlay.size(); ++i) {
    const ObjObject& ov = overlay.object(i);
    std::size_t o = doc->FindObject(ov.name);
    if (o == ObjDocument::kNone) {
      plan.created.push_back(i);
      plan.changed = true;
    } else {
      PlanObjectEdits(text, doc, o, ov, eol, &plan);
    }
  }
  return plan;
}

// Ends the last line: text added at the very end needs the file's last
// line ended first; what ended there (an object header, an attribute line,
// insertions placed there) then ends after the new line end. Returns the
// text to splice: TEXT, or its ended copy kept in *ENDED.
const std::string& EndLastLine(const std::string& text, ObjDocument* doc, EditPlan* plan,
                               const char* eol, std::string* ended) {
  bool at_end = !plan->created.empty();
  for (const Edit& e : plan->edits) at_end = at_end || (!e.added.empty() && e.at == text.size());
  if (!at_end || text.empty() || text.back() == '\n') return text;
  const std::size_t old_size = text.size();
  // A last line ending in a lone CR (read as a line end) is completed, not given a second CR.
  const char* end = text.back() == '\r' ? "\n" : eol;
  const std::size_t end_len = std::strlen(end);
  *ended = text + end;
  for (std::size_t o = 0; o < doc->size(); ++o) {
    ObjObject& obj = doc->MutableObject(o);
    if (obj.header_end == old_size) obj.header_end += end_len;
    if (!obj.places.empty() && obj.places.back().line_end == old_size)
      obj.places.back().line_end += end_len;
  }
  for (Edit& e : plan->edits) {
    if (!e.added.empty() && e.at == old_size) e.at += end_len;
  }
  return *ended;
}

// Copies a text with its edits (sorted by position) spliced in, in one
// walk, and tells where a position of the old text lands. Insertions sit at
// line starts and replacements at value starts, so a position equal to an
// edit's start is before that edit.
class Splicer {
 public:
  Splicer(const std::string& text, const std::vector<Edit>& edits) : text_(text), edits_(edits) {
    std::size_t total = text.size();
    for (const Edit& e : edits) total += e.insert.size();
    out_.reserve(total + 256);
  }
  // Copies the text up to X, with every edit that starts before X, and
  // returns X's new position.
  std::size_t Moved(std::size_t x) {
    for (; next_ < edits_.size() && edits_[next_].at < x; ++next_) {
      const Edit& e = edits_[next_];
      out_.append(text_, pos_, e.at - pos_);
      out_.append(e.insert);
      pos_ = e.at + e.erase;
      delta_ += static_cast<std::ptrdiff_t>(e.insert.size()) - static_cast<std::ptrdiff_t>(e.erase);
    }
    return Shifted(x);
  }
  // X's new position by the edits copied so far (X lies before the next one).
  std::size_t Shifted(std::size_t x) const {
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(x) + delta_);
  }
  std::string Finish() {
    Moved(static_cast<std::size_t>(-1));
    out_.append(text_, pos_, std::string::npos);
    return std::move(out_);
  }

 private:
  const std::string& text_;
  const std::vector<Edit>& edits_;
  std::string out_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
  std::ptrdiff_t delta_ = 0;
};

// Shifts one object O: its positions move to the new text, and the
// attributes inserted after its last one (INSERTION, or null) join it.
void ShiftObject(ObjDocument* doc, std::size_t o, Edit* insertion, Splicer* splicer) {
  ObjObject& obj = doc->MutableObject(o);
  obj.header_end = splicer->Moved(obj.header_end);
  const std::size_t count = obj.attributes.size();
  for (std::size_t a = 0; a < count; ++a) {
    ObjPlace& place = obj.places[a];
    place.line_begin = splicer->Moved(place.line_begin);
    place.key_begin = splicer->Shifted(place.key_begin);
    place.value_begin = splicer->Moved(place.value_begin);
    place.value_end = splicer->Moved(place.value_end);
    place.line_end = splicer->Moved(place.line_end);
  }
  if (!insertion) return;
  const std::size_t base = splicer->Moved(insertion->at);  // everything before the insertion
  for (PlacedAttribute& added : insertion->added) {
    ShiftPlace(&added.place, base);
    doc->AddAttribute(o, std::move(added.attribute), &added.place);
  }
}

// Splices the edits in and shifts the document. Returns the text with the edits in; every
// position of DOC's objects (the first OLD_OBJECTS, those the file held)
// moves with it.
std::string SpliceAndShift(const std::string& text, ObjDocument* doc, std::size_t old_objects,
                           std::vector<Edit>* edits) {
  std::sort(edits->begin(), edits->end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::vector<Edit*> insertion(old_objects, nullptr);
  for (Edit& e : *edits) {
    if (!e.added.empty()) insertion[e.object] = &e;
  }
  Splicer splicer(text, *edits);
  for (std::size_t o = 0; o < old_objects; ++o) ShiftObject(doc, o, insertion[o], &splicer);
  return splicer.Finish();
}

// Appends the objects the file lacks, each after a blank line.
void AppendNewObjects(std::string* out, ObjDocument* doc, const ObjDocument& overlay,
                      const std::vector<std::size_t>& created, const char* eol) {
  for (std::size_t i : created) {
    const ObjObject& ov = overlay.object(i);
    if (!out->empty()) out->append(eol);  // a blank line before the header
    ObjObject obj;
    obj.name = ov.name;
    AppendObjectName(out, ov.name);
    out->append(eol);
    obj.header_end = out->size();
    for (const ObjAttribute& w : ov.attributes) {
      PlacedAttribute added = AppendAttributeLine(out, "", w, eol);
      obj.attributes.push_back(std::move(added.attribute));
      obj.places.push_back(added.place);
    }
    doc->AddObject(std::move(obj));
  }
}

// Applies the held writes OVERLAY to SNAP: returns the new file text, and
// brings SNAP->doc to match it (positions included), so the next commit
// needs no parse. Only the written attributes' values change; new
// attributes go after their object's last attribute, new objects at the end.
std::string ApplyWrites(Snapshot* snap, const std::string& content, const ObjDocument& overlay,
                        bool* changed) {
  ObjDocument* doc = &snap->doc;
  const char* eol = LineEndOf(content);
  const std::size_t old_objects = doc->size();
  EditPlan plan = PlanEdits(content, doc, overlay, eol);
  std::string ended;
  const std::string& text = EndLastLine(content, doc, &plan, eol, &ended);
  std::string out = SpliceAndShift(text, doc, old_objects, &plan.edits);
  AppendNewObjects(&out, doc, overlay, plan.created, eol);
  *changed = plan.changed;
  return out;
}

bool WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = g_io.write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Where a commit writes: the file (for a symbolic link, the file it points
// to, created when missing: the link stays a link), its folder and its name
// in that folder.
struct CommitTarget {
  std::string file;
  std::string dir;
  std::string base;
};

// The file PATH names once its symbolic links are followed, also when the
// last one dangles (its target is then the file a commit creates); false,
// with the reason in the last error, for a loop of links.
bool FollowLinks(const std::string& path, std::string* out) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link;
    if (::lstat(p.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
      *out = p;
      return true;
    }
    std::string target(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
      *out = p;  // changed under us: the lock step reports what it finds
      return true;
    }
    target.resize(static_cast<std::size_t>(n));
    if (target.empty() || target[0] != '/') {
      // A relative target is relative to the folder that holds the link.
      std::size_t slash = p.rfind('/');
      if (slash != std::string::npos) target = p.substr(0, slash + 1) + target;
    }
    p = std::move(target);
  }
  SetError(path, "", ELOOP);
  return false;
}

bool TargetOf(const std::string& path, CommitTarget* t) {
  if (!FollowLinks(path, &t->file)) return false;
  std::size_t slash = t->file.rfind('/');
  t->dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : t->file.substr(0, slash));
  t->base = slash == std::string::npos ? t->file : t->file.substr(slash + 1);
  return true;
}

// Reads the locked file whole into *CONTENT; it must be a regular file the
// process may write.
bool ReadLockedFile(const std::string& file, const Lock& lock, std::string* content) {
  if (const char* reason = UnreadableReason(lock.st)) {
    LastError() = file + ": " + reason;
    return false;
  }
  if (::access(file.c_str(), W_OK) != 0) {
    SetError(file, "cannot write", errno);
    return false;
  }
  if (!ReadAll(lock.fd, content, lock.st.st_size)) {
    SetError(file, "cannot read", errno);
    return false;
  }
  return true;
}

// Sweeps stale temporaries. The temporary file of a commit is named
// ".BASE.tmpPID-N". One that is there while we hold the lock belongs to a
// writer killed mid-commit: it is removed once no process of that PID lives
// (a live one may be a writer whose lock this process does not share, as on
// another file's inode).
void RemoveStaleTemporaries(const std::string& dir, const std::string& base) {
  // Built first: running out of memory then leaves no folder open.
  const std::string prefix = "." + base + ".tmp";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* ent = ::readdir(d)) {
    const char* name = ent->d_name;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    char* end = nullptr;
    long pid = std::strtol(name + prefix.size(), &end, 10);
    if (end == name + prefix.size() || *end != '-' || pid <= 0) continue;
    if (pid == ::getpid() || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
      ::unlinkat(::dirfd(d), name, 0);
  }
  ::closedir(d);
}

// Creates the commit's temporary file in the file's folder, under a name
// no other file has; its descriptor, or -1.
int CreateTemporary(const CommitTarget& t, std::string* temp) {
  static std::atomic<unsigned long> counter{0};
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    *temp = t.dir + "/." + t.base + ".tmp" + std::to_string(::getpid()) + "-" +
            std::to_string(counter.fetch_add(1) + 1);
    fd = g_io.open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

// Gives the temporary file FD the file's mode (when there is a file), writes
// OUT, syncs it, notes its identity in *WRITTEN and closes it. Null when all
// went well, else what failed, with its errno in *ERR.
const char* FillTemporary(int fd, const Lock& lock, const std::string& out, struct stat* written,
                          int* err) {
  const char* what = nullptr;
  if (lock.is_file && ::fchmod(fd, lock.st.st_mode & 07777) != 0) {
    what = "cannot set the temporary file's mode";
  } else if (!WriteAll(fd, out)) {
    what = "cannot write";
  } else if (g_io.fsync(fd) != 0) {
    what = "cannot sync";
  } else if (::fstat(fd, written) != 0) {
    what = "cannot write";
  }
  *err = errno;
  if (g_io.close(fd) != 0 && !what) {
    what = "cannot write";
    *err = errno;
  }
  return what;
}

// Writes the temporary and replaces the file with it. On failure
// the temporary is removed and the file keeps its content.
bool WriteAndReplace(const CommitTarget& t, const Lock& lock, const std::string& out,
                     struct stat* written) {
  std::string temp;
  const int fd = CreateTemporary(t, &temp);
  if (fd < 0) {
    SetError(t.file, "cannot create a temporary file", errno);
    return false;
  }
  int err = 0;
  const char* what = FillTemporary(fd, lock, out, written, &err);
  if (!what && g_io.rename(temp.c_str(), t.file.c_str()) != 0) {
    what = "cannot replace";
    err = errno;
  }
  if (what) {
    g_io.unlink(temp.c_str());
    SetError(t.file, what, err);
    return false;
  }
  // The rename is only durable once the folder is synced; a folder that
  // cannot be synced (some file systems refuse) leaves the new file in place.
  int dfd = g_io.open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd >= 0) {
    g_io.fsync(dfd);
    g_io.close(dfd);
  }
  return true;
}

// Locks the file, reads it again, applies E's held writes (plan the edits,
// end the last line, splice and shift, append new objects), sweeps stale
// temporaries, writes the temporary and replaces the file atomically. On
// failure the file keeps its content and no temporary file is left.
bool Commit(FileEntry* e) {
  CommitTarget target;
  if (!TargetOf(e->file, &target)) return false;
  Lock lock;
  if (!LockFile(target.file, target.dir, &lock)) return false;
  std::string content;
  if (lock.is_file && !ReadLockedFile(target.file, lock, &content)) return false;
  time_t started = CoarseNowSeconds();
  // The snapshot is changed in place below; until the commit succeeds the
  // entry has none.
  e->identified = false;
  std::shared_ptr<Snapshot> snap = Reparse(std::move(e->snap), content, target.file, true, true);
  if (!snap) return false;
  bool changed = false;
  std::string out = ApplyWrites(snap.get(), content, e->overlay, &changed);
  if (out.size() >= ObjText::kSizeMax) {
    // A document's texts and positions are kept in 31 and 32 bits: such a
    // file could not be read back.
    set_last_error(target.file + ": the file would be 2 GiB or more");
    return false;
  }
  snap->digest = DigestOf(out);
  if (lock.is_file && !changed) {
    // Every held write is already in the file: nothing is written, and the
    // snapshot is the file as read (identified again by the next open).
    e->snap = std::move(snap);
    return true;
  }
  RemoveStaleTemporaries(target.dir, target.base);
  struct stat written {};
  if (!WriteAndReplace(target, lock, out, &written)) return false;
  // What was written is now the snapshot, with the identity of the new file.
  e->snap = std::move(snap);
  e->Identify(written, started);
  return true;
}

// Ends an open of E (open, its lock held by the caller).
int CloseLocked(FileEntry* e) {
  if (--e->open_count > 0) return 1;
  int result = 1;
  if (e->overlay.size() > 0) result = Commit(e) ? 1 : 0;
  e->overlay.Clear();
  e->update = false;
  e->Changed();
  Closed(e);
  return result;
}

int Close(const char* path) {
  EntryLock e = OpenEntry(path);
  if (!e) return 0;
  return CloseLocked(e.get());
}

bool ValidName(const char* name) { return name && *name; }

// The overlay object for OBJECT, created when missing.
std::size_t OverlayObject(FileEntry* e, const char* object) {
  std::size_t o = e->overlay.FindObject(object);
  if (o != ObjDocument::kNone) return o;
  ObjObject obj;
  obj.name = object;
  return e->overlay.AddObject(std::move(obj));
}

// TEXT is a number's shortest literal (TYPE 'r'), which reads back to it, or
// a text, whose number is what atof reads from it.
int Write(const char* path, const char* object, const char* attribute, char type,
          std::string text) {
  if (!ValidName(object) || !ValidName(attribute)) return 0;
  EntryLock e = OpenEntry(path);
  if (!e || !e->update) return 0;
  e->Changed();
  std::size_t o = OverlayObject(e.get(), object);
  std::size_t a = e->overlay.FindAttribute(o, attribute);
  if (a == ObjDocument::kNone) {
    ObjAttribute attr;
    attr.name = attribute;
    a = e->overlay.AddAttribute(o, std::move(attr));
  }
  ObjAttribute& attr = e->overlay.MutableAttribute(o, a);
  attr.type = type;
  attr.text = std::move(text);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries

int objfile_open_read(const char* path) { return Open(path, false); }
int objfile_open_update(const char* path) { return Open(path, true); }
int objfile_close(const char* path) { return Close(path); }
int objfile_is_open(const char* path) { return OpenEntry(path) ? 1 : 0; }

std::unique_ptr<CBSTree> objfile_load_object(const char* path, const char* object) {
  if (!object) return nullptr;
  EntryLock e = OpenEntry(path);
  if (!e) return nullptr;
  const ObjDocument& doc = e->snap->doc;
  const ObjDocument& overlay = e->overlay;
  std::size_t o = doc.FindObject(object);
  std::size_t v = overlay.size() > 0 ? overlay.FindObject(object) : ObjDocument::kNone;
  if (o == ObjDocument::kNone && v == ObjDocument::kNone) return nullptr;
  // Owned until complete: a load that runs out of memory leaks nothing.
  auto tree = std::make_unique<CBSTree>();
  {
    std::size_t count = 0, bytes = 0;
    auto count_in = [&](const ObjObject& obj) {
      count += obj.attributes.size();
      for (const ObjAttribute& a : obj.attributes) bytes += a.name.size() + a.text.size();
    };
    if (o != ObjDocument::kNone) count_in(doc.object(o));
    if (v != ObjDocument::kNone) count_in(overlay.object(v));
    tree->Reserve(count, bytes);
  }
  if (o != ObjDocument::kNone) {
    for (const ObjAttribute& a : doc.object(o).attributes) {
      std::size_t w = v == ObjDocument::kNone ? ObjDocument::kNone : overlay.FindAttribute(v, a.name);
      tree->Add(a.name, w == ObjDocument::kNone ? a.text : overlay.object(v).attributes[w].text);
    }
  }
  if (v != ObjDocument::kNone) {
    for (const ObjAttribute& a : overlay.object(v).attributes) {
      if (o == ObjDocument::kNone || doc.FindAttribute(o, a.name) == ObjDocument::kNone)
        tree->Add(a.name, a.text);
    }
  }
  return tree;
}

std::unique_ptr<CBSTree> objfile_view_object(const char* path, const char* object) {
  if (!object) return nullptr;
  EntryLock e = OpenEntry(path);
  if (!e) return nullptr;
  // Held writes to the object are merged into a copy, as objfile_load_object makes.
  if (e->overlay.size() > 0 && e->overlay.FindObject(object) != ObjDocument::kNone)
    return objfile_load_object(path, object);
  const std::size_t o = e->snap->doc.FindObject(object);
  if (o == ObjDocument::kNone) return nullptr;
  std::unique_ptr<CBSTree> view =
      CBSTree::View(std::shared_ptr<const ObjDocument>(e->snap, &e->snap->doc), o);
  // A viewed parse is never changed by a commit (it parses afresh), so the
  // places only a commit reads are of no more use. Trees and readers never
  // read places, and everything that does holds this entry's lock.
  e->snap->doc.DropPlaces();
  return view;
}

CBSTree* lo_tree_load(const char* path, const char* object) {
  return objfile_load_object(path, object).release();
}

int objfile_read_typed(const char* path, const char* object, const char* attribute, char* value,
                       std::size_t value_size, char* type, std::size_t type_size, double* number,
                       const char* /*mode*/) {
  if (!value || !type || !number || type_size < 2) return 0;
  EntryLock e = OpenEntry(path);
  const ObjAttribute* a = FindAttribute(e.get(), object, attribute);
  if (!a || !CopyOut(a->text, value, value_size)) return 0;
  type[0] = a->type;
  type[1] = '\0';
  *number = a->number();
  return 1;
}

int objfile_read_number(const char* path, const char* object, const char* attribute, double* number,
                        const char* /*mode*/) {
  if (!number) return 0;
  EntryLock e = OpenEntry(path);
  const ObjAttribute* a = FindAttribute(e.get(), object, attribute);
  if (!a) return 0;
  if (a->type != 'r') {
    // A text gives its leading number; a text with none is not a number.
    char* end = nullptr;
    double v = c_strtod(a->text.c_str(), &end);
    if (end == a->text.c_str()) return 0;
    *number = v;
    return 1;
  }
  *number = a->number();
  return 1;
}

int objfile_read_text(const char* path, const char* object, const char* attribute, char* text,
                      std::size_t text_size, const char* /*mode*/) {
  EntryLock e = OpenEntry(path);
  const ObjAttribute* a = FindAttribute(e.get(), object, attribute);
  return (a && CopyOut(a->text, text, text_size)) ? 1 : 0;
}

int objfile_read_text_number(const char* path, const char* object, const char* attribute,
                             char* text, std::size_t text_size, double* number,
                             const char* /*mode*/) {
  if (!number) return 0;
  EntryLock e = OpenEntry(path);
  const ObjAttribute* a = FindAttribute(e.get(), object, attribute);
  if (!a || !CopyOut(a->text, text, text_size)) return 0;
  *number = a->number();
  return 1;
}

int objfile_write_number(const char* path, const char* object, const char* attribute,
                         double number) {
  char literal[32];
  std::size_t n = format_shortest(number, literal);
  return Write(path, object, attribute, 'r', std::string(literal, n));
}

int objfile_write_text(const char* path, const char* object, const char* attribute,
                       const char* text) {
  if (!text) return 0;
  char type = std::strchr(text, '\n') ? 'x' : 'c';
  return Write(path, object, attribute, type, text);
}

int objfile_ensure_object(const char* path, const char* object, const char* /*text*/) {
  if (!ValidName(object)) return 0;
  EntryLock e = OpenEntry(path);
  if (!e || !e->update) return 0;
  if (e->snap->doc.FindObject(object) == ObjDocument::kNone) {
    e->Changed();
    OverlayObject(e.get(), object);
  }
  return 1;
}

bool objfile_has_extension(std::string_view path) {
  const std::size_t n = kObjectFileExtension.size();
  return path.size() >= n && EqualsIgnoreCase(path.substr(path.size() - n), kObjectFileExtension);
}

void objfile_keep_parsed(const char* path, bool keep) {
  PathRef ref;
  if (!Resolve(path, &ref)) return;
  EntryLock e(ref, keep);
  if (!e || e->keep_parsed == keep) return;
  e->keep_parsed = keep;
  if (e->open_count > 0) return;
  // Out of the budget, or back under it, now that it is closed.
  Closed(e.get());
  DropIfEmpty(e.get());
}

void objfile_make_when_read(const char* path, bool when_read) {
  PathRef ref;
  if (!Resolve(path, &ref)) return;
  EntryLock e(ref, when_read);
  if (e) e->make_when_read = when_read;
}

bool objfile_watched(const char* path) {
  PathRef ref;
  if (!Resolve(path, &ref)) return false;
  EntryLock e(ref, false);
  return e && e->watch && !e->watch->changed.load(std::memory_order_relaxed);
}

void objfile_release_cache() {
  // The calling thread's failure text goes too; other threads' go when they end.
  delete t_last_error;
  t_last_error = nullptr;
  LastErrorKey().Set(nullptr);
  std::lock_guard<std::mutex> table(TableMutex());
  if (!g_files) return;
  g_files->DropUnused();
  if (!g_files->Empty()) return;  // a file held open keeps it all
  delete g_files;
  g_files = nullptr;
  watch_release();
}

ObjSession::ObjSession(const char* path) {
  PathRef ref;
  if (!Resolve(path, &ref)) return;
  EntryLock e(ref, true);
  entry_ = e.shared();
  // The lock stays taken until the destructor.
  e.release_lock();
}

ObjSession::~ObjSession() {
  if (!entry_) return;
  FileEntry* e = entry_.get();
  if (read_open_ && e->open_count > 0) {
    if (e->open_count == 1 && e->overlay.size() == 0 &&
        e->version.load(std::memory_order_relaxed) == read_version_) {
      // Nothing happened to the file during the reads: closed as it was found.
      e->open_count = 0;
      e->update = false;
      if (!e->keep_parsed) Closed(e);
    } else {
      try {
        CloseLocked(e);
      } catch (...) {
        // A commit that ran out of memory: the file keeps its old content.
      }
    }
  }
  DropIfEmpty(e);
  e->mu.unlock();
}

ObjView ObjSession::Read(ObjCheck* check) {
  *check = ObjCheck();
  ObjView view;
  if (!entry_ || read_open_) return view;
  FileEntry* e = entry_.get();
  if (e->open_count > 0) {
    // Held open: its reads change only with its version.
  } else if (OpenForReads(e)) {
    read_open_ = true;
    read_version_ = e->version.load(std::memory_order_relaxed);
  } else {
    return view;
  }
  view.overlay = &e->overlay;
  if (e->snap) view.base = &e->snap->doc;
  check->version_ = std::shared_ptr<const std::atomic<std::uint64_t>>(entry_, &e->version);
  check->seen_ = e->version.load(std::memory_order_relaxed);
  // A file read once has no watch yet: its next reads arm one. A file that
  // cannot be watched is checked by stat, against what it showed when read.
  if (read_open_) {
    if (e->identified && e->watch) {
      check->token_ = e->watch;
    } else if (e->identified && e->unwatched) {
      check->file_ = &e->file;
      check->id_ = e->id;
    } else {
      check->version_.reset();
    }
  }
  return view;
}

bool FileIdentity::Shows(const struct stat& st) const {
  // Same file, size, modification and change times, and both older than the
  // second the read began (a change in that same second could carry the
  // same times).
  return dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
         mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec &&
         ctime.tv_sec == st.st_ctim.tv_sec && ctime.tv_nsec == st.st_ctim.tv_nsec &&
         st.st_mtim.tv_sec < cached_at && st.st_ctim.tv_sec < cached_at;
}

bool ObjCheck::StatUnchanged() const {
  struct stat st;
  return ::stat(file_->c_str(), &st) == 0 && id_.Shows(st);
}

// The session's entry serves while it is in the table (a failed open may
// have dropped it: then by the path, as any caller).
int ObjSession::OpenUpdate(const char* path) {
  if (!entry_ || entry_->dropped.load(std::memory_order_relaxed))
    return objfile_open_update(path);
  return OpenLocked(entry_.get(), true);
}

int ObjSession::Close(const char* path) {
  if (!entry_ || entry_->dropped.load(std::memory_order_relaxed)) return objfile_close(path);
  return entry_->open_count > 0 ? CloseLocked(entry_.get()) : 0;
}

ObjView ObjSession::View(const char* path) const {
  if (!entry_ || entry_->dropped.load(std::memory_order_relaxed)) return objfile_view(path);
  ObjView view;
  if (entry_->open_count > 0) {
    view.overlay = &entry_->overlay;
    if (entry_->snap) view.base = &entry_->snap->doc;
  }
  return view;
}

std::uint64_t ObjSession::version() const {
  return entry_ ? entry_->version.load(std::memory_order_acquire) : 0;
}

std::shared_ptr<const std::atomic<std::uint64_t>> ObjSession::watch() const {
  if (!entry_) return nullptr;
  return std::shared_ptr<const std::atomic<std::uint64_t>>(entry_, &entry_->version);
}

ObjView objfile_view(const char* path) {
  ObjView view;
  if (EntryLock e = OpenEntry(path)) {
    view.overlay = &e->overlay;
    if (e->snap) view.base = &e->snap->doc;
  }
  return view;
}

}  // namespace mensura
