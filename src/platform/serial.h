// Content serials: a number that changes with every change of a table or a
// parsed document, so that a reader can keep what it derived from one and
// tell, by comparing two integers, whether it still holds.
#pragma once
#include <atomic>
#include <cstdint>

namespace mensura {

// Unique across the process: every new value comes from one counter, so a
// serial is never reused, even by an object made at a freed one's address.
// Copies and moves take fresh values (the moved-from object changes too).
class ContentSerial {
 public:
  ContentSerial() : value_(Next()) {}
  ContentSerial(const ContentSerial&) : value_(Next()) {}
  ContentSerial(ContentSerial&& other) noexcept : value_(Next()) { other.Touch(); }
  ContentSerial& operator=(const ContentSerial&) {
    Touch();
    return *this;
  }
  ContentSerial& operator=(ContentSerial&& other) noexcept {
    Touch();
    other.Touch();
    return *this;
  }
  // Marks a change of the owner's content.
  void Touch() { value_ = Next(); }
  std::uint64_t value() const { return value_; }

 private:
  static std::uint64_t Next() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  std::uint64_t value_;
};

}  // namespace mensura
