// FNV-1a (64 bits): the hash of paths and of pairs of names for the
// library's own in-memory tables (the open files, the kept plans). The
// data's names in slot trees and documents use the keyed FoldedHash
// (slottree.h).
#pragma once
#include <cstdint>
#include <string_view>

namespace mensura {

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
