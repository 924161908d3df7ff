// The digest that tells a file's texts apart: a kept parse, or a parse
// image, is taken only for a text of the same size and digest.
//
// A text is read whole at every open anyway, so its digest must cost little
// beside the read, and it is keyed so that no one who does not know the key
// can make two texts that digest alike. It is the NH hash (as in UMAC) over
// 64-bit words, one 128-bit product per sixteen bytes summed over blocks of
// 1 kB, and each block's sum taken into two polynomials modulo 2^61 - 1.
// For two different texts of one size and a key drawn at random, the
// chance that they digest alike is below 2^-63 (2^-64 for the NH sums, and
// about the number of blocks over 2^122 for both polynomials at once),
// whatever the texts. That is not a cryptographic hash: someone who sees
// digests and texts may learn about the key. Digests never leave the
// process except as the names of parse images, in a folder no one else
// may enter (parse_image.h), beside the key they were made with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mensura {

struct TextDigest {
  std::uint64_t size = 0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  bool operator==(const TextDigest&) const = default;
};

// What a key is made from: 128 random bits.
struct DigestSeed {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  bool operator==(const DigestSeed&) const = default;
};

// TEXT's digest with the process's key, or with the key SEED makes.
TextDigest text_digest(std::string_view text);
TextDigest text_digest(std::string_view text, const DigestSeed& seed);

// A text's digest taken in pieces, for a text read a part at a time: the
// same as text_digest of the whole. Every piece but the last (Finish) is a
// whole number of kDigestBlock bytes. Uses the process's key at the time
// the stream is made.
inline constexpr std::size_t kDigestBlock = 1024;
class DigestStream {
 public:
  DigestStream();
  void Add(const char* p, std::size_t n);  // N a multiple of kDigestBlock
  TextDigest Finish(const char* p, std::size_t n);

 private:
  const void* key_;
  std::uint64_t size_ = 0, h1_ = 0, h2_ = 0;
};

// The process's key: drawn at random at its first use, unless set before
// (or since) by digest_use_seed, so that processes sharing a folder of parse
// images name and check them alike. Digests made with another key do not
// match: what they named is read again.
DigestSeed digest_seed();
void digest_use_seed(const DigestSeed& seed);

}  // namespace mensura
