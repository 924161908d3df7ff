#include "platform/hash.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace mensura {
namespace name_hash {

void DrawKeyWords(std::uint64_t k[2]) {
  constexpr std::size_t kBytes = 2 * sizeof(std::uint64_t);
  k[0] = k[1] = 0;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(k);
  std::size_t got = 0;
  while (got < kBytes) {
    ssize_t n = ::getrandom(bytes + got, kBytes - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got < kBytes) {
    // No entropy yet (early boot): still a key no text can know in advance.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    k[0] ^= static_cast<std::uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ull ^
            reinterpret_cast<std::uintptr_t>(k);
    k[1] ^= static_cast<std::uint64_t>(ts.tv_sec) * 0xbf58476d1ce4e5b9ull ^
            static_cast<std::uint64_t>(::getpid());
  }
}

Key KeyOfWords(const std::uint64_t k[2]) {
  // R and S are points of the field below 2^61 - 1, never 0 (S = 0 would
  // let leading zero chunks vanish; R = 0 would ignore all but the length).
  auto field = [](std::uint64_t x) {
    x %= kPrime;
    return x == 0 ? std::uint64_t{1} << 40 : x;
  };
  return Key{field(k[0]), field(k[1])};
}

Key DrawKey() {
  std::uint64_t k[2];
  DrawKeyWords(k);
  return KeyOfWords(k);
}

namespace {

std::mutex g_offer_mutex;
bool g_key_taken = false;  // ProcessKey has its key
bool g_offered = false;
Key g_offered_key{};

}  // namespace

Key FirstKey() {
  std::lock_guard<std::mutex> lock(g_offer_mutex);
  g_key_taken = true;
  return g_offered ? g_offered_key : DrawKey();
}

bool OfferKey(const Key& key) {
  {
    std::lock_guard<std::mutex> lock(g_offer_mutex);
    if (!g_key_taken) {
      g_offered = true;
      g_offered_key = key;
    }
  }
  return ProcessKey() == key;
}

}  // namespace name_hash
}  // namespace mensura
