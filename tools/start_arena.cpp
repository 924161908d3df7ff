// The tool's memory for its first few megabytes: one block filled in
// chunks, instead of malloc's heap.
//
// The tool runs for a millisecond and touches a few hundred kilobytes while
// it loads the data; on a virtual machine each fresh 4 kB page costs a page
// fault of a microsecond or two, which made the faults a third of the
// tool's CPU time. The block's pages are asked for in chunks, ahead of use
// (MADV_POPULATE_WRITE: one call, no fault per page). A block of
// transparent huge pages took a single fault, but the kernel clears all
// 2 MB of it, which came to cost more than the pages the tool uses.
// Blocks are handed out in order and only the latest one is given back on
// delete (a short-lived process has no use for more); once the block is
// full, or where it cannot be had, allocations go to malloc as before.
// GMP's numbers of the exact conversions take their memory here too.
#include <gmp.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Address room only: pages beyond the chunks asked for cost nothing.
constexpr std::size_t kBlock = std::size_t{16} << 20;
// The first call asks for 64 kB, later ones 16 kB at a time: every page
// asked for costs about 2.3 us here whether it is used or not, and a
// conversion from a parse image uses some 110 kB, so larger steps left
// pages cleared for nothing (128 kB steps: five), while each further call
// costs under a microsecond.
constexpr std::size_t kFirstChunk = std::size_t{64} << 10;
constexpr std::size_t kChunk = std::size_t{16} << 10;
constexpr std::size_t kAlign = alignof(std::max_align_t);

struct Arena {
  std::atomic<std::uintptr_t> next{0};
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  // The end of the pages asked for so far; 0 once asking failed (a kernel
  // without MADV_POPULATE_WRITE: pages then come by faults).
  std::atomic<std::uintptr_t> filled{0};
  std::atomic<int> state{0};  // 0 not tried, 1 being set up, 2 ready (or given up)
};

Arena g_arena;

// Any failure leaves the arena empty.
void SetUp() {
  int expected = 0;
  if (!g_arena.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
    while (g_arena.state.load(std::memory_order_acquire) != 2) {
    }
    return;
  }
  void* raw = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
  if (raw != MAP_FAILED) {
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    g_arena.begin = start;
    g_arena.end = start + kBlock;
    g_arena.next.store(start, std::memory_order_relaxed);
    g_arena.filled.store(start, std::memory_order_relaxed);
  }
  g_arena.state.store(2, std::memory_order_release);
}

// Asks for the pages up to UPTO, in whole chunks, unless they were asked
// for already. Two threads may ask for the same chunk: the second call
// finds its pages there.
void Fill(std::uintptr_t upto) {
  std::uintptr_t filled = g_arena.filled.load(std::memory_order_relaxed);
  if (filled == 0 || upto <= filled) return;
  const std::uintptr_t want = std::min(
      g_arena.end, g_arena.begin + std::max(kFirstChunk, (upto - g_arena.begin + kChunk - 1) /
                                                             kChunk * kChunk));
  if (!g_arena.filled.compare_exchange_strong(filled, want, std::memory_order_relaxed)) return;
  if (::madvise(reinterpret_cast<void*>(filled), want - filled, MADV_POPULATE_WRITE) != 0)
    g_arena.filled.store(0, std::memory_order_relaxed);
}

// Each block is preceded by its size, so that delete can tell whether it is
// the latest one.
void* Take(std::size_t size) {
  if (g_arena.state.load(std::memory_order_acquire) != 2) SetUp();
  if (g_arena.begin == 0 || size > kBlock) return nullptr;
  const std::size_t need = (size + kAlign - 1) / kAlign * kAlign + kAlign;
  std::uintptr_t at = g_arena.next.load(std::memory_order_relaxed);
  do {
    if (g_arena.end - at < need) return nullptr;
  } while (!g_arena.next.compare_exchange_weak(at, at + need, std::memory_order_relaxed));
  Fill(at + need);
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
