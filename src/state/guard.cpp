#include "state/guard.h"

#include <pthread.h>

#include <cstdlib>

namespace mensura {

std::atomic<std::uint64_t> g_state_generation{1};

namespace {

// Writers go first: a steady stream of readers must not keep a reload
// waiting for ever. Readers never take it twice in one thread (the depth
// counts below), so preferring writers cannot deadlock a nested reader.
// Never destroyed (nothing to release, and readers may run at exit).
pthread_rwlock_t g_state_lock;

pthread_rwlock_t* StateLock() {
  static const bool made = [] {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (pthread_rwlock_init(&g_state_lock, &attr) != 0) std::abort();
    pthread_rwlockattr_destroy(&attr);
    return true;
  }();
  (void)made;
  return &g_state_lock;
}

thread_local int t_read_depth = 0;
thread_local int t_write_depth = 0;

}  // namespace

void state_changed() { g_state_generation.fetch_add(1, std::memory_order_acq_rel); }

StateRead::StateRead() : locked_(t_read_depth == 0 && t_write_depth == 0) {
  if (locked_) pthread_rwlock_rdlock(StateLock());
  ++t_read_depth;
}

StateRead::~StateRead() {
  --t_read_depth;
  if (locked_) pthread_rwlock_unlock(StateLock());
}

StateWrite::StateWrite() : locked_(t_write_depth == 0) {
  // A writer inside a reader of the same thread would wait for itself.
  if (locked_ && t_read_depth > 0) std::abort();
  if (locked_) {
    pthread_rwlock_wrlock(StateLock());
    state_changed();
  }
  ++t_write_depth;
}

StateWrite::~StateWrite() {
  --t_write_depth;
  if (locked_) {
    state_changed();
    pthread_rwlock_unlock(StateLock());
  }
}

}  // namespace mensura
