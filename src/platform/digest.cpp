#include "platform/digest.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hash.h"

namespace mensura {

namespace {

constexpr std::size_t kDigestBlockWords = 128;  // a block of the NH sum: 1 kB
constexpr std::uint64_t kDigestPrime = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kDigestLow60 = (std::uint64_t{1} << 60) - 1;

struct DigestKey {
  std::uint64_t nh[kDigestBlockWords];
  std::uint64_t r1, r2;  // the polynomials' points, in [1, 2^61 - 2]
  DigestSeed seed;
};

// A bijective mix of 64 bits (the finalizer of MurmurHash3), to spread a
// seed over the key's words.
std::uint64_t DigestMix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

std::unique_ptr<DigestKey> MakeDigestKey(const DigestSeed& seed) {
  auto key = std::make_unique<DigestKey>();
  for (std::size_t i = 0; i < kDigestBlockWords + 2; ++i) {
    const std::uint64_t w = DigestMix(seed.lo + (i + 1) * 0x9E3779B97F4A7C15ull) ^
                            DigestMix(seed.hi ^ ((i + 1) * 0xD1B54A32D192ED03ull));
    if (i < kDigestBlockWords) {
      key->nh[i] = w;
    } else {
      const std::uint64_t r = w % (kDigestPrime - 1) + 1;
      (i == kDigestBlockWords ? key->r1 : key->r2) = r;
    }
  }
  key->seed = seed;
  return key;
}

DigestSeed DrawDigestSeed() {
  std::uint64_t k[2];
  name_hash::DrawKeyWords(k);
  return DigestSeed{k[0], k[1]};
}

// The keys this process has used, kept to its end so that a digest being
// made with one while another is set reads valid words.
std::mutex g_digest_keys_mutex;
std::vector<std::unique_ptr<DigestKey>>& DigestKeys() {
  static std::vector<std::unique_ptr<DigestKey>> keys;
  return keys;
}
std::atomic<const DigestKey*> g_digest_key{nullptr};

const DigestKey& ProcessDigestKey() {
  if (const DigestKey* key = g_digest_key.load(std::memory_order_acquire)) return *key;
  std::lock_guard<std::mutex> lock(g_digest_keys_mutex);
  if (const DigestKey* key = g_digest_key.load(std::memory_order_relaxed)) return *key;
  DigestKeys().push_back(MakeDigestKey(DrawDigestSeed()));
  g_digest_key.store(DigestKeys().back().get(), std::memory_order_release);
  return *DigestKeys().back();
}

using name_hash::MulAdd;

inline std::uint64_t DigestWord(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The NH sum of PAIRS pairs of words at P with the key's words from K:
// the sum modulo 2^128 of (m0 + k0 mod 2^64)(m1 + k1 mod 2^64). Two sums
// side by side, so that the additions with carry do not wait on each other.
inline unsigned __int128 DigestNhSum(const char* p, const std::uint64_t* k, std::size_t pairs) {
  unsigned __int128 even = 0, odd = 0;
  std::size_t i = 0;
  for (; i + 2 <= pairs; i += 2, p += 32, k += 4) {
    even += static_cast<unsigned __int128>(DigestWord(p) + k[0]) * (DigestWord(p + 8) + k[1]);
    odd += static_cast<unsigned __int128>(DigestWord(p + 16) + k[2]) * (DigestWord(p + 24) + k[3]);
  }
  if (i < pairs) even += static_cast<unsigned __int128>(DigestWord(p) + k[0]) * (DigestWord(p + 8) + k[1]);
  return even + odd;
}

constexpr std::size_t kBlockBytes = kDigestBlockWords * 8;

// A block's 128-bit sum goes into both polynomials as three chunks of at
// most 60 bits, each below the prime, so that different sums are different
// coefficients.
inline void Absorb(std::uint64_t* h1, std::uint64_t* h2, const DigestKey& key,
                   unsigned __int128 sum) {
  const auto lo = static_cast<std::uint64_t>(sum);
  const auto hi = static_cast<std::uint64_t>(sum >> 64);
  const std::uint64_t c0 = lo & kDigestLow60;
  const std::uint64_t c1 = ((lo >> 60) | (hi << 4)) & kDigestLow60;
  const std::uint64_t c2 = hi >> 56;
  *h1 = MulAdd(MulAdd(MulAdd(*h1, key.r1, c0), key.r1, c1), key.r1, c2);
  *h2 = MulAdd(MulAdd(MulAdd(*h2, key.r2, c0), key.r2, c1), key.r2, c2);
}

// The whole blocks at P, N bytes (a multiple of a block).
inline void AbsorbBlocks(std::uint64_t* h1, std::uint64_t* h2, const DigestKey& key,
                         const char* p, std::size_t n) {
  for (; n >= kBlockBytes; p += kBlockBytes, n -= kBlockBytes)
    Absorb(h1, h2, key, DigestNhSum(p, key.nh, kDigestBlockWords / 2));
}

// The last block, N bytes below a whole one (none when N is 0): its whole
// pairs, then the bytes left zero-filled to a pair (texts compared are of
// one size, so the filling is the same).
inline void AbsorbLast(std::uint64_t* h1, std::uint64_t* h2, const DigestKey& key,
                       const char* p, std::size_t n) {
  if (n == 0) return;
  const std::size_t pairs = n / 16;
  unsigned __int128 sum = DigestNhSum(p, key.nh, pairs);
  const std::size_t rest = n % 16;
  if (rest > 0) {
    char last[16] = {};
    std::memcpy(last, p + pairs * 16, rest);
    sum += static_cast<unsigned __int128>(DigestWord(last) + key.nh[2 * pairs]) *
           (DigestWord(last + 8) + key.nh[2 * pairs + 1]);
  }
  Absorb(h1, h2, key, sum);
}

// The digest of a text whose first BEFORE bytes left the sums H1 and H2,
// and whose last N bytes are at P.
TextDigest DigestEnd(std::uint64_t h1, std::uint64_t h2, std::uint64_t before,
                     const DigestKey& key, const char* p, std::size_t n) {
  const std::size_t whole = n / kBlockBytes * kBlockBytes;
  AbsorbBlocks(&h1, &h2, key, p, whole);
  AbsorbLast(&h1, &h2, key, p + whole, n - whole);
  return TextDigest{before + n, h1, h2};
}

TextDigest DigestWith(std::string_view text, const DigestKey& key) {
  return DigestEnd(0, 0, 0, key, text.data(), text.size());
}

}  // namespace

TextDigest text_digest(std::string_view text) { return DigestWith(text, ProcessDigestKey()); }

TextDigest text_digest(std::string_view text, const DigestSeed& seed) {
  return DigestWith(text, *MakeDigestKey(seed));
}

DigestSeed digest_seed() { return ProcessDigestKey().seed; }

DigestStream::DigestStream() : key_(&ProcessDigestKey()) {}

void DigestStream::Add(const char* p, std::size_t n) {
  AbsorbBlocks(&h1_, &h2_, *static_cast<const DigestKey*>(key_), p, n);
  size_ += n;
}

TextDigest DigestStream::Finish(const char* p, std::size_t n) {
  return DigestEnd(h1_, h2_, size_, *static_cast<const DigestKey*>(key_), p, n);
}

void digest_use_seed(const DigestSeed& seed) {
  std::lock_guard<std::mutex> lock(g_digest_keys_mutex);
  const DigestKey* now = g_digest_key.load(std::memory_order_relaxed);
  if (now && now->seed == seed) return;
  DigestKeys().push_back(MakeDigestKey(seed));
  g_digest_key.store(DigestKeys().back().get(), std::memory_order_release);
}

}  // namespace mensura
