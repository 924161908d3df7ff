// Per-thread objects of the library. A thread-local with a destructor would
// keep the library mapped after dlclose, so each kind of object lives behind
// a plain thread-local pointer, and a pthread key frees a thread's object
// when the thread ends. The key is deleted when the library unloads (after
// that, the objects of threads still running are left to the process).
#pragma once
#include <pthread.h>

namespace mensura {

class ThreadExitKey {
 public:
  // DESTROY runs, on the ending thread, for each thread's last Set value.
  explicit ThreadExitKey(void (*destroy)(void*)) {
    ok_ = pthread_key_create(&key_, destroy) == 0;
  }
  ~ThreadExitKey() {
    if (ok_) pthread_key_delete(key_);
    ok_ = false;
  }
  ThreadExitKey(const ThreadExitKey&) = delete;
  ThreadExitKey& operator=(const ThreadExitKey&) = delete;

  // The calling thread's object (null: none to free).
  void Set(void* object) {
    if (ok_) pthread_setspecific(key_, object);
  }

 private:
  pthread_key_t key_{};
  bool ok_ = false;
};

}  // namespace mensura
