// The library's hashes. FNV-1a (64 bits) for paths and pairs of names in its
// own in-memory tables (the open files, the kept plans); the keyed
// FoldedHash for the data's names, which a file chooses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace mensura {

namespace name_hash {

// The process key of the name hash: the point R at which a name's
// polynomial is evaluated and its leading coefficient S (neither 0). Drawn
// once per process (hash.cpp), or the one a folder of parse images keeps.
struct Key {
  std::uint64_t r, s;
  bool operator==(const Key&) const = default;
};
Key DrawKey();
// The key of two words of a secret (each reduced to a point of the field).
Key KeyOfWords(const std::uint64_t k[2]);
// Sixteen bytes no text can know in advance, for a key: getrandom, else
// (no entropy yet, early boot) the clock, an address and the process id.
void DrawKeyWords(std::uint64_t k[2]);
// The key offered before the first use (OfferKey), else a drawn one.
Key FirstKey();
inline const Key& ProcessKey() {
  static const Key key = FirstKey();
  return key;
}
// Offers KEY as the process key, for processes that share tables hashed
// with one key (parse images keep their indexes): taken only while no name
// has been hashed yet, as a key must never change under a table. True
// when KEY is the process key after the call.
bool OfferKey(const Key& key);

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ull;
inline constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;  // 2^61 - 1
inline constexpr std::uint64_t kLow56 = (std::uint64_t{1} << 56) - 1;

// Upper-cases the ASCII letters of eight bytes at once; other bytes stay.
inline std::uint64_t Fold8(std::uint64_t x) {
  const std::uint64_t low7 = x & ~kHigh;
  const std::uint64_t ge_a = low7 + (0x80 - 'a') * kOnes;      // high bit set where byte >= 'a'
  const std::uint64_t gt_z = low7 + (0x80 - 'z' - 1) * kOnes;  // high bit set where byte > 'z'
  const std::uint64_t lower = ge_a & ~gt_z & ~x & kHigh;
  return x - (lower >> 2);  // 0x80 >> 2 is the 0x20 between the cases
}

inline std::uint64_t Load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// The N < 8 bytes left at P, zero-filled, without a call to memcpy.
inline std::uint64_t LoadTail(const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (static_cast<std::uint64_t>(hi) << ((n - 4) * 8));
  }
  if (n == 0) return 0;
  return static_cast<unsigned char>(p[0]) |
         (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << ((n / 2) * 8)) |
         (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << ((n - 1) * 8));
}

// H * R + X modulo 2^61 - 1, for H below 2^62 and R and X below 2^61 (so
// the product's high part fits a word); the result is below 2^61 + 4
// (congruent, not always fully reduced).
inline std::uint64_t MulAdd(std::uint64_t h, std::uint64_t r, std::uint64_t x) {
  const unsigned __int128 product = static_cast<unsigned __int128>(h) * r;
  const std::uint64_t sum = (static_cast<std::uint64_t>(product) & kPrime) +
                            static_cast<std::uint64_t>(product >> 61) + x;
  return (sum & kPrime) + (sum >> 61);
}

// The hash's value from the field element H (below 2^62, not always fully
// reduced: the same name always gives the same one). The last chunk enters
// H unmultiplied, so names that differ only there differ in H by a few
// bytes' worth at fixed places; the two halves of one 128-bit product,
// xored, spread that over every bit that tables use for home slots and tags.
inline std::uint64_t Spread(std::uint64_t h) {
  const unsigned __int128 product = static_cast<unsigned __int128>(h) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

}  // namespace name_hash

// The hash of a name of the data, equal for names equal ignoring ASCII case.
// The name, folded to upper case, is read as a polynomial: a leading
// coefficient S plus the name's length, then one coefficient per seven
// bytes (the last one zero-filled); that polynomial is evaluated at R
// modulo the prime 2^61 - 1, with S and R drawn once per process. Two
// different names give two different polynomials of degree at most D (one
// per seven bytes): the same number of chunks and the same length leave a
// chunk that differs, a different length a different leading coefficient.
// They agree at no more than D points, so whatever a file holds, the chance
// that two of its names collide is at most D / (2^61 - 1): names cannot be
// chosen to collide and turn an index into long probe chains. That is the
// whole of what the tables need from a key, and a seven-byte step costs one
// multiplication, where a keyed pseudorandom function such as SipHash takes
// a round of a dozen operations per eight bytes and three more to finish:
// most names are two or three steps, and every parsed name is hashed.
// (Unlike SipHash it does not hide the key from someone who sees hash
// values; none leave the process but in parse images' indexes, in a folder
// only its owner may enter, beside the key itself.)
//
// TAIL reads the last zero to seven bytes, zero-filled: LoadTail anywhere,
// one masked load where the bytes after the name may be read.
template <typename Tail>
__attribute__((always_inline)) inline std::uint64_t FoldedHashWith(const char* p, std::size_t n,
                                                                   const name_hash::Key& key,
                                                                   Tail tail) {
  using name_hash::Fold8;
  using name_hash::MulAdd;
  // S is below 2^61 - 1 and N below 2^32: H stays below 2^62, as MulAdd takes.
  std::uint64_t h = key.s + n;
  // Seven bytes at a time while eight can be read; then the last zero to
  // seven. The length fixes where the chunks fall, so the chunks and the
  // length together give back the folded name.
  for (; n >= 8; p += 7, n -= 7) h = MulAdd(h, key.r, Fold8(name_hash::Load8(p)) & name_hash::kLow56);
  h = MulAdd(h, key.r, Fold8(tail(p, n)));
  return name_hash::Spread(h);
}

__attribute__((always_inline)) inline std::uint64_t FoldedHash(std::string_view text,
                                                               const name_hash::Key& key) {
  return FoldedHashWith(text.data(), text.size(), key, name_hash::LoadTail);
}

// FoldedHash of the N bytes at P, of which sixteen more past the end may be
// read (a parser's padded copy of its text). Names of up to 14 bytes, most
// of them, are at most two chunks: those are folded sixteen bytes at once.
__attribute__((always_inline)) inline std::uint64_t FoldedHashPadded(const char* p, std::size_t n,
                                                                     const name_hash::Key& key) {
#if defined(__SSE2__) && defined(__x86_64__)
  if (n <= 14) {
    // Sixteen 0xFF bytes then sixteen zeros: from 16 - N on, the mask of N bytes.
    alignas(16) static constexpr unsigned char kKeep[32] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    v = _mm_and_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 16 - n)));
    // Bytes 'a' to 'z' lose 0x20; the signed compares leave bytes from 0x80 alone.
    const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)),
                                        _mm_cmpgt_epi8(_mm_set1_epi8('z' + 1), v));
    v = _mm_sub_epi8(v, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
    const auto lo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
    std::uint64_t h = key.s + n;
    if (n >= 8) {
      // Bytes 0 to 6, then the tail from byte 7.
      const auto hi = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(v, 8)));
      h = name_hash::MulAdd(h, key.r, lo & name_hash::kLow56);
      h = name_hash::MulAdd(h, key.r, (lo >> 56) | (hi << 8));
    } else {
      h = name_hash::MulAdd(h, key.r, lo);
    }
    return name_hash::Spread(h);
  }
#endif
  return FoldedHashWith(p, n, key, [](const char* q, std::size_t m) {
    // M is below 8: the mask keeps its bytes (none when M is 0).
    return name_hash::Load8(q) & ((std::uint64_t{1} << (8 * m)) - 1);
  });
}

__attribute__((always_inline)) inline std::uint64_t FoldedHash(std::string_view text) {
  return FoldedHash(text, name_hash::ProcessKey());
}


inline constexpr std::uint64_t kFnvOffset = 1469598103934665603ull;
inline constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// H carried on over BYTES.
inline std::uint64_t FnvAdd(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) h = (h ^ c) * kFnvPrime;
  return h;
}

// The hash of the pair (FROM, TO), starting from START: the two names with
// a byte between them that no name of a pair ends in, the high bits folded
// down for a table indexed by the low ones.
inline std::uint64_t PairHash(std::string_view from, std::string_view to,
                              std::uint64_t start = kFnvOffset) {
  std::uint64_t h = FnvAdd(start, from);
  h = (h ^ 0xFF) * kFnvPrime;
  h = FnvAdd(h, to);
  return h ^ (h >> 29);
}

}  // namespace mensura
