#include "platform/change_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace mensura {

namespace {

using watch_detail::g_checks;
using watch_detail::WordLock;
using watch_detail::Checks;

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
  bool check_set_up = false;  // the first check chose the ring or epoll_wait
  std::uint64_t reads = 0;     // reads of the queue that found events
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
  void Close();

  // True when the queue may hold an event. The set is level-triggered: the
  // kernel puts the queue on its ready list when it queues an event, before
  // the writing call returns, and keeps it there until a read empties it.
  // Only one thread at a time asks (under the lock), and a child closes its
  // copy: a second scan of the set under way could hide the queue for an
  // instant from a lockless look.
  bool MaybeQueued() {
    if (ep < 0) return true;
    ++g_checks.looks;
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
      ++reads;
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

// The AIO context whose ring the checks read: made once per process (and
// again in a forked child, which cannot use its parent's), kept for the
// life of the process so that a check holding its tail's address never
// reads unmapped memory. Changed only under g_checks.mu.
struct aio_ring_header {  // the head of the ring the kernel maps (fs/aio.c)
  unsigned id, nr, head, tail, magic, compat_features, incompat_features, header_length;
};
constexpr unsigned kRingMagic = 0xa10a10a1;

struct Ring {
  enum State { kUntried, kOn, kOff };
  aio_context_t ctx = 0;
  aio_ring_header* ring = nullptr;
  State state = kUntried;
  bool armed = false;  // the poll on the watcher's set is outstanding
  // Its tail was published: fast checks rely on it completing in the
  // writer's call.
  bool relied = false;
  std::uint64_t serial = 0;  // of the last poll armed: its completion carries it
  struct iocb cb = {};  // its user copy: io_cancel names it by address
};
Ring g_ring;
std::atomic<watch_detail::RingSetup> g_ring_setup{watch_detail::RingSetup::kNormal};

long IoSetup(unsigned nr, aio_context_t* ctx) { return ::syscall(SYS_io_setup, nr, ctx); }
long IoDestroy(aio_context_t ctx) { return ::syscall(SYS_io_destroy, ctx); }
long IoSubmit(aio_context_t ctx, struct iocb* cb) {
  struct iocb* list[1] = {cb};
  return ::syscall(SYS_io_submit, ctx, 1L, list);
}
long IoCancel(aio_context_t ctx, struct iocb* cb) {
  struct io_event ev;
  return ::syscall(SYS_io_cancel, ctx, cb, &ev);
}
// Completions reaped: up to MAX, at least MIN unless TIMEOUT_NS passes;
// into EVS when given (room for MAX).
long IoGetEvents(aio_context_t ctx, long min, long max, long timeout_ns,
                 struct io_event* evs_out = nullptr) {
  struct io_event own[4];
  struct io_event* evs = evs_out ? evs_out : own;
  if (!evs_out && max > 4) max = 4;
  struct timespec ts = {timeout_ns / 1000000000L, timeout_ns % 1000000000L};
  for (;;) {
    long n = ::syscall(SYS_io_getevents, ctx, min, max, evs, &ts);
    if (n >= 0 || errno != EINTR) return n;
  }
}
unsigned RingTail() { return __atomic_load_n(&g_ring.ring->tail, __ATOMIC_ACQUIRE); }

// What a poll asks for: POLLRDNORM beside POLLIN so that its result tells
// how it was completed (see CompletedInline).
constexpr unsigned kPollEvents = POLLIN | POLLRDNORM;

// True for the result of a poll completed in the waker's call: the kernel
// then reports the events the wakeup named, and an epoll set wakes its
// pollers naming EPOLLIN alone. A completion put off to a worker, or made
// at submit time, reports what a poll of the set finds, which is
// POLLIN|POLLRDNORM.
bool CompletedInline(const struct io_event& ev) { return ev.res == POLLIN; }

// Arms a poll for kPollEvents (or EVENTS) on FD in the context.
bool ArmPoll(struct iocb* cb, int fd, unsigned events = kPollEvents) {
  std::memset(cb, 0, sizeof *cb);
  cb->aio_lio_opcode = IOCB_CMD_POLL;
  cb->aio_fildes = static_cast<__u32>(fd);
  cb->aio_buf = events;
  cb->aio_data = ++g_ring.serial;
  return IoSubmit(g_ring.ctx, cb) == 1;
}

// Reaps the completion of the poll armed on CB, cancelling it if it has not
// come: nothing outstanding may be left on a set about to close. True with
// its completion in EV; false when it had to be cancelled (whatever a
// cancelled poll reports says nothing of how wakeups complete).
bool Settle(struct iocb* cb, struct io_event* ev) {
  constexpr long kWait = 100 * 1000000L;
  if (IoGetEvents(g_ring.ctx, 1, 1, 0, ev) == 1) return true;
  IoCancel(g_ring.ctx, cb);
  IoGetEvents(g_ring.ctx, 1, 1, kWait, ev);
  return false;
}

bool RingAllowed() {
  if (g_ring_setup.load(std::memory_order_relaxed) == watch_detail::RingSetup::kNoRing)
    return false;
  const char* env = std::getenv("MENSURA_WATCH_CHECK");
  return !env || std::strcmp(env, "epoll") != 0;
}

// Makes the context if there is none, and proves on the watcher's own queue
// and set that the kernel completes a poll armed on an epoll set in the very
// call that queues an inotify event: a pipe watched by the queue (through
// /proc, else the pipe itself in a set of its own), the poll armed on the
// set, one byte written; the ring's tail must have moved when write()
// returns, and the completion must carry the result only the wakeup's own
// completion gives (POLLIN without POLLRDNORM). A kernel that defers the
// completion (or has no AIO poll) fails. The watcher's queue rather than a
// queue of the test's own: closing a queue waits for the kernel to retire
// its watches (up to milliseconds, in the caller's conversion), where
// removing one watch does not. Events of watched files read on the way are
// taken as any drain takes them. Caller holds the lock; W is open.
bool RingSelfTest(Watcher& w) {
  if (!g_ring.ctx) {
    aio_context_t ctx = 0;
    if (IoSetup(1, &ctx) != 0) return false;
    auto* ring = reinterpret_cast<aio_ring_header*>(ctx);
    if (ring->magic != kRingMagic || ring->incompat_features != 0 ||
        ring->header_length != sizeof(aio_ring_header) || ring->nr == 0) {
      IoDestroy(ctx);
      return false;
    }
    g_ring.ctx = ctx;
    g_ring.ring = ring;
  }
  if (w.fd < 0 || w.ep < 0) return false;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  // The queue's wakeup names no events, and the set it wakes names them to
  // the poll: as for every watched file.
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", pipe_fds[1]);
  const int wd = ::inotify_add_watch(w.fd, path, IN_MODIFY);
  int own_set = -1;
  int set = w.ep;
  bool passed = true;
  if (wd < 0) {
    own_set = ::epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    passed = own_set >= 0 && ::epoll_ctl(own_set, EPOLL_CTL_ADD, pipe_fds[0], &ev) == 0;
    set = own_set;
  }
  // Tests stand for a kernel whose completion does not come in time by
  // asking for an event the set never reports, and for one that puts the
  // completion off by polling the queue itself (its wakeups name no
  // events, so the kernel always leaves them to a worker).
  const watch_detail::RingSetup setup = g_ring_setup.load(std::memory_order_relaxed);
  const unsigned events =
      setup == watch_detail::RingSetup::kDeferringProbe ? POLLPRI : kPollEvents;
  const int polled =
      setup == watch_detail::RingSetup::kProbeOnQueue ? (wd >= 0 ? w.fd : pipe_fds[0]) : set;
  struct iocb cb;
  char byte;
  // A few rounds, so that a kernel which completes some wakeups in the
  // waker's call and puts others off is caught more often than not. A poll
  // completed as it is armed (a watched file's event came first) proves
  // nothing: its round is made again, a few times at most.
  int rounds = 0;
  for (int tries = 0; passed && rounds < 3 && tries < 12; ++tries) {
    w.Drain(false);
    if (w.fd < 0) {
      passed = false;
      break;
    }
    const unsigned before = RingTail();
    passed = ArmPoll(&cb, polled, events);
    if (!passed) break;
    struct io_event done = {};
    if (RingTail() != before) {
      Settle(&cb, &done);
      continue;
    }
    passed = ::write(pipe_fds[1], "x", 1) == 1 && RingTail() != before;
    // Seen by write()'s return is not enough: a worker woken on this
    // processor often runs before it. The result tells who completed it.
    const bool completed = Settle(&cb, &done);
    passed = passed && completed && done.data == cb.aio_data && CompletedInline(done);
    passed = ::read(pipe_fds[0], &byte, 1) == 1 && passed;
    ++rounds;
  }
  passed = passed && rounds == 3;
  if (wd >= 0 && w.fd >= 0) {
    ::inotify_rm_watch(w.fd, wd);
    w.Drain(false);  // the pipe's events, its watch's end, and any file's
  }
  if (own_set >= 0) ::close(own_set);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  return passed;
}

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
  // tokens no longer count (its files are checked afresh). The AIO context
  // is not the child's at all (its ring, still mapped here, moves with the
  // parent's events): the child makes its own at its first check.
  aio_ring_header* inherited = g_ring.ring;
  g_ring = Ring{};
  if (g_watcher) g_watcher->Close();
  if (inherited)
    ::munmap(inherited, sizeof(aio_ring_header) + inherited->nr * sizeof(struct io_event));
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
  // The checks go out of line (g_checks.ep stays -1) until the first has
  // set up the ring check or given it up: a process that never checks a
  // watched file never pays for the setup.
  w.check_set_up = false;
  // A child's fresh queue starts with nothing known from the parent.
  w.MarkAll();
  return true;
}

std::shared_ptr<WatchToken> Arm(const std::string& file);

// Stops the ring check: every check from here on goes out of line and
// then, once g_checks.ep is set, looks with epoll_wait.
void RingStop() {
  g_checks.ring_tail.store(nullptr, std::memory_order_relaxed);
  g_checks.published.store(Checks::kNoTail, std::memory_order_relaxed);
}

// Takes note that the armed poll's completion is among the N in EVS, and
// true when the checks relied on that poll and the kernel put its
// completion off: checks answered from its tail while it was out, and
// none of our io_submit or io_cancel calls (made only in refreshes, with
// nothing published) can have kept the kernel from completing it in the
// writer's call, so it was late for them. The caller then leaves the ring
// check; the epoll_wait check's first look finds what the queue holds.
bool ReapedPutOff(const struct io_event* evs, long n) {
  bool put_off = false;
  for (long i = 0; i < n; ++i)
    put_off |= g_ring.relied && evs[i].data == g_ring.cb.aio_data && !CompletedInline(evs[i]);
  g_ring.armed = g_ring.relied = false;
  if (put_off) ++g_checks.deferred;
  return put_off;
}

// Brings the ring check up to date: reaps the poll's completion, drains
// the queue (marking tokens), re-arms, reads the tail T, and looks at the
// set once. Only with nothing ready is T published: an event counted in T
// is then still in the queue when the look comes, and an event after the
// look completes the armed poll. Something ready may mean the kernel put
// the completion off (its context lock was taken: this thread was in
// io_submit), so its completion is waited for and the turn made again.
// False when the ring check must be given up (the queue is then left for
// the caller to drain). Caller holds the lock.
bool RingRefresh(Watcher& w) {
  constexpr long kDeferred = 200 * 1000000L;  // a put-off completion, at the latest
  g_checks.published.store(Checks::kNoTail, std::memory_order_relaxed);
  ++g_checks.refreshes;
  // Tests stand for a kernel that puts off the completions the checks rely
  // on by polling the queue itself, whose wakeups name no events.
  const int polled =
      g_ring_setup.load(std::memory_order_relaxed) == watch_detail::RingSetup::kPollOnQueue
          ? w.fd
          : w.ep;
  for (int turn = 0; turn < 8; ++turn) {
    // A poll still armed from before, with nothing to reap, was armed when
    // this tail was read: an event since has moved the tail past it.
    unsigned tail = RingTail();
    struct io_event evs[4];
    long reaped = IoGetEvents(g_ring.ctx, 0, 4, 0, evs);
    if (reaped < 0 || (reaped > 0 && ReapedPutOff(evs, reaped))) return false;
    w.Drain(false);
    if (w.fd < 0) return false;
    if (!g_ring.armed) {
      if (!ArmPoll(&g_ring.cb, polled)) return false;
      g_ring.armed = true;
      tail = RingTail();
    }
    ++g_checks.looks;
    const long ready = watch_detail::PeekQueue(w.ep);
    if (ready < 0) return false;
    if (ready == 0) {
      g_checks.published.store(tail, std::memory_order_release);
      g_ring.relied = true;
      return true;
    }
    // A poll armed in this turn completed at submit time, or was put off
    // while our io_submit held the context: nothing relied on it, so its
    // result is not judged (one still out from before is).
    if (IoGetEvents(g_ring.ctx, 1, 4, kDeferred, evs) != 1 || ReapedPutOff(evs, 1)) return false;
  }
  return true;  // events keep coming: the next check refreshes again
}

// Leaves the ring check for the epoll_wait check, for the life of the
// process. Caller holds the lock.
void RingGiveUp(Watcher& w) {
  g_ring.state = Ring::kOff;
  RingStop();
  g_checks.ep = w.ep;
}

// The first check of a watcher: sets up the ring check, or leaves the
// epoll_wait check in place. Caller holds the lock; W is open.
void SetUpCheck(Watcher& w) {
  w.check_set_up = true;
  if (w.ep >= 0 && g_ring.state != Ring::kOff && RingAllowed()) {
    if (g_ring.state == Ring::kUntried) g_ring.state = RingSelfTest(w) ? Ring::kOn : Ring::kOff;
    if (g_ring.state == Ring::kOn) {
      if (RingRefresh(w)) {
        g_checks.ring_tail.store(&g_ring.ring->tail, std::memory_order_release);
        return;
      }
      RingGiveUp(w);
      return;
    }
  }
  g_checks.ep = w.ep;
}

}  // namespace

void Watcher::Close() {
  if (g_ring.armed && ep >= 0) {
    // A put-off completion the checks relied on, found as the watcher
    // goes: the next watcher keeps the epoll_wait check.
    struct io_event done;
    if (Settle(&g_ring.cb, &done) && ReapedPutOff(&done, 1)) g_ring.state = Ring::kOff;
    g_ring.armed = g_ring.relied = false;
  }
  RingStop();
  if (ep >= 0) ::close(ep);
  if (fd >= 0) ::close(fd);
  ep = fd = -1;
  g_checks.ep = -1;
}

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
  if (!w.check_set_up) SetUpCheck(w);
  // The ring's refresh has drained the queue after a look of its own.
  if (!g_checks.ring_tail.load(std::memory_order_relaxed)) w.Drain(true);
  g_checks.done.store(drain, std::memory_order_release);
  return w.fd >= 0 && !token.changed.load(std::memory_order_relaxed);
}

bool RingMoved(const WatchToken& token) {
  std::unique_lock<WordLock> lock(g_checks.mu);
  const unsigned* tail = g_checks.ring_tail.load(std::memory_order_relaxed);
  if (!tail) {
    // Given up meanwhile: the epoll_wait check answers.
    lock.unlock();
    return UnchangedShared(token, g_checks.begun.load(std::memory_order_seq_cst));
  }
  ++g_checks.ring_slow;
  if (token.generation != g_checks.generation.load(std::memory_order_relaxed)) return false;
  // Another thread's refresh, finished while this one waited, answers too.
  if (__atomic_load_n(tail, __ATOMIC_ACQUIRE) !=
      g_checks.published.load(std::memory_order_relaxed)) {
    Watcher& w = *g_watcher;  // the ring check is on, so the watcher is open
    const std::uint64_t drain = g_checks.begun.fetch_add(1, std::memory_order_seq_cst) + 1;
    const std::uint64_t reads = w.reads;
    const bool refreshed = RingRefresh(w);
    // A tail that moved with nothing queued: a completion without an event.
    if (refreshed && w.reads == reads) ++g_checks.idle_refreshes;
    if (!refreshed) {
      // A completion that did not come, or an error: the epoll_wait check
      // from now on, and a look of its own for this answer.
      RingGiveUp(w);
      if (w.fd >= 0) w.Drain(true);
    }
    g_checks.done.store(drain, std::memory_order_release);
    if (!g_watcher || g_watcher->fd < 0) return false;
  }
  return !token.changed.load(std::memory_order_relaxed);
}

CheckCounts Counts() {
  std::lock_guard<WordLock> lock(g_checks.mu);
  CheckCounts c;
  c.ring = g_checks.ring_tail.load(std::memory_order_relaxed) != nullptr;
  c.ring_address = g_ring.ring;
  c.looks = g_checks.looks;
  c.refreshes = g_checks.refreshes;
  c.idle_refreshes = g_checks.idle_refreshes;
  c.ring_slow = g_checks.ring_slow;
  c.deferred = g_checks.deferred;
  return c;
}

void UseRingSetup(RingSetup setup) {
  std::lock_guard<WordLock> lock(g_checks.mu);
  g_ring_setup.store(setup, std::memory_order_relaxed);
  g_ring.state = Ring::kUntried;
}

}  // namespace watch_detail

}  // namespace mensura
