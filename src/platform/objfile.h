// The object-file layer: named objects of named, typed attributes in ".rvx"
// text files (format: docs/object-files.md).
//
// PATH is the file path as the caller holds it: the file is PATH + ".rvx"
// unless PATH already ends in ".rvx" (any case). Object and attribute names
// match ignoring ASCII case. Opens nest per file; reads need the file open,
// writes need it open for update. Writes are held in memory and committed
// (locked, atomic, only the written lines changed) when the last open of the
// file closes. Reads see the pending writes. A failed read leaves its
// outputs as they were. Entries that fill a caller's buffer take its size; a
// value that does not fit is a failed read (0), never a truncated one.
//
// Attribute types: "r" number, "c" text, "x" list (text with line feeds).
// The mode text ("inherit" or "") is accepted and changes nothing. Null,
// empty and overlong paths (".rvx" included, more than kPathMax - 1 bytes)
// fail and change nothing. Open files are told apart by the path text, so
// "a" and "./a" are two opens of one file (commits stay correct: each
// re-reads the file under its lock).
//
// Threads: every entry may be called from any thread. Each call on a file
// holds that file's lock (one per path text) for its duration, so calls on
// one file are serialized; an ObjSession holds it across a run of calls.
// The open count of a file is one for the whole process: a write held by
// one thread's open is committed by whichever thread makes the last close.
#pragma once
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "platform/change_watch.h"

namespace mensura {

class CBSTree;
class ObjDocument;
struct FileEntry;

// PATH names the file PATH + kObjectFileExtension, unless
// objfile_has_extension(PATH): then PATH itself.
inline constexpr std::string_view kObjectFileExtension = ".rvx";
// True when PATH ends in kObjectFileExtension, in any case.
bool objfile_has_extension(std::string_view path);

// Open for reading. Non-zero when open; 0 for a missing, unreadable or
// unparsable file (reason in units_last_error).
int objfile_open_read(const char* path);
// Open for update. A missing file opens (it is created by the first
// committed write); an unparsable one does not.
int objfile_open_update(const char* path);
// Close. The close that ends the last open commits pending writes; it
// returns 0 when that commit fails (the file keeps its old content) or the
// file was not open, else non-zero.
int objfile_close(const char* path);
// Non-zero while the file is open.
int objfile_is_open(const char* path);

// The object's attributes, in file order, as a new slot tree (slot name =
// attribute name, slot text = attribute text); null when the file is not
// open or has no such object.
std::unique_ptr<CBSTree> objfile_load_object(const char* path, const char* object);
// The same as a view of the file's parse (CBSTree::View) when no held write
// touches OBJECT, else as objfile_load_object. A view copies nothing and
// keeps the parse alive while it lives; later reads and commits of the file
// never change a parse that a view still holds.
std::unique_ptr<CBSTree> objfile_view_object(const char* path, const char* object);
// objfile_load_object, the tree handed over raw (the seed's name): the caller deletes it.
CBSTree* lo_tree_load(const char* path, const char* object);

// Read with type: VALUE (VALUE_SIZE bytes) gets the text, TYPE (TYPE_SIZE
// bytes) the type, *NUMBER the number (for "c" and "x" what atof reads from
// the text). Non-zero when read.
int objfile_read_typed(const char* path, const char* object, const char* attribute, char* value,
                       std::size_t value_size, char* type, std::size_t type_size, double* number,
                       const char* mode);
// Read a number: a number attribute's value, or the number a text or list
// starts with (0, *NUMBER untouched, when it starts with none). Non-zero
// when read.
int objfile_read_number(const char* path, const char* object, const char* attribute, double* number,
                        const char* mode);
// Read a text (a number attribute's text is its literal). Non-zero when read.
int objfile_read_text(const char* path, const char* object, const char* attribute, char* text,
                      std::size_t text_size, const char* mode);
// Read text and number. Non-zero when read.
int objfile_read_text_number(const char* path, const char* object, const char* attribute,
                             char* text, std::size_t text_size, double* number, const char* mode);
// Write a number (type "r"), replacing any attribute of that name. Non-zero
// when the write is held for commit; 0 when the file is not open for update
// or a name is null or empty.
int objfile_write_number(const char* path, const char* object, const char* attribute,
                         double number);
// Write a text (type "c", or "x" when it holds a line feed), as objfile_write_number;
// a null TEXT fails.
int objfile_write_text(const char* path, const char* object, const char* attribute,
                       const char* text);
// Makes sure OBJECT exists (created with the commit when the file lacks
// it). TEXT is ignored. 0 when the file is not open for update or OBJECT is
// null or empty.
int objfile_ensure_object(const char* path, const char* object, const char* text);

// One open of PATH (for update when UPDATE) held for the guard's lifetime,
// and closed on every way out (running out of memory included), but only
// when the open succeeded, so a caller leaves the file as it found it.
class ObjOpen {
 public:
  ObjOpen(const char* path, bool update)
      : path_(path), opened_((update ? objfile_open_update(path) : objfile_open_read(path)) != 0) {}
  ~ObjOpen() {
    if (!opened_) return;
    try {
      objfile_close(path_);
    } catch (...) {
      // A commit that ran out of memory: the file keeps its old content.
    }
  }
  ObjOpen(const ObjOpen&) = delete;
  ObjOpen& operator=(const ObjOpen&) = delete;

  bool opened() const { return opened_; }
  // Closes now and returns the close's result (the commit's, for the last
  // open of the file); 0 when the open had failed.
  int Close() {
    if (!opened_) return 0;
    opened_ = false;
    return objfile_close(path_);
  }

 private:
  const char* path_;
  bool opened_;
};

// What an open file's reads see: its held writes (OVERLAY, consulted first
// for each attribute) over the file as read (BASE); both null when the file
// is not open. Valid while the caller holds an ObjSession on the file and
// makes no open, close or write of it: for readers that make many keyed
// reads in a row.
struct ObjView {
  const ObjDocument* overlay = nullptr;
  const ObjDocument* base = nullptr;
};
ObjView objfile_view(const char* path);

// What a file looked like when it was read, by the stat rule: a later stat
// that still shows it means the file has not changed.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {0, 0};
  // The change time too: an edit that puts the modification time back (cp -p,
  // rsync -t, touch -r) cannot put it back.
  struct timespec ctime = {0, 0};
  time_t cached_at = 0;  // whole seconds, taken before the file was read
  bool Shows(const struct stat& st) const;
};

// What an answer kept from a file's reads rests on, to be checked later
// without the file's lock: the file's version (nothing opened, written,
// committed or evicted here since) and, for a file that was not open, its
// watch (nothing changed on disk since), or, where no watch can be had, a
// stat of it. An empty check is never current.
class ObjCheck {
 public:
  // True when reads of the file would still see what they saw when the
  // check was taken. For a file that was not open this costs one read of
  // the change queue, the one system call that cannot be saved: an event
  // becomes visible nowhere else before the writing call returns. Inline
  // everywhere: each frame between that call and the caller costs a
  // mispredicted return after the kernel ran.
  [[gnu::always_inline]] bool Current() const {
    if (!version_ || version_->load(std::memory_order_acquire) != seen_) return false;
    if (token_) return watch_unchanged(*token_);
    return !file_ || StatUnchanged();
  }

 private:
  friend class ObjSession;
  bool StatUnchanged() const;

  std::shared_ptr<const std::atomic<std::uint64_t>> version_;
  std::uint64_t seen_ = 0;
  // Both null: the file was held open.
  std::shared_ptr<WatchToken> token_;
  const std::string* file_ = nullptr;  // the entry's path, kept alive by VERSION_
  FileIdentity id_;
};

// PATH's lock, held by this thread from construction to destruction: the
// calls this thread makes on the file meanwhile are not interleaved with
// other threads' calls on it (a read, convert and write stays whole; a
// write is committed by the same run that made it). Take the module state's
// lock first, if at all (state/guard.h), never while holding a session.
class ObjSession {
 public:
  explicit ObjSession(const char* path);
  ~ObjSession();
  ObjSession(const ObjSession&) = delete;
  ObjSession& operator=(const ObjSession&) = delete;

  // objfile_open_update, objfile_close and objfile_view of PATH (the path the
  // session was made for), without looking the file up again.
  int OpenUpdate(const char* path);
  int Close(const char* path);
  ObjView View(const char* path) const;

  // For a run of reads that ends with the session: the view of the
  // file as an open for update would give it (a missing file reads as
  // empty, a file that fails to read as none, the reason in
  // units_last_error), and *CHECK for the answers drawn from it. A file not
  // open is brought up to date with the disk and opened for the session's
  // length without moving its version, unless its parse changed: a run of
  // reads that found the file unchanged leaves it, and the answers others
  // kept, as they were.
  ObjView Read(ObjCheck* check);

  // What the file's reads see now; a different number later means they may
  // see something else. 0 for a path that names no file.
  std::uint64_t version() const;
  // The version as it changes, readable without the lock (null for a path
  // that names no file). Equal to an earlier version(): reads of the file
  // would still see exactly what they saw then.
  std::shared_ptr<const std::atomic<std::uint64_t>> watch() const;

 private:
  std::shared_ptr<FileEntry> entry_;
  bool read_open_ = false;  // Read opened the file: the destructor closes it
  std::uint64_t read_version_ = 0;  // the version Read left
};

// Releases the table of files and their cached parses when no file is
// open; the next open starts a new one. A file held open keeps it all (and
// so does a file another thread is using at that moment). The calling
// thread's failure text is released too.
void objfile_release_cache();
// KEEP: the parse of PATH stays cached while the file is closed, whatever
// its size, instead of competing for the cache's budget (for the properties
// file, which every conversion reads). May throw std::bad_alloc.
void objfile_keep_parsed(const char* path, bool keep);
// WHEN_READ: parses of PATH only read check every line, as fully, but make
// each object's attributes only when it is first read (ObjMaking): most
// objects of a large file are never read. Off by default. May throw
// std::bad_alloc.
void objfile_make_when_read(const char* path, bool when_read);

// The calling thread's last object-file failure ("file:line:column:
// reason", or an I/O error with the system's reason), "" when none.
const char* objfile_last_error();
// Replaces the text units_last_error gives this thread (a failed
// conversion's reason).
void set_last_error(std::string text);

}  // namespace mensura
