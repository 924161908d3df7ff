// Helpers shared by the fuzz targets: a reader that turns the fuzzer's bytes
// into choices, an invariant check that aborts (so libFuzzer and the replay
// runner both report it), and caller buffers with guard bytes.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace mensura::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::mensura::fuzz::Fail(__FILE__, __LINE__, #cond))

// Consumes the input from the front; past the end every read gives zeros.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t U16() {
    std::uint16_t hi = Byte();
    return static_cast<std::uint16_t>(hi << 8 | Byte());
  }
  std::uint64_t U64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | Byte();
    return v;
  }
  double Double() {
    std::uint64_t bits = U64();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  // Up to MAX raw bytes, length chosen by the input.
  std::string Raw(std::size_t max) {
    std::size_t n = max == 0 ? 0 : Byte() % (max + 1);
    std::string out;
    while (n-- > 0 && !empty()) out.push_back(static_cast<char>(Byte()));
    return out;
  }
  // A text without NUL bytes (a C string), up to MAX bytes, drawn from
  // ALPHABET (NUL-free) when given, else any byte but NUL.
  std::string Text(std::size_t max, const char* alphabet = nullptr) {
    std::size_t n = max == 0 ? 0 : Byte() % (max + 1);
    std::size_t k = alphabet ? std::strlen(alphabet) : 0;
    std::string out;
    while (n-- > 0 && !empty()) {
      std::uint8_t b = Byte();
      if (alphabet) {
        out.push_back(alphabet[b % k]);
      } else {
        out.push_back(b == 0 ? '\x01' : static_cast<char>(b));
      }
    }
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A caller's buffer of SIZE bytes with guard bytes on both sides; Intact()
// tells whether anything was written outside it.
class GuardedBuffer {
 public:
  static constexpr std::size_t kGuard = 32;
  static constexpr unsigned char kPattern = 0xA5;

  explicit GuardedBuffer(std::size_t size, unsigned char fill = 0)
      : size_(size), bytes_(size + 2 * kGuard, kPattern) {
    std::fill_n(bytes_.begin() + kGuard, size, fill);
  }
  char* data() { return reinterpret_cast<char*>(bytes_.data() + kGuard); }
  const char* data() const { return reinterpret_cast<const char*>(bytes_.data() + kGuard); }
  std::size_t size() const { return size_; }
  // The buffer's text up to its first NUL, or all of it when there is none.
  std::string Text() const {
    const unsigned char* p = bytes_.data() + kGuard;
    std::size_t n = 0;
    while (n < size_ && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  bool Terminated() const {
    return std::memchr(bytes_.data() + kGuard, 0, size_) != nullptr;
  }
  bool Intact() const {
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (bytes_[i] != kPattern || bytes_[kGuard + size_ + i] != kPattern) return false;
    }
    return true;
  }

 private:
  std::size_t size_;
  std::vector<unsigned char> bytes_;
};

}  // namespace mensura::fuzz
