// Allocation failures on demand for the out-of-memory tests. The allocation
// numbered g_fail_at (from 0, counted while armed) fails, and with
// g_fail_rest every one after it too; g_failed tells whether one did, and
// g_live_blocks counts the heap blocks in use.
//
// Replaces the global allocation functions: include it in one file of a
// test program only.
#pragma once
#include <cstdlib>
#include <new>

namespace {
long g_allocations = 0;
long g_fail_at = -1;  // -1: nothing fails
bool g_fail_rest = false;
bool g_failed = false;
long g_live_blocks = 0;

void* Allocate(std::size_t size) {
  if (g_fail_at >= 0) {
    long n = g_allocations++;
    if (n == g_fail_at || (g_fail_rest && n > g_fail_at)) {
      g_failed = true;
      return nullptr;
    }
  }
  void* p = std::malloc(size ? size : 1);
  if (p) ++g_live_blocks;
  return p;
}
}  // namespace

// Neither end is inlined into its callers: g++ would otherwise see malloc
// paired with operator delete (or a new expression with free) and warn of a
// mismatch that is not one.
__attribute__((noinline)) void* operator new(std::size_t size) {
  void* p = Allocate(size);
  if (!p) throw std::bad_alloc();
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (!p) return;
  --g_live_blocks;
  std::free(p);
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
