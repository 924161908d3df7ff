// Changes to a cached file are seen at the next open, whether the file is
// watched (no stat per open) or checked by stat: each kind of change once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/aio_abi.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "object_file_support.h"
#include "platform/change_watch.h"
#include "platform/objfile.h"
#include "platform/objfile_io.h"

namespace mensura {
namespace {

using test::Backdate;
using test::TempDir;
using test::WriteFile;

// Every version of the file has the same size, and the same times: only a
// look at the content (or an event) tells them apart.
std::string Version(const char* value) { return std::string("[A]\nX = \"") + value + "\"\n"; }
const time_t kWhen = std::time(nullptr) - 1000;

std::string Read(const std::string& file) {
  if (!objfile_open_read(file.c_str())) return "(no open)";
  char text[64] = "";
  int ok = objfile_read_text(file.c_str(), "A", "X", text, sizeof text, "");
  objfile_close(file.c_str());
  return ok ? text : "(no read)";
}

void Put(const std::string& file, const char* value) {
  WriteFile(file, Version(value));
  Backdate(file, kWhen);
}

// Whether this kernel completes an AIO poll of an epoll set in the call
// that makes the set ready, found out here on its own: where it does, the
// watcher must use the ring check. Such a completion reports the events
// the set's wakeup named (POLLIN), not what a later poll of the set finds
// (POLLIN|POLLRDNORM).
bool KernelCompletesPollsInline() {
  aio_context_t ctx = 0;
  if (syscall(SYS_io_setup, 1, &ctx) != 0) return false;
  const volatile unsigned* tail = reinterpret_cast<const unsigned*>(ctx) + 3;
  int fds[2];
  bool inline_completion = false;
  if (pipe2(fds, O_CLOEXEC) == 0) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    struct iocb cb = {};
    cb.aio_lio_opcode = IOCB_CMD_POLL;
    cb.aio_fildes = static_cast<__u32>(ep);
    cb.aio_buf = POLLIN | POLLRDNORM;
    struct iocb* list[1] = {&cb};
    if (ep >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, fds[0], &ev) == 0 &&
        syscall(SYS_io_submit, ctx, 1, list) == 1) {
      const unsigned before = *tail;
      inline_completion = write(fds[1], "x", 1) == 1 && *tail != before;
      struct io_event done = {};
      struct timespec wait = {1, 0};
      inline_completion = syscall(SYS_io_getevents, ctx, 1, 1, &done, &wait) == 1 &&
                          inline_completion && done.res == POLLIN;
    }
    if (ep >= 0) close(ep);
    close(fds[0]);
    close(fds[1]);
  }
  syscall(SYS_io_destroy, ctx);
  return inline_completion;
}

// The ways a watched file is checked: reading the AIO ring's tail, and
// one epoll_wait per check, kept on purpose or because the setup's test
// found the kernel deferring the poll's completion: one that never came,
// or one put off to a kernel worker (which is often visible by the time
// write() returns all the same, so only its result gives it away).
enum class Check { kRing, kEpollWait, kRingDeferred, kRingProbePutOff };
const Check kChecks[] = {Check::kRing, Check::kEpollWait, Check::kRingDeferred,
                         Check::kRingProbePutOff};
const char* Name(Check c) {
  switch (c) {
    case Check::kRing: return "ring check";
    case Check::kEpollWait: return "epoll_wait check";
    case Check::kRingDeferred: return "ring check, its completions deferred";
    case Check::kRingProbePutOff: return "ring check, its test's completion put off";
  }
  return "";
}

watch_detail::RingSetup SetupFor(Check c) {
  switch (c) {
    case Check::kRing: return watch_detail::RingSetup::kNormal;
    case Check::kEpollWait: return watch_detail::RingSetup::kNoRing;
    case Check::kRingDeferred: return watch_detail::RingSetup::kDeferringProbe;
    case Check::kRingProbePutOff: return watch_detail::RingSetup::kProbeOnQueue;
  }
  return watch_detail::RingSetup::kNormal;
}

// Makes the next watcher use SETUP, and the default again when it goes.
class UseCheck {
 public:
  explicit UseCheck(Check c) : UseCheck(SetupFor(c)) {}
  explicit UseCheck(watch_detail::RingSetup setup) {
    watch_detail::UseRingSetup(setup);
    watch_release();
  }
  ~UseCheck() {
    watch_detail::UseRingSetup(watch_detail::RingSetup::kNormal);
    watch_release();
  }
  UseCheck(const UseCheck&) = delete;
  UseCheck& operator=(const UseCheck&) = delete;
};

// What the watcher must be using for CHECK, after a check of a watched file
// (MENSURA_WATCH_CHECK=epoll keeps the whole run on the epoll_wait check).
bool RingExpected(Check c) {
  static const bool supported = KernelCompletesPollsInline();
  const char* env = std::getenv("MENSURA_WATCH_CHECK");
  return c == Check::kRing && supported && !(env && std::strcmp(env, "epoll") == 0);
}

struct Change {
  const char* name;
  std::function<void(const std::string& dir, const std::string& file)> apply;
};

TEST(ChangeWatch, EveryKindOfChangeIsSeenAtTheNextOpen) {
  const Change changes[] = {
      {"written in place, times put back",
       [](const std::string&, const std::string& file) { Put(file, "two"); }},
      {"replaced by a rename",
       [](const std::string& dir, const std::string& file) {
         Put(dir + "/sub/new.rvx", "two");
         ASSERT_EQ(std::rename((dir + "/sub/new.rvx").c_str(), file.c_str()), 0);
       }},
      {"deleted and made again",
       [](const std::string&, const std::string& file) {
         ASSERT_EQ(std::remove(file.c_str()), 0);
         Put(file, "two");
       }},
      {"its folder moved away and another put in its place",
       [](const std::string& dir, const std::string& file) {
         ASSERT_EQ(std::rename((dir + "/sub").c_str(), (dir + "/old").c_str()), 0);
         ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
         Put(file, "two");
       }},
  };
  // Each change made before the watcher's first check (which sets the
  // check up) and after it (the check armed and waiting), with each check.
  for (Check check : kChecks) {
    UseCheck use(check);
    for (bool checked_before : {false, true}) {
      for (const Change& c : changes) {
        SCOPED_TRACE(std::string(c.name) + ", " + Name(check) +
                     (checked_before ? ", checked before" : ", first check after"));
        TempDir tmp;
        const std::string dir = tmp.path();
        ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
        const std::string file = dir + "/sub/f.rvx";
        Put(file, "one");
        ASSERT_EQ(Read(file), "one");
        ASSERT_EQ(Read(file), "one");
        const bool watched = objfile_watched(file.c_str());
        if (checked_before) {
          ASSERT_EQ(Read(file), "one");
          if (watched) {
            EXPECT_EQ(watch_detail::Counts().ring, RingExpected(check));
          }
        }
        c.apply(dir, file);
        EXPECT_EQ(Read(file), "two") << (watched ? "watched" : "checked by stat");
        // Read again and watched again: a second change in place is seen too.
        if (watched) {
          EXPECT_TRUE(objfile_watched(file.c_str()));
          Put(file, "six");
          EXPECT_EQ(Read(file), "six");
        }
      }
    }
  }
}

// While nothing changes, the ring check makes no system call of its own:
// no epoll_wait look and no refresh of the ring per open (only when the
// tail moves), where the epoll_wait check makes one look per open. A change
// is still seen.
TEST(ChangeWatch, TheRingCheckLooksOnlyWhenTheTailMoves) {
  constexpr int kOpens = 200;
  for (Check check : kChecks) {
    SCOPED_TRACE(Name(check));
    UseCheck use(check);
    TempDir tmp;
    const std::string file = tmp.path() + "/f.rvx";
    Put(file, "one");
    ASSERT_EQ(Read(file), "one");
    ASSERT_EQ(Read(file), "one");
    if (!objfile_watched(file.c_str())) GTEST_SKIP() << "no watches on this file system";
    ASSERT_EQ(Read(file), "one");  // the first check sets the check up
    const bool ring = RingExpected(check);
    ASSERT_EQ(watch_detail::Counts().ring, ring);
    const watch_detail::CheckCounts before = watch_detail::Counts();
    for (int i = 0; i < kOpens; ++i) ASSERT_EQ(Read(file), "one");
    const watch_detail::CheckCounts after = watch_detail::Counts();
    if (ring) {
      // Other processes' changes in a watched folder (the temporary folder
      // is shared) move the tail too and are refreshed for; a refresh that
      // finds nothing queued means the tail moved without an event.
      EXPECT_EQ(after.idle_refreshes, before.idle_refreshes);
      // One thread here: only a moved tail takes the check to the lock.
      EXPECT_EQ(after.ring_slow - before.ring_slow, after.refreshes - before.refreshes);
      EXPECT_LE(after.looks - before.looks, 8 * (after.refreshes - before.refreshes));
    } else {
      EXPECT_GE(after.looks - before.looks, std::uint64_t{kOpens});
    }
    Put(file, "two");
    EXPECT_EQ(Read(file), "two");
    if (ring) {
      EXPECT_GT(watch_detail::Counts().refreshes, after.refreshes);
    }
  }
}

// Waits (at most 10 s) for the ring's tail to move past what the last
// refresh published: a completion put off to a kernel worker reaches the
// ring a moment after the writing call.
bool TailMovesPastPublished() {
  const unsigned* tail = watch_detail::g_checks.ring_tail.load(std::memory_order_acquire);
  for (int i = 0; tail && i < 10000; ++i) {
    if (__atomic_load_n(tail, __ATOMIC_ACQUIRE) !=
        watch_detail::g_checks.published.load(std::memory_order_acquire))
      return true;
    usleep(1000);
  }
  return false;
}

// The setup's test passes, but the completions the checks rely on are put
// off by the kernel (the watcher's poll armed on its queue itself, whose
// wakeups name no events). The first one reaped, by the next check's
// refresh or as the watcher is released, turns the ring check off for the
// process and is counted; the change it stood for is still seen, and later
// ones are seen by epoll_wait, by this watcher and the next.
TEST(ChangeWatch, APutOffCompletionTurnsTheRingCheckOff) {
  if (!RingExpected(Check::kRing)) GTEST_SKIP() << "no ring check on this kernel or in this run";
  for (bool released : {false, true}) {
    SCOPED_TRACE(released ? "reaped as the watcher is released" : "reaped by the next check");
    UseCheck use(watch_detail::RingSetup::kPollOnQueue);
    // Out of the shared temporary folder where the file can be watched
    // elsewhere: every change there (compilers write to /tmp all the time)
    // reaches the queue, and refreshes that keep finding events never
    // publish, so no poll would be relied on.
    char here[4096];
    std::unique_ptr<TempDir> tmp;
    std::string file;
    for (const std::string& base :
         {std::string(getcwd(here, sizeof here) ? here : ""), TempDir::DefaultBase()}) {
      if (base.empty() || (tmp && objfile_watched(file.c_str()))) continue;
      tmp = std::make_unique<TempDir>(base);
      file = tmp->path() + "/f.rvx";
      Put(file, "one");
      ASSERT_EQ(Read(file), "one");
      ASSERT_EQ(Read(file), "one");
    }
    if (!objfile_watched(file.c_str())) GTEST_SKIP() << "no watches on this file system";
    ASSERT_EQ(Read(file), "one");  // the first check sets the check up
    const watch_detail::CheckCounts before = watch_detail::Counts();
    ASSERT_TRUE(before.ring);
    // A poll is relied on once a refresh has published: events keep
    // refreshes from it. Another process's change in a watched folder may
    // also be the first put-off completion reaped, before this test's own.
    auto relied_on = [] {
      return watch_detail::g_checks.published.load() != watch_detail::Checks::kNoTail;
    };
    for (int i = 0; i < 1000 && watch_detail::Counts().ring && !relied_on(); ++i)
      ASSERT_EQ(Read(file), "one");
    ASSERT_TRUE(!watch_detail::Counts().ring || relied_on());
    Put(file, "two");
    if (watch_detail::Counts().ring) {
      ASSERT_TRUE(TailMovesPastPublished());
    }
    if (released) watch_release();
    EXPECT_EQ(Read(file), "two");
    if (!released) {
      const watch_detail::CheckCounts after = watch_detail::Counts();
      EXPECT_FALSE(after.ring);
      EXPECT_EQ(after.deferred - before.deferred, 1u);
      Put(file, "six");
      EXPECT_EQ(Read(file), "six");
      EXPECT_GT(watch_detail::Counts().looks, after.looks);
      watch_release();
    }
    // Off for the process: a new watcher does not set the ring up again.
    Put(file, "ten");
    ASSERT_EQ(Read(file), "ten");
    ASSERT_EQ(Read(file), "ten");
    ASSERT_EQ(Read(file), "ten");
    ASSERT_TRUE(objfile_watched(file.c_str()));
    const watch_detail::CheckCounts later = watch_detail::Counts();
    EXPECT_FALSE(later.ring);
    EXPECT_EQ(later.deferred - before.deferred, 1u);
    Put(file, "one");
    EXPECT_EQ(Read(file), "one");
  }
}

// Another process writes the file in place again and again, telling this
// one after each write has returned: the open that follows sees that write.
TEST(ChangeWatch, WritesOfAnotherProcessAreSeenByTheNextOpen) {
  constexpr int kWrites = 100;
  for (Check check : {Check::kRing, Check::kEpollWait}) {
    SCOPED_TRACE(Name(check));
    UseCheck use(check);
    TempDir tmp;
    const std::string file = tmp.path() + "/f.rvx";
    Put(file, "000");
    ASSERT_EQ(Read(file), "000");
    ASSERT_EQ(Read(file), "000");
    if (!objfile_watched(file.c_str())) GTEST_SKIP() << "no watches on this file system";
    ASSERT_EQ(Read(file), "000");
    ASSERT_EQ(watch_detail::Counts().ring, RingExpected(check));
    const std::uint64_t put_off = watch_detail::Counts().deferred;
    int written[2], seen[2];
    ASSERT_EQ(pipe(written), 0);
    ASSERT_EQ(pipe(seen), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char go = 0;
      for (int i = 1; i <= kWrites; ++i) {
        char value[8];
        std::snprintf(value, sizeof value, "%03d", i);
        Put(file, value);
        if (write(written[1], "w", 1) != 1 || read(seen[0], &go, 1) != 1) _exit(1);
      }
      _exit(0);
    }
    int missed = 0;
    char note = 0;
    for (int i = 1; i <= kWrites && read(written[0], &note, 1) == 1; ++i) {
      char value[8];
      std::snprintf(value, sizeof value, "%03d", i);
      if (Read(file) != value) ++missed;
      ASSERT_EQ(write(seen[1], "r", 1), 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(missed, 0);
    // Each write's completion was relied on, and made in the writer's call:
    // none turns the ring check off.
    EXPECT_EQ(watch_detail::Counts().deferred, put_off);
    EXPECT_EQ(watch_detail::Counts().ring, RingExpected(check));
    for (int fd : {written[0], written[1], seen[0], seen[1]}) close(fd);
  }
}

// MENSURA_WATCH_CHECK=epoll keeps a whole process on the epoll_wait check.
TEST(ChangeWatch, TheEnvironmentCanKeepTheEpollWaitCheck) {
  TempDir tmp;
  const std::string file = tmp.path() + "/f.rvx";
  Put(file, "one");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("MENSURA_WATCH_CHECK", "epoll", 1);
    bool ok = Read(file) == "one" && Read(file) == "one";
    const bool watched = objfile_watched(file.c_str());
    ok = ok && Read(file) == "one";
    const watch_detail::CheckCounts before = watch_detail::Counts();
    ok = ok && Read(file) == "one";
    const watch_detail::CheckCounts after = watch_detail::Counts();
    Put(file, "two");
    ok = ok && Read(file) == "two";
    // Watched: epoll_wait looks, and never the ring.
    ok = ok && (!watched || (!after.ring && after.looks > before.looks));
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A symbolic link in the path could change where no watch looks: such a
// path is checked by stat, and swapping the link is seen.
TEST(ChangeWatch, ASwappedLinkInThePathIsSeen) {
  TempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_EQ(mkdir((dir + "/a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/b").c_str(), 0700), 0);
  Put(dir + "/a/f.rvx", "one");
  Put(dir + "/b/f.rvx", "two");
  ASSERT_EQ(symlink("a", (dir + "/link").c_str()), 0);
  const std::string file = dir + "/link/f.rvx";
  ASSERT_EQ(Read(file), "one");
  EXPECT_FALSE(objfile_watched(file.c_str()));
  ASSERT_EQ(std::remove((dir + "/link").c_str()), 0);
  ASSERT_EQ(symlink("b", (dir + "/link").c_str()), 0);
  EXPECT_EQ(Read(file), "two");
}

// A child shares the parent's queue of events: reading files of its own, it
// must not take the events the parent needs.
// The child cannot use the parent's AIO ring either (it still sees it
// mapped, moving with the parent's events): it sets up a check of its own.
TEST(ChangeWatch, AForkedChildLeavesTheParentItsEvents) {
  for (Check check : kChecks) {
    SCOPED_TRACE(Name(check));
    UseCheck use(check);
    TempDir tmp;
    const std::string file = tmp.path() + "/f.rvx";
    Put(file, "one");
    ASSERT_EQ(Read(file), "one");
    ASSERT_EQ(Read(file), "one");
    if (!objfile_watched(file.c_str())) GTEST_SKIP() << "no watches on this file system";
    ASSERT_EQ(Read(file), "one");  // the parent's check is set up
    const bool ring = RingExpected(check);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Put(tmp.path() + "/new.rvx", "two");
      bool ok = std::rename((tmp.path() + "/new.rvx").c_str(), file.c_str()) == 0;
      // The child's own reads see the change, by its own checks; then, its
      // check set up, a change in place.
      ok = ok && Read(file) == "two" && Read(file) == "two" && Read(file) == "two";
      ok = ok && watch_detail::Counts().ring == ring;
      Put(file, "six");
      ok = ok && Read(file) == "six";
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Read(file), "six");
    // And the parent's check still sees its own changes.
    EXPECT_EQ(watch_detail::Counts().ring, ring);
    Put(file, "one");
    EXPECT_EQ(Read(file), "one");
  }
}

}  // namespace
}  // namespace mensura
