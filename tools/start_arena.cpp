// The tool's memory for its first few megabytes: one block of transparent
// huge pages instead of malloc's heap.
//
// The tool runs for a millisecond and touches a few hundred kilobytes while
// it loads the data; on a virtual machine each fresh 4 kB page costs a page
// fault of several microseconds, which made the faults a third of the
// tool's CPU time. A 2 MB block marked for huge pages takes one fault.
// Blocks are handed out in order and only the latest one is given back on
// delete (a short-lived process has no use for more); once the block is
// full, or where it cannot be had, allocations go to malloc as before.
// GMP's numbers of the exact conversions take their memory here too.
#include <gmp.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::size_t kAlign = alignof(std::max_align_t);

struct Arena {
  std::atomic<std::uintptr_t> next{0};
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::atomic<int> state{0};  // 0 not tried, 1 being set up, 2 ready (or given up)
};

Arena g_arena;

// Maps twice the block so that an aligned 2 MB window fits, keeps the
// window and unmaps the rest. Any failure leaves the arena empty.
void SetUp() {
  int expected = 0;
  if (!g_arena.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
    while (g_arena.state.load(std::memory_order_acquire) != 2) {
    }
    return;
  }
  void* raw = ::mmap(nullptr, 2 * kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw != MAP_FAILED) {
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t tail = aligned + kHuge;
    if (start + 2 * kHuge > tail) ::munmap(reinterpret_cast<void*>(tail), start + 2 * kHuge - tail);
    // Without huge pages the block still works, one fault a page as before.
    ::madvise(reinterpret_cast<void*>(aligned), kHuge, MADV_HUGEPAGE);
    g_arena.begin = aligned;
    g_arena.end = tail;
    g_arena.next.store(aligned, std::memory_order_relaxed);
  }
  g_arena.state.store(2, std::memory_order_release);
}

// Each block is preceded by its size, so that delete can tell whether it is
// the latest one.
void* Take(std::size_t size) {
  if (g_arena.state.load(std::memory_order_acquire) != 2) SetUp();
  if (g_arena.begin == 0 || size > kHuge) return nullptr;
  const std::size_t need = (size + kAlign - 1) / kAlign * kAlign + kAlign;
  std::uintptr_t at = g_arena.next.load(std::memory_order_relaxed);
  do {
    if (g_arena.end - at < need) return nullptr;
  } while (!g_arena.next.compare_exchange_weak(at, at + need, std::memory_order_relaxed));
  *reinterpret_cast<std::size_t*>(at) = need;
  return reinterpret_cast<void*>(at + kAlign);
}

bool Give(void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  if (at < g_arena.begin || at >= g_arena.end) return false;
  const std::uintptr_t block = at - kAlign;
  const std::size_t need = *reinterpret_cast<std::size_t*>(block);
  std::uintptr_t expected = block + need;
  g_arena.next.compare_exchange_strong(expected, block, std::memory_order_relaxed);
  return true;
}

void* Allocate(std::size_t size) {
  if (void* p = Take(size)) return p;
  for (;;) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void Release(void* p) {
  if (p && !Give(p)) std::free(p);
}

// GMP cannot take an exception: out of memory it aborts, as its own
// functions do.
void* GmpAllocate(std::size_t size) {
  if (void* p = Take(size)) return p;
  if (void* p = std::malloc(size ? size : 1)) return p;
  std::abort();
}

void* GmpReallocate(void* p, std::size_t old_size, std::size_t size) {
  void* fresh = GmpAllocate(size);
  if (p) {
    std::memcpy(fresh, p, old_size < size ? old_size : size);
    Release(p);
  }
  return fresh;
}

void GmpFree(void* p, std::size_t) { Release(p); }

const bool g_gmp_on_arena = [] {
  mp_set_memory_functions(GmpAllocate, GmpReallocate, GmpFree);
  return true;
}();

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
