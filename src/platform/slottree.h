// Slot trees: named text slots kept in insertion (file) order, with a hash
// index for keyed lookups. Names match ignoring ASCII letter case.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial.h"

namespace mensura {

class CBSTree;
class CPairNode;

class CTreeNode {
 public:
  // The node's pair; a node from CBSTree::firstThat is that pair itself.
  CPairNode* Item();
  const CPairNode* Item() const;

 protected:
  CTreeNode() = default;
  ~CTreeNode() = default;
};

class CPairNode : public CTreeNode {
 public:
  const char* Info() const { return info_; }
  const char* Value() const { return value_; }
  std::size_t InfoLength() const { return info_length_; }
  std::size_t ValueLength() const { return value_length_; }
  // Renames the slot to a copy of TEXT; the owning tree's index follows.
  void SetInfo(const char* text);

 private:
  friend class CBSTree;
  CPairNode() = default;

  CBSTree* owner_ = nullptr;
  std::size_t order_ = 0;  // position in the tree's order
  // Both texts live in the owning tree's text store, each ending in a NUL.
  const char* info_ = "";
  const char* value_ = "";
  std::size_t info_length_ = 0;
  std::size_t value_length_ = 0;
};

class CBSTree {
 public:
  using Predicate = int (*)(const void* item, void* arg);

  CBSTree() = default;
  CBSTree(const CBSTree&) = delete;
  CBSTree& operator=(const CBSTree&) = delete;
  ~CBSTree() = default;

  // Room for COUNT more slots of TEXT_BYTES bytes of names and texts in all,
  // so that a tree built to a known size takes one block for its slots and
  // one for its texts.
  void Reserve(std::size_t count, std::size_t text_bytes);
  // Appends a slot at the end of the order (a name may repeat: a keyed
  // lookup then finds the first in order).
  CPairNode* Add(std::string_view info, std::string_view value);
  // The first slot in order whose name equals NAME ignoring case, or null.
  const CPairNode* Find(std::string_view name) const;
  // The first node in order whose pair makes PRED non-zero, or null.
  CPairNode* firstThat(Predicate pred, void* arg) const;

  std::size_t Count() const { return nodes_.size(); }
  // Changes with every Add and rename: equal serials mean equal content.
  std::uint64_t Serial() const { return serial_.value(); }
  const CPairNode& At(std::size_t i) const { return *nodes_[i]; }

 private:
  friend class CPairNode;
  void IndexInsert(std::size_t order);
  void IndexErase(std::size_t order);
  void Rehash(std::size_t buckets);
  // A copy of TEXT with a NUL after it, in the text store.
  const char* Store(std::string_view text);
  CPairNode* NewNode();

  // Slots live in blocks that never move (a node handed out stays valid);
  // NODES_ lists them in order.
  std::vector<std::unique_ptr<CPairNode[]>> node_blocks_;
  std::size_t node_room_ = 0;  // unused nodes at the end of the last block
  std::size_t node_block_size_ = 0;  // nodes in the last block
  std::size_t next_node_block_ = 0;  // size of the next block, 0: the default
  std::vector<CPairNode*> nodes_;
  std::vector<std::unique_ptr<char[]>> text_blocks_;
  char* text_free_ = nullptr;
  std::size_t text_room_ = 0;
  std::size_t next_text_block_ = 0;
  ContentSerial serial_;
  // Open addressing over node positions; kEmpty marks a free bucket, kGone a
  // removed one (kept so that probing continues past it). Each bucket keeps
  // the high bits of its name's hash, so a probe rarely touches a node that
  // cannot match.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr std::uint32_t kGone = 0xFFFFFFFEu;
  struct Bucket {
    std::uint32_t order;
    std::uint32_t tag;
  };
  std::vector<Bucket> buckets_;
  std::size_t used_ = 0;  // buckets holding a node or kGone
};

// ASCII case-insensitive helpers shared by every name comparison.
// FoldedHash is keyed with a key drawn once per process, so the names of a
// file cannot be chosen to collide; equal names ignoring case hash equal.
std::uint64_t FoldedHash(std::string_view text);
// Spreads the bits of H over the whole word (for hashes combined from
// FoldedHash).
inline std::uint64_t MixHash(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool EqualsIgnoreCase(const char* a, const char* b);

// The slot's text, or null when TREE is null or has no such slot.
const char* slottree_get_value(const CBSTree* tree, const char* slot);
// An independent deep copy (null for null).
CBSTree* slottree_copy(const CBSTree* tree);
// Releases TREE; null does nothing.
void slottree_delete(CBSTree* tree);

}  // namespace mensura
