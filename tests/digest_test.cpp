// Text digests: every byte of a text counts, wherever it lies (inside a
// block of the NH sum, at a block's edge, in the zero-filled last pair),
// and so does its position; the same bytes give the same digest wherever
// they sit in memory; the key decides the digest.
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace mensura {
namespace {

std::string RandomText(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(byte(random));
  return text;
}

const DigestSeed kSeed{0x0123456789ABCDEFull, 0xFEDCBA9876543210ull};

TEST(TextDigest, EveryByteAndBitCounts) {
  // Two whole blocks of 1 kB, then a last block of 952 bytes ending in a
  // part of a pair.
  const std::string text = RandomText(3000, 1);
  const TextDigest base = text_digest(text, kSeed);
  for (std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{15},
                         std::size_t{16}, std::size_t{1023}, std::size_t{1024}, std::size_t{1500},
                         std::size_t{2047}, std::size_t{2048}, std::size_t{2991},
                         std::size_t{2992}, std::size_t{2999}}) {
    for (int bit : {0, 7}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
      std::string changed = text;
      changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
      const TextDigest d = text_digest(changed, kSeed);
      EXPECT_EQ(d.size, base.size);
      // Both halves see the change.
      EXPECT_NE(d.a, base.a);
      EXPECT_NE(d.b, base.b);
    }
  }
}

TEST(TextDigest, PositionsCount) {
  const std::string text = RandomText(4096, 2);
  const TextDigest base = text_digest(text, kSeed);
  struct Case {
    const char* what;
    std::size_t a, b, size;  // swap SIZE bytes at A with those at B
  };
  for (const Case& c : {Case{"two words of a pair", 0, 8, 8}, Case{"two pairs of a block", 32, 48, 16},
                        Case{"two blocks", 0, 1024, 1024}, Case{"the last two words", 4080, 4088, 8}}) {
    SCOPED_TRACE(c.what);
    std::string swapped = text;
    for (std::size_t i = 0; i < c.size; ++i) std::swap(swapped[c.a + i], swapped[c.b + i]);
    ASSERT_NE(swapped, text);
    EXPECT_NE(text_digest(swapped, kSeed), base);
  }
}

TEST(TextDigest, SmallTextsAndTheirSizes) {
  // Texts of every size up to two pairs, and the zero bytes a short last
  // pair is filled with written out: different texts, different digests.
  std::vector<std::string> texts;
  for (std::size_t n = 0; n <= 33; ++n) texts.push_back(std::string(n, '\0'));
  texts.push_back("abc");
  texts.push_back("abd");
  texts.push_back(std::string("abc\0", 4));
  for (std::size_t i = 0; i < texts.size(); ++i)
    for (std::size_t j = i + 1; j < texts.size(); ++j)
      EXPECT_NE(text_digest(texts[i], kSeed), text_digest(texts[j], kSeed)) << i << " " << j;
  EXPECT_EQ(text_digest("", kSeed).size, 0u);
  EXPECT_EQ(text_digest("abc", kSeed).size, 3u);
}

TEST(TextDigest, SameBytesAnywhereInMemory) {
  const std::string text = RandomText(2100, 3);
  const TextDigest base = text_digest(text, kSeed);
  std::string room(text.size() + 16, 'x');
  for (std::size_t shift = 1; shift < 16; shift += 3) {
    room.replace(shift, text.size(), text);
    EXPECT_EQ(text_digest(std::string_view(room).substr(shift, text.size()), kSeed), base) << shift;
  }
}

TEST(TextDigest, TheKeyDecides) {
  const std::string text = RandomText(1500, 4);
  const TextDigest base = text_digest(text, kSeed);
  EXPECT_EQ(text_digest(text, kSeed), base);
  for (DigestSeed other : {DigestSeed{kSeed.lo ^ 1, kSeed.hi}, DigestSeed{kSeed.lo, kSeed.hi ^ (1ull << 63)}}) {
    const TextDigest d = text_digest(text, other);
    EXPECT_NE(d.a, base.a);
    EXPECT_NE(d.b, base.b);
  }
  // The process's key is the one last set.
  const DigestSeed before = digest_seed();
  EXPECT_EQ(text_digest(text), text_digest(text, before));
  digest_use_seed(kSeed);
  EXPECT_EQ(digest_seed(), kSeed);
  EXPECT_EQ(text_digest(text), base);
  digest_use_seed(before);
  EXPECT_EQ(text_digest(text), text_digest(text, before));
}

// A text digested a piece at a time, as a file is read, gives its digest
// taken whole, wherever the pieces end; so the stream cannot drop, repeat
// or reorder a block, nor count the last one twice.
TEST(TextDigest, InPiecesAsWhole) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;  // whole blocks each, before the rest
  };
  const std::vector<Case> cases = {
      {0, {}},
      {5, {}},
      {1024, {}},
      {1024, {1024}},
      {1025, {1024}},
      {3000, {1024, 1024}},
      {3000, {2048}},
      {8192, {4096, 4096}},
      {8193, {1024, 4096, 2048}},
      {70000, {32768, 32768}},
  };
  for (const Case& c : cases) {
    const std::string text = RandomText(c.size, 5 + static_cast<std::uint32_t>(c.size));
    std::size_t at = 0;
    DigestStream stream;
    for (std::size_t piece : c.pieces) {
      ASSERT_EQ(piece % kDigestBlock, 0u);
      stream.Add(text.data() + at, piece);
      at += piece;
    }
    const TextDigest pieces = stream.Finish(text.data() + at, text.size() - at);
    SCOPED_TRACE(std::to_string(c.size) + " bytes in " + std::to_string(c.pieces.size() + 1));
    EXPECT_EQ(pieces, text_digest(text));
    EXPECT_EQ(pieces.size, c.size);
    if (c.size > 0) {
      // And it is a digest of these bytes: one changed, another digest.
      std::string changed = text;
      changed[c.size / 2] = static_cast<char>(changed[c.size / 2] ^ 1);
      EXPECT_NE(pieces, text_digest(changed));
    }
  }
}

}  // namespace
}  // namespace mensura
