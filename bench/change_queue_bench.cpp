// The ways to ask an inotify queue "is anything queued?" without blocking,
// each with the queue empty and with one event waiting: a non-blocking
// read(), ioctl(FIONREAD), poll() with no timeout, and epoll_wait() with no
// timeout on an epoll set that holds the queue (its ready list is looked at
// without a lock), beside the cheapest system call there is; and the
// ring check, a load of the tail of the AIO ring into which a poll armed on
// that epoll set completes. A conversion without units_open makes one of
// these per call (the ring check where the kernel completes polls in the
// waker's call, else epoll_wait), so the cheapest that answers soundly sets
// its floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// A queue watching a fresh folder, with one event waiting in it when asked
// (a file made there: nothing drains it while the benchmark runs).
class Queue {
 public:
  explicit Queue(bool with_event) {
    char folder[] = "/tmp/mensura-queue-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    folder_ = folder;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, folder, IN_CREATE) < 0) std::abort();
    if (with_event) {
      file_ = folder_ + "/f";
      int f = open(file_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (f < 0) std::abort();
      close(f);
    }
  }
  ~Queue() {
    close(fd_);
    if (!file_.empty()) unlink(file_.c_str());
    rmdir(folder_.c_str());
  }
  int fd() const { return fd_; }

 private:
  std::string folder_, file_;
  int fd_ = -1;
};

// What each way answers must agree with what is queued, or its time means
// nothing.
void Expect(benchmark::State& state, bool queued, bool event) {
  if (queued != event) state.SkipWithError("the answer does not match the queue");
}

// A level-triggered epoll set holding Q's queue.
int EpollHolding(const Queue& q) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, q.fd(), &ev) < 0) std::abort();
  return ep;
}

void BM_Read(benchmark::State& state) {
  // A read that finds an event takes it: it is only measured on the empty
  // queue (with an event it costs the copy out as well).
  Queue q(false);
  alignas(struct inotify_event) static char buf[8192];
  Expect(state, read(q.fd(), buf, sizeof buf) > 0, false);
  for (auto _ : state) benchmark::DoNotOptimize(read(q.fd(), buf, sizeof buf));
}

void BM_Fionread(benchmark::State& state) {
  const bool event = state.range(0) != 0;
  Queue q(event);
  int n = 0;
  Expect(state, ioctl(q.fd(), FIONREAD, &n) == 0 && n > 0, event);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ioctl(q.fd(), FIONREAD, &n));
    benchmark::DoNotOptimize(n);
  }
}

void BM_Poll(benchmark::State& state) {
  const bool event = state.range(0) != 0;
  Queue q(event);
  struct pollfd p = {q.fd(), POLLIN, 0};
  Expect(state, poll(&p, 1, 0) == 1, event);
  for (auto _ : state) benchmark::DoNotOptimize(poll(&p, 1, 0));
}

void BM_EpollWait(benchmark::State& state) {
  const bool event = state.range(0) != 0;
  Queue q(event);
  const int ep = EpollHolding(q);
  struct epoll_event out;
  Expect(state, epoll_wait(ep, &out, 1, 0) == 1, event);
  for (auto _ : state) benchmark::DoNotOptimize(epoll_wait(ep, &out, 1, 0));
  close(ep);
}

void BM_RingTail(benchmark::State& state) {
  const bool event = state.range(0) != 0;
  Queue q(event);
  const int ep = EpollHolding(q);
  aio_context_t ctx = 0;
  if (syscall(SYS_io_setup, 1, &ctx) != 0) {
    state.SkipWithError("no AIO context");
    close(ep);
    return;
  }
  const unsigned* tail = reinterpret_cast<const unsigned*>(ctx) + 3;  // {id, nr, head, tail}
  const unsigned armed = __atomic_load_n(tail, __ATOMIC_ACQUIRE);
  struct iocb cb = {};
  cb.aio_lio_opcode = IOCB_CMD_POLL;
  cb.aio_fildes = static_cast<__u32>(ep);
  cb.aio_buf = POLLIN;
  struct iocb* list[1] = {&cb};
  if (syscall(SYS_io_submit, ctx, 1, list) != 1) {
    state.SkipWithError("no AIO poll");
  } else {
    // With an event queued the poll completes as it is armed.
    Expect(state, __atomic_load_n(tail, __ATOMIC_ACQUIRE) != armed, event);
    for (auto _ : state) benchmark::DoNotOptimize(__atomic_load_n(tail, __ATOMIC_ACQUIRE) != armed);
  }
  syscall(SYS_io_destroy, ctx);
  close(ep);
}

void BM_EmptySyscall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(getppid());
}

}  // namespace

BENCHMARK(BM_EmptySyscall);
BENCHMARK(BM_Read);
BENCHMARK(BM_Fionread)->ArgName("queued")->Arg(0)->Arg(1);
BENCHMARK(BM_Poll)->ArgName("queued")->Arg(0)->Arg(1);
BENCHMARK(BM_EpollWait)->ArgName("queued")->Arg(0)->Arg(1);
BENCHMARK(BM_RingTail)->ArgName("queued")->Arg(0)->Arg(1);
