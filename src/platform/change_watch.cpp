#include "platform/change_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace mensura {

namespace {

using watch_detail::g_checks;
using watch_detail::WordLock;

// File systems whose every change passes through this kernel, so that its
// watches see it. Network and FUSE file systems (and overlays, whose layers
// can change underneath) are not here: their files are checked by stat.
bool LocalFileSystem(const char* folder) {
  struct statfs fs;
  if (::statfs(folder, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0xF2F52010UL:  // f2fs
    case 0x2FC12FC1UL:  // zfs
      return true;
    default:
      return false;
  }
}

constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD;

struct Watcher {
  // NAME: the entry of a watched folder whose events count ("" for a watch
  // on the file itself: all its events count).
  struct Interest {
    std::weak_ptr<WatchToken> token;
    std::string name;
  };

  int fd = -1;
  // An epoll set holding FD alone: asking it whether anything is queued
  // looks at its ready list without a lock, a third cheaper than a read
  // that finds the queue empty. -1: FD is read every time.
  int ep = -1;
  bool failed = false;  // no inotify here: every file is checked by stat
  std::unordered_map<int, std::vector<Interest>> interests;
  // Where Drain reads the queue: kept here rather than on the stack, whose
  // pages a read into 8 kB there would probe on every check.
  alignas(struct inotify_event) char buf[8192];

  // Marks every token (a lost event, or a fork).
  void MarkAll() {
    for (auto& [wd, list] : interests) {
      for (Interest& i : list) {
        if (auto t = i.token.lock()) t->changed.store(true, std::memory_order_relaxed);
      }
    }
    interests.clear();
  }

  // Closes the queue and its epoll set (a fork's child closes its copies).
  void Close() {
    if (ep >= 0) ::close(ep);
    if (fd >= 0) ::close(fd);
    ep = fd = -1;
    g_checks.ep = -1;
  }

  // True when the queue may hold an event. The set is level-triggered: the
  // kernel puts the queue on its ready list when it queues an event, before
  // the writing call returns, and keeps it there until a read empties it.
  // Only one thread at a time asks (under the lock), and a child closes its
  // copy: a second scan of the set under way could hide the queue for an
  // instant from a lockless look.
  bool MaybeQueued() {
    if (ep < 0) return true;
    struct epoll_event ev;
    for (;;) {
      int n = ::epoll_wait(ep, &ev, 1, 0);
      if (n >= 0) return n > 0;
      if (errno != EINTR) return true;  // the read will tell
    }
  }

  // Reads every queued event and marks the tokens they concern, after a
  // look at the set when LOOK. Caller holds the lock.
  void Drain(bool look) {
    if (look && !MaybeQueued()) return;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        const int err = errno;
        if (err == EAGAIN) return;  // nothing queued: the usual answer
        if (err == EINTR) continue;
      }
      if (n <= 0) {
        // The queue cannot be read: nothing can be trusted to it any more.
        MarkAll();
        Close();
        failed = true;
        return;
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          MarkAll();
          continue;
        }
        auto it = interests.find(ev->wd);
        if (it == interests.end()) continue;
        const bool gone = (ev->mask & IN_IGNORED) != 0;
        std::vector<Interest>& list = it->second;
        for (Interest& i : list) {
          auto t = i.token.lock();
          if (!t) continue;
          // A folder's event counts for its one entry of the path, or when
          // the folder itself goes (deleted, moved, unmounted).
          if (gone || i.name.empty() || (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) ||
              (ev->len > 0 && i.name == ev->name))
            t->changed.store(true, std::memory_order_relaxed);
        }
        // Tokens already gone, or marked: their interest is over.
        std::erase_if(list, [](const Interest& i) {
          auto t = i.token.lock();
          return !t || t->changed.load(std::memory_order_relaxed);
        });
        if (gone || list.empty()) interests.erase(it);
      }
    }
  }
};

// One turn of a wait for another thread.
inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Made on first use and released by watch_release, never by an exit-time
// destructor: a check may come late in the process's exit. Changed only
// under g_checks.mu.
Watcher* g_watcher = nullptr;

Watcher& TheWatcher() {
  if (!g_watcher) g_watcher = new Watcher;
  return *g_watcher;
}

void BeforeFork() { g_checks.mu.lock(); }
void AfterForkParent() { g_checks.mu.unlock(); }
void AfterForkChild() {
  // The queue is the parent's too: the child closes its copy, and its own
  // tokens no longer count (its files are checked afresh).
  if (g_watcher) g_watcher->Close();
  ++g_checks.generation;
  g_checks.mu.unlock();
}

// Opens the queue on first use. Caller holds the lock.
bool Ready(Watcher& w) {
  if (w.fd >= 0) return true;
  if (w.failed) return false;
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers,
                 [] { pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild); });
  w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.fd < 0) {
    w.failed = true;
    return false;
  }
  w.ep = ::epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  if (w.ep >= 0 && ::epoll_ctl(w.ep, EPOLL_CTL_ADD, w.fd, &ev) != 0) {
    ::close(w.ep);
    w.ep = -1;
  }
  g_checks.ep = w.ep;
  // A child's fresh queue starts with nothing known from the parent.
  w.MarkAll();
  return true;
}

std::shared_ptr<WatchToken> Arm(const std::string& file);

}  // namespace

std::shared_ptr<WatchToken> watch_arm(const std::string& file) {
  try {
    return Arm(file);
  } catch (...) {
    return nullptr;  // no memory for the watches: the stat rule needs none
  }
}

void watch_release() {
  std::lock_guard<WordLock> lock(g_checks.mu);
  ++g_checks.generation;
  if (!g_watcher) return;
  g_watcher->MarkAll();
  g_watcher->Close();
  delete g_watcher;
  g_watcher = nullptr;
}

namespace {

std::shared_ptr<WatchToken> Arm(const std::string& file) {
  // The path as given must name the same file whatever the working folder,
  // and every step of it must be a real folder: a symbolic link would let a
  // change happen where no watch looks.
  if (file.size() < 2 || file[0] != '/' || file.back() == '/') return nullptr;
  std::vector<std::pair<std::string, std::string>> steps;  // folder, entry in it
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = file.find('/', start);
    std::string folder = start == 1 ? "/" : file.substr(0, start - 1);
    std::string name = file.substr(start, slash == std::string::npos ? slash : slash - start);
    if (name.empty() || name == "." || name == "..") return nullptr;
    steps.emplace_back(std::move(folder), std::move(name));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const auto& [folder, name] : steps) {
    struct stat st;
    std::string path = folder == "/" ? "/" + name : folder + "/" + name;
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return nullptr;
  }
  if (!LocalFileSystem(steps.back().first.c_str())) return nullptr;

  std::lock_guard<WordLock> lock(g_checks.mu);
  Watcher& w = TheWatcher();
  if (!Ready(w)) return nullptr;
  auto token = std::make_shared<WatchToken>();
  token->generation = g_checks.generation.load(std::memory_order_relaxed);
  // Each interest is in place as soon as its watch is: an event from then on
  // marks the token (an event from just before may too; that costs one stat).
  auto add = [&](const std::string& path, std::uint32_t mask, std::string name) {
    int wd = ::inotify_add_watch(w.fd, path.c_str(), mask);
    if (wd < 0) return false;  // out of watches, or no access: stat it is
    std::vector<Watcher::Interest>& list = w.interests[wd];
    std::erase_if(list, [](const Watcher::Interest& i) { return i.token.expired(); });
    list.push_back({token, std::move(name)});
    return true;
  };
  for (const auto& [folder, name] : steps) {
    if (!add(folder, kFolderEvents, name)) return nullptr;
  }
  if (!add(file, kFileEvents | IN_DONT_FOLLOW, "")) return nullptr;
  return token;
}

}  // namespace

namespace watch_detail {

Checks g_checks;

bool DrainLocked(const WatchToken& token, std::uint64_t drain) {
  std::lock_guard<WordLock> lock(g_checks.mu, std::adopt_lock);
  Watcher& w = *g_watcher;  // the set is open, so the watcher is there
  w.Drain(false);
  g_checks.done.store(drain, std::memory_order_release);
  return w.fd >= 0 && !token.changed.load(std::memory_order_relaxed);
}

bool UnchangedShared(const WatchToken& token, std::uint64_t begun) {
  // Threads checking together share one drain, and one that waits for it
  // needs no lock. A drain that fails marks every token.
  auto shared_answer = [&] {
    return token.generation == g_checks.generation.load(std::memory_order_acquire) &&
           !token.changed.load(std::memory_order_acquire);
  };
  // The drain under way takes one system call: worth a short wait before
  // sleeping on the lock.
  for (int spin = 0;; ++spin) {
    if (g_checks.done.load(std::memory_order_acquire) > begun) return shared_answer();
    if (g_checks.mu.try_lock()) break;
    if (spin == 200) {
      g_checks.mu.lock();
      break;
    }
    Pause();
  }
  std::lock_guard<WordLock> lock(g_checks.mu, std::adopt_lock);
  if (g_checks.done.load(std::memory_order_relaxed) > begun) return shared_answer();
  if (!g_watcher || token.generation != g_checks.generation.load(std::memory_order_relaxed))
    return false;
  Watcher& w = *g_watcher;
  if (w.fd < 0) return false;
  const std::uint64_t drain = g_checks.begun.fetch_add(1, std::memory_order_seq_cst) + 1;
  w.Drain(true);
  g_checks.done.store(drain, std::memory_order_release);
  return w.fd >= 0 && !token.changed.load(std::memory_order_relaxed);
}

}  // namespace watch_detail

}  // namespace mensura
