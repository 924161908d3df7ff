// Who may touch the module tables when (docs/threads.md).
//
// Loads, unloads and the renaming of a basis entry change the tables under
// StateWrite; every other reading of the tables or the properties path
// happens under StateRead. Both nest within one thread (a StateRead inside
// a StateWrite is free). The state lock is always taken before any object
// file's lock, never after.
//
// A change under StateWrite moves the state generation on when it starts
// and when it ends, so a thread that kept copies of what it read (the
// conversion plans) can tell, with one atomic load and no lock, whether its
// copies still hold.
#pragma once
#include <atomic>
#include <cstdint>

namespace mensura {

class StateRead {
 public:
  StateRead();
  ~StateRead();
  StateRead(const StateRead&) = delete;
  StateRead& operator=(const StateRead&) = delete;

 private:
  bool locked_;
};

class StateWrite {
 public:
  StateWrite();
  ~StateWrite();
  StateWrite(const StateWrite&) = delete;
  StateWrite& operator=(const StateWrite&) = delete;

 private:
  bool locked_;
};

// Changes whenever a StateWrite starts or ends, and whenever
// state_changed() is called.
extern std::atomic<std::uint64_t> g_state_generation;
inline std::uint64_t state_generation() {
  return g_state_generation.load(std::memory_order_acquire);
}
// For code that replaces a table outside a StateWrite (tests building
// tables by hand): kept copies of the old tables stop being used.
void state_changed();

}  // namespace mensura
