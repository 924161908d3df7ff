// Noticing changes to a file without a stat per check: inotify watches on
// the file and on every folder of its path (design: docs/change-watch.md).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#if defined(__linux__) && defined(__x86_64__)
#include <sys/syscall.h>
#endif
#include <sys/epoll.h>

namespace mensura {

// What one watched file's checks look at. Marked changed, never unmarked:
// a file that changed gets a new token when it is read again.
struct WatchToken {
  std::atomic<bool> changed{false};
  std::uint64_t generation = 0;  // of the watcher it was armed with
};

// Sets watches for FILE, to be called before the file is checked and read:
// every change from then on marks the token. Null where changes cannot be
// seen this way (a relative path, a symbolic link in the path, a network or
// FUSE file system, no inotify or no watch left): the caller checks the
// file with stat as before.
std::shared_ptr<WatchToken> watch_arm(const std::string& file);

namespace watch_detail {

// A lock of one word: taken and given back free with one atomic operation
// each (a conversion without units_open takes it every time, and
// pthread_mutex_lock with its unlock costs several times more), while a
// waiter sleeps on the word instead of spinning through another thread's
// system call. 0: free, 1: taken, 2: taken and someone may be waiting.
class WordLock {
 public:
  void lock() {
    int c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      state_.wait(2, std::memory_order_relaxed);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }
  bool try_lock() {
    int c = 0;
    return state_.compare_exchange_strong(c, 1, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<int> state_{0};
};

// What every check reads, on one cache line (the counts after it are only
// written under MU, out of line). Drains (looks at the queue, with the
// reads of what it holds) begun are counted under MU just before each look,
// and DONE is the last one finished (set under MU once its events are
// marked): a check that sees a drain finished that began after the check
// did needs no look of its own.
struct alignas(64) Checks {
  WordLock mu;
  int ep = -1;  // the epoll set holding the queue while it is open (under MU)
  std::atomic<std::uint64_t> begun{0};
  std::atomic<std::uint64_t> done{0};
  // Moves on at a fork in the child and at a release, after which earlier
  // tokens no longer count: a child shares the parent's queue and must not
  // take its events. Changed only under MU.
  std::atomic<std::uint64_t> generation{1};
  // While the ring check is in use: the tail of the AIO ring (mapped here)
  // into which a poll armed on the epoll set completes, in the writing call
  // itself, when the queue gets an event. PUBLISHED is the tail with that
  // poll armed and the queue seen empty after it (kNoTail while a refresh
  // is under way). Both changed only under MU; the ring stays mapped for
  // the life of the process, so a stale pointer still reads.
  std::atomic<const unsigned*> ring_tail{nullptr};
  std::atomic<unsigned> published{kNoTail};
  static constexpr unsigned kNoTail = ~0u;  // never a ring index
  // Under MU: epoll_wait looks made by checks, refreshes of the ring and
  // those of them that found no event, and ring checks that took the lock.
  std::uint64_t looks = 0;
  std::uint32_t refreshes = 0;
  std::uint32_t idle_refreshes = 0;
  std::uint32_t ring_slow = 0;  // ring checks that took the lock
  std::uint32_t deferred = 0;   // see CheckCounts
};
extern Checks g_checks;

// 0 when the set holds nothing ready, above 0 when the queue may hold an
// event, below 0 on an error. Made here rather than through the C
// library: every frame between the system call and the caller of the
// conversion pays a mispredicted return after the kernel ran (tens of
// nanoseconds on machines that flush the return predictor on kernel
// entry).
inline long PeekQueue(int ep) {
  struct epoll_event ev;
#if defined(__linux__) && defined(__x86_64__)
  long r;
  register long timeout asm("r10") = 0;
  asm volatile("syscall"
               : "=a"(r)
               : "0"(long{SYS_epoll_wait}), "D"(long{ep}), "S"(&ev), "d"(1L), "r"(timeout)
               : "rcx", "r11", "memory");
  return r;
#else
  return ::epoll_wait(ep, &ev, 1, 0);
#endif
}

// The rest of watch_unchanged when the ring's tail has moved (or a refresh
// is under way): reap, drain, re-arm under the lock.
bool RingMoved(const WatchToken& token);

// The rest of watch_unchanged: drain DRAIN, begun under the lock after a
// look that did not say "empty", then give the lock back.
bool DrainLocked(const WatchToken& token, std::uint64_t drain);
// The rest of watch_unchanged when the lock is taken (or the set cannot
// be looked at): a drain of another thread begun after BEGUN may answer.
bool UnchangedShared(const WatchToken& token, std::uint64_t begun);

}  // namespace watch_detail

// True when nothing has happened to the file since TOKEN was armed. Reads
// the AIO ring's tail where the kernel completes polls in the waker's call
// (no system call), else looks at the queue without blocking (one system
// call). Inline: a conversion without units_open makes that call with no
// frame of its own.
[[gnu::always_inline]] inline bool watch_unchanged(const WatchToken& token) {
  using watch_detail::g_checks;
  if (token.changed.load(std::memory_order_relaxed)) return false;
  if (const unsigned* tail = g_checks.ring_tail.load(std::memory_order_acquire)) {
    // An event queued before this call began completed the armed poll, so
    // the tail has moved past what was published; else the published
    // refresh (acquired here) has marked every token its drain concerned.
    if (__atomic_load_n(tail, __ATOMIC_ACQUIRE) ==
            g_checks.published.load(std::memory_order_acquire) &&
        token.generation == g_checks.generation.load(std::memory_order_relaxed))
      return !token.changed.load(std::memory_order_relaxed);
    return watch_detail::RingMoved(token);
  }
  // Every event queued before this call began must be handled before it
  // answers. A drain begun after the load below looked at the queue after
  // this call began (its count is moved first, a full barrier), so once it
  // is finished its look is as good as one of our own.
  const std::uint64_t begun = g_checks.begun.load(std::memory_order_seq_cst);
  if (g_checks.mu.try_lock()) {
    const int ep = g_checks.ep;
    if (ep >= 0 && token.generation == g_checks.generation.load(std::memory_order_relaxed)) {
      const std::uint64_t drain = g_checks.begun.fetch_add(1, std::memory_order_seq_cst) + 1;
      ++g_checks.looks;
      if (watch_detail::PeekQueue(ep) != 0) return watch_detail::DrainLocked(token, drain);
      g_checks.done.store(drain, std::memory_order_release);
      const bool unchanged = !token.changed.load(std::memory_order_relaxed);
      g_checks.mu.unlock();
      return unchanged;
    }
    g_checks.mu.unlock();
  }
  return watch_detail::UnchangedShared(token, begun);
}

// Closes the queue and forgets every watch (their tokens count as changed);
// the next watch_arm opens it again.
void watch_release();

namespace watch_detail {

// What the checks have done so far, for tests and benchmarks.
struct CheckCounts {
  bool ring = false;           // the ring check is in use
  const void* ring_address = nullptr;
  std::uint64_t looks = 0;     // epoll_wait looks made by checks
  std::uint64_t refreshes = 0; // reaps and re-arms of the ring
  // Refreshes for a tail that moved, which then found no event queued.
  std::uint64_t idle_refreshes = 0;
  std::uint64_t ring_slow = 0;  // ring checks that went out of line to the lock
  // Completions of a poll the checks relied on that the kernel had put off
  // to a worker; each turned the ring check off for the process.
  std::uint64_t deferred = 0;
};
CheckCounts Counts();

// How the next watcher sets its check up, so that both checks can be
// tested on one machine: as usual; without the ring (as the environment's
// MENSURA_WATCH_CHECK=epoll does for a whole process); with the setup's
// test poll waiting for an event that never comes, as on a kernel whose
// completions come after write() returns, or armed on its inotify queue
// itself, whose completions the kernel always puts off to a worker (both
// tests must fail); or with the setup as usual but the watcher's poll
// armed on its queue itself, so that the completions the checks rely on
// are put off (the first one reaped must turn the ring check off). Takes
// effect at the next setup (call watch_release), which then runs the test
// again.
enum class RingSetup { kNormal, kNoRing, kDeferringProbe, kProbeOnQueue, kPollOnQueue };
void UseRingSetup(RingSetup setup);

}  // namespace watch_detail

}  // namespace mensura
