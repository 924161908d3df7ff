#include "platform/objfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/limits.h"
#include "platform/objfile_io.h"
#include "platform/objfile_text.h"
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

unsigned long g_parse_count = 0;
std::string g_last_error;

}  // namespace

ObjfileIo& objfile_io() { return g_io; }
void objfile_io_reset() { g_io = kSystemIo; }
unsigned long objfile_parse_count() { return g_parse_count; }
const char* objfile_last_error() { return g_last_error.c_str(); }

// ---------------------------------------------------------------------------
// Open files and the parse cache

namespace {

// A held write: set an attribute, or (ensure_only) make sure an object exists.
struct PendingWrite {
  bool ensure_only = false;
  std::string object;
  std::string attribute;
  char type = 'c';
  std::string text;  // for 'r' the literal that is written
  double number = 0.0;
};

struct FileEntry {
  std::string file;  // the file's path, ".rvx" included
  std::uint64_t hash = 0;

  int open_count = 0;
  bool update = false;  // some open of the current nesting was for update

  // The cached parse and what it was parsed from.
  bool cached = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {0, 0};
  time_t cached_at = 0;  // whole seconds, taken before the file was read
  std::shared_ptr<const ObjDocument> disk;

  // The file as the open sees it: the cached parse, or from the first held
  // write on a copy with the writes applied.
  std::unique_ptr<ObjDocument> work;
  std::vector<PendingWrite> writes;

  const ObjDocument& View() const { return work ? *work : *disk; }
};

// A caller's path, resolved without building a string: the file is
// PATH + ".rvx" unless PATH already ends in ".rvx" (any case).
struct PathRef {
  const char* path;
  std::size_t length;  // of PATH
  bool add_suffix;
  std::size_t FileLength() const { return length + (add_suffix ? 4 : 0); }
};

bool Resolve(const char* path, PathRef* out) {
  if (!path || !*path) return false;
  std::size_t n = strnlen(path, kPathMax);
  bool suffix = !(n >= 4 && EqualsIgnoreCase(std::string_view(path + n - 4, 4), ".rvx"));
  std::size_t total = n + (suffix ? 4 : 0);
  if (total + 1 > kPathMax) return false;
  *out = PathRef{path, n, suffix};
  return true;
}

std::uint64_t PathHash(const PathRef& ref) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < ref.length; ++i) {
    h ^= static_cast<unsigned char>(ref.path[i]);
    h *= 1099511628211ull;
  }
  if (ref.add_suffix) {
    for (char c : std::string_view(".rvx")) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
  }
  return h;
}

bool Matches(const FileEntry& e, const PathRef& ref) {
  if (e.file.size() != ref.FileLength()) return false;
  if (std::memcmp(e.file.data(), ref.path, ref.length) != 0) return false;
  return !ref.add_suffix || std::memcmp(e.file.data() + ref.length, ".rvx", 4) == 0;
}

class FileTable {
 public:
  // The entry for REF, or null.
  FileEntry* Find(const PathRef& ref) {
    // Conversions call with one path over and over: try the last one first.
    if (last_ && Matches(*last_, ref)) return last_;
    auto range = index_.equal_range(PathHash(ref));
    for (auto it = range.first; it != range.second; ++it) {
      if (Matches(*it->second, ref)) return last_ = it->second;
    }
    return nullptr;
  }
  FileEntry* FindOrAdd(const PathRef& ref) {
    if (FileEntry* e = Find(ref)) return e;
    auto entry = std::make_unique<FileEntry>();
    entry->file.assign(ref.path, ref.length);
    if (ref.add_suffix) entry->file.append(".rvx");
    entry->hash = PathHash(ref);
    FileEntry* raw = entry.get();
    index_.emplace(raw->hash, raw);
    entries_.push_back(std::move(entry));
    return last_ = raw;
  }

 private:
  std::vector<std::unique_ptr<FileEntry>> entries_;
  std::unordered_multimap<std::uint64_t, FileEntry*> index_;
  FileEntry* last_ = nullptr;
};

FileTable& Files() {
  static FileTable* table = new FileTable;  // never destroyed: no exit-time order issues
  return *table;
}

const std::shared_ptr<const ObjDocument>& EmptyDocument() {
  static const auto* empty = new std::shared_ptr<const ObjDocument>(std::make_shared<ObjDocument>());
  return *empty;
}

void SetError(const std::string& file, const char* what, int err) {
  g_last_error = file + ": " + what + (what[0] ? ": " : "") + std::strerror(err);
}

time_t CoarseNowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec;
}

bool ReadAll(int fd, std::string* out, off_t size_hint) {
  out->clear();
  if (size_hint > 0) out->reserve(static_cast<std::size_t>(size_hint));
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out->append(buf, static_cast<std::size_t>(got));
  }
}

// Brings E's cached parse up to date with the file on disk (one stat when it
// is). A missing file is an empty document when MISSING_OK.
bool Load(FileEntry* e, bool missing_ok) {
  struct stat st;
  if (::stat(e->file.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT && missing_ok) {
      e->cached = false;
      e->disk = EmptyDocument();
      return true;
    }
    SetError(e->file, "", err);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    g_last_error = e->file + ": not a regular file";
    return false;
  }
  // Reused only when nothing can have changed: same identity, size and
  // mtime, and an mtime older than the second the parse began (a change in
  // that same second could carry the same mtime).
  if (e->cached && e->dev == st.st_dev && e->ino == st.st_ino && e->size == st.st_size &&
      e->mtime.tv_sec == st.st_mtim.tv_sec && e->mtime.tv_nsec == st.st_mtim.tv_nsec &&
      st.st_mtim.tv_sec < e->cached_at)
    return true;

  e->cached = false;
  e->disk.reset();
  time_t started = CoarseNowSeconds();
  int fd = ::open(e->file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetError(e->file, "", errno);
    return false;
  }
  struct stat fst;
  std::string content;
  if (fstat(fd, &fst) != 0 || !ReadAll(fd, &content, fst.st_size)) {
    int err = errno;
    ::close(fd);
    SetError(e->file, "", err);
    return false;
  }
  ::close(fd);
  auto doc = std::make_shared<ObjDocument>();
  ++g_parse_count;
  std::string error;
  if (!ParseObjectText(content, e->file, doc.get(), &error)) {
    g_last_error = error;
    return false;
  }
  e->dev = fst.st_dev;
  e->ino = fst.st_ino;
  e->size = fst.st_size;
  e->mtime = fst.st_mtim;
  e->cached_at = started;
  e->disk = std::move(doc);
  e->cached = true;
  return true;
}

int Open(const char* path, bool update) {
  PathRef ref;
  if (!Resolve(path, &ref)) return 0;
  FileEntry* e = Files().FindOrAdd(ref);
  if (e->open_count > 0) {
    ++e->open_count;
    if (update) e->update = true;
    return 1;
  }
  if (!Load(e, update)) return 0;
  e->open_count = 1;
  e->update = update;
  e->work.reset();
  e->writes.clear();
  return 1;
}

FileEntry* OpenEntry(const char* path) {
  PathRef ref;
  if (!Resolve(path, &ref)) return nullptr;
  FileEntry* e = Files().Find(ref);
  return (e && e->open_count > 0) ? e : nullptr;
}

const ObjAttribute* FindAttribute(const char* path, const char* object, const char* attribute) {
  if (!object || !attribute) return nullptr;
  FileEntry* e = OpenEntry(path);
  if (!e) return nullptr;
  return e->View().Find(object, attribute);
}

bool CopyOut(const std::string& text, char* buffer, std::size_t size) {
  if (!buffer || text.size() + 1 > size) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

// ---------------------------------------------------------------------------
// Commit

// Releases an exclusive flock held on a file or folder descriptor.
struct Lock {
  int fd = -1;
  bool exists = false;  // FD is the file itself (else its folder: no file yet)
  struct stat st {};
  ~Lock() {
    if (fd >= 0) g_io.close(fd);
  }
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
    int fd = g_io.open(file.c_str(), O_RDONLY | O_CLOEXEC, 0);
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
        lock->exists = true;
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
      lock->exists = false;
      return true;
    }
    g_io.close(dfd);
  }
  g_last_error = file + ": cannot lock: the file keeps being replaced";
  return false;
}

std::string FoldedKey(std::string_view object, std::string_view attribute) {
  std::string key;
  key.reserve(object.size() + attribute.size() + 1);
  for (char c : object) key.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
  key.push_back('\0');
  for (char c : attribute) key.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
  return key;
}

struct NewAttribute {
  std::string name;
  std::string value;  // as written
};

struct NewObject {
  std::string name;
  std::vector<NewAttribute> attributes;
};

// CONTENT with WRITES applied, changing only the written attributes' values,
// adding new attributes after their object's last attribute and new
// objects at the end.
std::string ApplyWrites(const std::string& content, const ObjDocument& doc,
                        const std::vector<PendingWrite>& writes) {
  // Lines added use the file's own line end.
  std::size_t first_lf = content.find('\n');
  const char* eol = (first_lf != std::string::npos && first_lf > 0 && content[first_lf - 1] == '\r')
                        ? "\r\n"
                        : "\n";

  struct Edit {
    std::size_t at;
    std::size_t erase;
    std::string insert;
  };
  std::vector<Edit> edits;  // new values of existing attributes first
  std::unordered_map<std::string, std::size_t> replaced;  // key -> its edit
  // New attributes of existing objects, per object, in first-write order.
  std::unordered_map<std::size_t, std::vector<NewAttribute>> appended;
  std::vector<NewObject> created;
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> new_index;  // key -> slot
  std::unordered_map<std::string, std::size_t> created_index;  // folded object name -> position

  for (const PendingWrite& w : writes) {
    std::size_t o = doc.FindObject(w.object);
    std::string okey = FoldedKey(w.object, "");
    if (w.ensure_only) {
      if (o == ObjDocument::kNone && !created_index.count(okey)) {
        created_index[okey] = created.size();
        created.push_back(NewObject{w.object, {}});
      }
      continue;
    }
    std::string value;
    AppendValue(&value, w.type, w.text);
    std::string key = FoldedKey(w.object, w.attribute);
    std::size_t a = o == ObjDocument::kNone ? ObjDocument::kNone : doc.FindAttribute(o, w.attribute);
    if (a != ObjDocument::kNone) {
      auto it = replaced.find(key);
      if (it != replaced.end()) {
        edits[it->second].insert = std::move(value);
      } else {
        const ObjAttribute& attr = doc.object(o).attributes[a];
        replaced.emplace(std::move(key), edits.size());
        edits.push_back(Edit{attr.value_begin, attr.value_end - attr.value_begin, std::move(value)});
      }
      continue;
    }
    auto slot = new_index.find(key);
    if (slot != new_index.end()) {
      std::size_t owner = slot->second.first, pos = slot->second.second;
      if (o != ObjDocument::kNone) {
        appended[owner][pos].value = std::move(value);
      } else {
        created[owner].attributes[pos].value = std::move(value);
      }
      continue;
    }
    if (o != ObjDocument::kNone) {
      auto& list = appended[o];
      new_index[key] = {o, list.size()};
      list.push_back(NewAttribute{w.attribute, std::move(value)});
    } else {
      auto it = created_index.find(okey);
      std::size_t c;
      if (it == created_index.end()) {
        c = created.size();
        created_index[okey] = c;
        created.push_back(NewObject{w.object, {}});
      } else {
        c = it->second;
      }
      new_index[key] = {c, created[c].attributes.size()};
      created[c].attributes.push_back(NewAttribute{w.attribute, std::move(value)});
    }
  }

  for (const auto& app : appended) {
    const ObjObject& obj = doc.object(app.first);
    std::size_t at = obj.header_end;
    std::string indent;
    if (!obj.attributes.empty()) {
      const ObjAttribute& last = obj.attributes.back();
      at = last.line_end;
      indent.assign(content, last.line_begin, last.key_begin - last.line_begin);
    }
    std::string text;
    if (at == content.size() && !content.empty() && content.back() != '\n') text.append(eol);
    for (const NewAttribute& a : app.second) {
      text.append(indent);
      AppendAttributeName(&text, a.name);
      text.append(" = ");
      text.append(a.value);
      text.append(eol);
    }
    edits.push_back(Edit{at, 0, std::move(text)});
  }
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::size_t total = content.size();
  for (const Edit& e : edits) total += e.insert.size();
  std::string out;
  out.reserve(total);
  std::size_t pos = 0;
  for (const Edit& e : edits) {
    out.append(content, pos, e.at - pos);
    out.append(e.insert);
    pos = e.at + e.erase;
  }
  out.append(content, pos, std::string::npos);

  for (const NewObject& obj : created) {
    if (!out.empty()) {
      if (out.back() != '\n') out.append(eol);
      out.append(eol);  // a blank line before the header
    }
    AppendObjectName(&out, obj.name);
    out.append(eol);
    for (const NewAttribute& a : obj.attributes) {
      AppendAttributeName(&out, a.name);
      out.append(" = ");
      out.append(a.value);
      out.append(eol);
    }
  }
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

// Locks the file, reads it again, applies E's held writes and replaces the
// file atomically. On failure the file keeps its content and no temporary
// file is left.
bool Commit(FileEntry* e) {
  const std::string& file = e->file;
  std::size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);

  Lock lock;
  if (!LockFile(file, dir, &lock)) return false;

  std::string content;
  if (lock.exists) {
    if (!S_ISREG(lock.st.st_mode)) {
      g_last_error = file + ": not a regular file";
      return false;
    }
    if (::access(file.c_str(), W_OK) != 0) {
      SetError(file, "cannot write", errno);
      return false;
    }
    if (!ReadAll(lock.fd, &content, lock.st.st_size)) {
      SetError(file, "cannot read", errno);
      return false;
    }
  }
  ObjDocument doc;
  std::string error;
  ++g_parse_count;
  if (!ParseObjectText(content, file, &doc, &error)) {
    g_last_error = error;
    return false;
  }
  std::string out = ApplyWrites(content, doc, e->writes);
  if (lock.exists && out == content) return true;

  static unsigned long counter = 0;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + "/." + base + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fd = g_io.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    SetError(file, "cannot create a temporary file", errno);
    return false;
  }
  bool ok = true;
  const char* what = "";
  if (lock.exists && ::fchmod(fd, lock.st.st_mode & 07777) != 0) {
    ok = false;
    what = "cannot set the temporary file's mode";
  }
  if (ok && !WriteAll(fd, out)) {
    ok = false;
    what = "cannot write";
  }
  if (ok && g_io.fsync(fd) != 0) {
    ok = false;
    what = "cannot sync";
  }
  int err = errno;
  if (g_io.close(fd) != 0 && ok) {
    ok = false;
    what = "cannot write";
    err = errno;
  }
  if (ok && g_io.rename(temp.c_str(), file.c_str()) != 0) {
    ok = false;
    what = "cannot replace";
    err = errno;
  }
  if (!ok) {
    g_io.unlink(temp.c_str());
    SetError(file, what, err);
    return false;
  }
  // The rename is only durable once the folder is synced; a folder that
  // cannot be synced (some file systems refuse) leaves the new file in place.
  int dfd = g_io.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd >= 0) {
    g_io.fsync(dfd);
    g_io.close(dfd);
  }
  return true;
}

int Close(const char* path) {
  PathRef ref;
  if (!Resolve(path, &ref)) return 0;
  FileEntry* e = Files().Find(ref);
  if (!e || e->open_count == 0) return 0;
  if (--e->open_count > 0) return 1;
  int result = 1;
  if (!e->writes.empty()) {
    result = Commit(e) ? 1 : 0;
    // The next open reads the file again (a failed commit may have met a
    // newer file than the cached one).
    e->cached = false;
  }
  e->writes.clear();
  e->work.reset();
  e->update = false;
  return result;
}

// The document held writes go to, for E open for update.
ObjDocument& Work(FileEntry* e) {
  if (!e->work) e->work = std::make_unique<ObjDocument>(*e->disk);
  return *e->work;
}

bool ValidName(const char* name) { return name && *name; }

int Write(const char* path, const char* object, const char* attribute, char type,
          std::string text, double number) {
  if (!ValidName(object) || !ValidName(attribute)) return 0;
  FileEntry* e = OpenEntry(path);
  if (!e || !e->update) return 0;
  ObjDocument& doc = Work(e);
  std::size_t o = doc.FindObject(object);
  if (o == ObjDocument::kNone) {
    ObjObject obj;
    obj.name = object;
    o = doc.AddObject(std::move(obj));
  }
  std::size_t a = doc.FindAttribute(o, attribute);
  if (a == ObjDocument::kNone) {
    ObjAttribute attr;
    attr.name = attribute;
    a = doc.AddAttribute(o, std::move(attr));
  }
  ObjAttribute& attr = doc.MutableAttribute(o, a);
  attr.type = type;
  attr.text = text;
  attr.number = number;
  PendingWrite w;
  w.object = object;
  w.attribute = attribute;
  w.type = type;
  w.text = std::move(text);
  w.number = number;
  e->writes.push_back(std::move(w));
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries

int _qd_ld_31(const char* path) { return Open(path, false); }
int _qd_ld_32(const char* path) { return Open(path, true); }
int _qd_ld_33(const char* path) { return Close(path); }
int _qd_ld_34(const char* path) { return Close(path); }
int _qd_ld_57(const char* path) { return OpenEntry(path) ? 1 : 0; }

CBSTree* lo_tree_load(const char* path, const char* object) {
  if (!object) return nullptr;
  FileEntry* e = OpenEntry(path);
  if (!e) return nullptr;
  const ObjDocument& doc = e->View();
  std::size_t o = doc.FindObject(object);
  if (o == ObjDocument::kNone) return nullptr;
  auto* tree = new CBSTree;
  for (const ObjAttribute& a : doc.object(o).attributes) tree->Add(a.name, a.text);
  return tree;
}

int _qd_ld_8(const char* path, const char* object, const char* attribute, char* value,
             std::size_t value_size, char* type, std::size_t type_size, double* number,
             const char* /*mode*/) {
  if (!value || !type || !number || type_size < 2) return 0;
  const ObjAttribute* a = FindAttribute(path, object, attribute);
  if (!a || a->text.size() + 1 > value_size) return 0;
  CopyOut(a->text, value, value_size);
  type[0] = a->type;
  type[1] = '\0';
  *number = a->number;
  return 1;
}

int _qd_ld_9(const char* path, const char* object, const char* attribute, double* number,
             const char* /*mode*/) {
  if (!number) return 0;
  const ObjAttribute* a = FindAttribute(path, object, attribute);
  if (!a) return 0;
  if (a->type != 'r') {
    // A text gives its leading number; a text with none is not a number.
    char* end = nullptr;
    double v = c_strtod(a->text.c_str(), &end);
    if (end == a->text.c_str()) return 0;
    *number = v;
    return 1;
  }
  *number = a->number;
  return 1;
}

int _qd_ld_10(const char* path, const char* object, const char* attribute, char* text,
              std::size_t text_size, const char* /*mode*/) {
  const ObjAttribute* a = FindAttribute(path, object, attribute);
  return (a && CopyOut(a->text, text, text_size)) ? 1 : 0;
}

int _qd_ld_11(const char* path, const char* object, const char* attribute, char* text,
              std::size_t text_size, double* number, const char* /*mode*/) {
  if (!number) return 0;
  const ObjAttribute* a = FindAttribute(path, object, attribute);
  if (!a || !CopyOut(a->text, text, text_size)) return 0;
  *number = a->number;
  return 1;
}

int _qd_ld_12(const char* path, const char* object, const char* attribute, double number) {
  char literal[32];
  std::size_t n = format_shortest(number, literal);
  return Write(path, object, attribute, 'r', std::string(literal, n), number);
}

int _qd_ld_13(const char* path, const char* object, const char* attribute, const char* text) {
  if (!text) return 0;
  char type = std::strchr(text, '\n') ? 'x' : 'c';
  return Write(path, object, attribute, type, text, c_atof(text));
}

int _qd_ld_20(const char* path, const char* object, const char* /*text*/) {
  if (!ValidName(object)) return 0;
  FileEntry* e = OpenEntry(path);
  if (!e || !e->update) return 0;
  if (e->View().FindObject(object) != ObjDocument::kNone) return 1;
  ObjObject obj;
  obj.name = object;
  Work(e).AddObject(std::move(obj));
  PendingWrite w;
  w.ensure_only = true;
  w.object = object;
  e->writes.push_back(std::move(w));
  return 1;
}

}  // namespace mensura
