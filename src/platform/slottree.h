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
  const char* Info() const { return info_.c_str(); }
  const char* Value() const { return value_.c_str(); }
  std::size_t InfoLength() const { return info_.size(); }
  std::size_t ValueLength() const { return value_.size(); }
  // Renames the slot to a copy of TEXT; the owning tree's index follows.
  void SetInfo(const char* text);

 private:
  friend class CBSTree;
  CPairNode(CBSTree* owner, std::size_t order, std::string info, std::string value)
      : owner_(owner), order_(order), info_(std::move(info)), value_(std::move(value)) {}

  CBSTree* owner_;
  std::size_t order_;  // position in the tree's order
  std::string info_;
  std::string value_;
};

class CBSTree {
 public:
  using Predicate = int (*)(const void* item, void* arg);

  CBSTree() = default;
  CBSTree(const CBSTree&) = delete;
  CBSTree& operator=(const CBSTree&) = delete;
  ~CBSTree() = default;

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

  std::vector<std::unique_ptr<CPairNode>> nodes_;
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
std::uint64_t FoldedHash(std::string_view text);
// Spreads the bits of H over the whole word (the finish of FoldedHash, also
// for hashes combined from it).
inline std::uint64_t MixHash(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool EqualsIgnoreCase(const char* a, const char* b);

// The slot's text, or null when TREE is null or has no such slot. SCRATCH is
// never read (kept for the callers' calling convention).
const char* slottree_get_value(const CBSTree* tree, const char* slot, void** scratch);
// An independent deep copy (null for null).
CBSTree* slottree_copy(const CBSTree* tree);
// Releases TREE; null does nothing.
void slottree_delete(CBSTree* tree);

}  // namespace mensura
