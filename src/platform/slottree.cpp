/*
 * Keeps an ordered list of name and text pairs that can be looked up by name without regard to
 * ASCII case. A tree starts either empty or as a view that reads its slots straight from a shared
 * parsed document. The changing calls Reserve, Add and Rename first run Detach, which turns a view
 * into an owned copy. Owned slots and their text sit in blocks that don't move, while an
 * open-addressed hash table maps names to positions in the list. The serial is touched when slots
 * change, so readers can tell that what they derived is stale.
 */
#include "platform/slottree.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/hash.h"
#include "platform/objfile_text.h"

namespace mensura {

namespace {

inline unsigned char Fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// Eight bytes at a time, as the name hash reads them.
using name_hash::Fold8;
using name_hash::Load8;
using name_hash::LoadTail;

}  // namespace

// Full words of eight bytes are compared first, then the tail: 11 bytes take one word and a tail
// of 3. Folding is skipped where the raw words already match.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  std::size_t n = a.size();
  for (; n >= 8; p += 8, q += 8, n -= 8) {
    std::uint64_t x = Load8(p), y = Load8(q);
    if (x != y && Fold8(x) != Fold8(y)) return false;
  }
  if (n) {
    std::uint64_t x = LoadTail(p, n), y = LoadTail(q, n);
    if (x != y && Fold8(x) != Fold8(y)) return false;
  }
  return true;
}

// Two null pointers are equal, but null and an empty string are not.
bool EqualsIgnoreCase(const char* a, const char* b) {
  if (!a || !b) return a == b;
  for (;; ++a, ++b) {
    unsigned char ca = Fold(static_cast<unsigned char>(*a));
    unsigned char cb = Fold(static_cast<unsigned char>(*b));
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

// An unchecked downcast, valid only while the object really is a CPairNode.
CPairNode* CTreeNode::Item() { return static_cast<CPairNode*>(this); }
const CPairNode* CTreeNode::Item() const { return static_cast<const CPairNode*>(this); }

// Copies no slots; the shared pointer keeps the document alive while the tree remains a view.
// OBJECT must be an index the document has.
std::unique_ptr<CBSTree> CBSTree::View(std::shared_ptr<const ObjDocument> doc,
                                       std::size_t object) {
  auto tree = std::make_unique<CBSTree>();
  tree->view_object_ = object;
  tree->doc_ = std::move(doc);
  return tree;
}

// Valid only for a view, as doc_ is dereferenced unchecked.
const ObjAttribute* CBSTree::ViewFirst() const {
  return doc_->object(view_object_).attributes.data();
}
std::size_t CBSTree::ViewCount() const { return doc_->object(view_object_).attributes.size(); }
// Indexes as ObjAttribute before converting to the base, since stepping by the size of a CPairNode
// could land in the wrong place.
const CPairNode& CBSTree::ViewAt(std::size_t i) const { return ViewFirst()[i]; }

// Does nothing on an owned tree, so the Reserve and Add calls made on the copy end their own
// Detach at once. Slots keep their order, but their addresses change.
void CBSTree::Detach() {
  if (!doc_) return;
  // Built aside, so that running out of memory leaves the view as it was.
  CBSTree copy;
  const ObjAttribute* first = ViewFirst();
  const std::size_t count = ViewCount();
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) bytes += first[i].name.size() + first[i].text.size();
  copy.Reserve(count, bytes);
  for (std::size_t i = 0; i < count; ++i) copy.Add(first[i].name, first[i].text);
  node_blocks_ = std::move(copy.node_blocks_);
  node_room_ = copy.node_room_;
  node_block_size_ = copy.node_block_size_;
  next_node_block_ = copy.next_node_block_;
  nodes_ = std::move(copy.nodes_);
  text_blocks_ = std::move(copy.text_blocks_);
  text_free_ = copy.text_free_;
  text_room_ = copy.text_room_;
  next_text_block_ = copy.next_text_block_;
  buckets_ = std::move(copy.buckets_);
  used_ = copy.used_;
  doc_.reset();
  serial_.Touch();
}

CPairNode* CBSTree::Rename(const CPairNode* node, const char* text) {
  if (doc_) {
    const auto* attribute = static_cast<const ObjAttribute*>(node);
    // The position must be taken before Detach, which lets go of the document; the same position
    // then finds the owned slot.
    const auto order = static_cast<std::size_t>(attribute - ViewFirst());
    Detach();
    node = nodes_[order];
  }
  std::string_view name = text ? std::string_view(text) : std::string_view();
  // Stored before the index changes: running out of memory leaves the slot as it was.
  const char* stored = Store(name);
  CPairNode* slot = const_cast<CPairNode*>(node);
  // Erasing hashes the slot's current name, so it must come before the new name is set, and
  // inserting must come after.
  std::size_t order = IndexErase(slot);
  slot->name = ObjText::View(stored, name.size());
  serial_.Touch();
  IndexInsert(order);
  return slot;
}

namespace {

constexpr std::size_t kFirstNodeBlock = 16;
constexpr std::size_t kLargestNodeBlock = 4096;
constexpr std::size_t kFirstTextBlock = 256;
constexpr std::size_t kLargestTextBlock = 64u << 10;

}  // namespace

void CBSTree::Reserve(std::size_t count, std::size_t text_bytes) {
  Detach();
  // Free room in the current block counts: for 20 slots with 5 free, the next block holds 15.
  if (count > node_room_) next_node_block_ = count - node_room_;
  // Each text ends in a NUL: two per slot.
  std::size_t want = text_bytes + 2 * count;
  if (want > text_room_) next_text_block_ = want - text_room_;
  nodes_.reserve(nodes_.size() + count);
  std::size_t buckets = 16;
  while (buckets < (nodes_.size() + count + 1) * 2) buckets *= 2;
  if (buckets > buckets_.size()) Rehash(buckets);
}

// Returns a NUL-terminated copy that stays put, because a full block is left in place and a new
// one started.
const char* CBSTree::Store(std::string_view text) {
  if (text.size() + 1 > text_room_) {
    std::size_t size = next_text_block_;
    if (size == 0) {
      // Doubles from 256 bytes: 256, 512, 1024, up to 64 KiB from the ninth block on. The limit on
      // the shift keeps it from overflowing.
      size = std::min(kLargestTextBlock, kFirstTextBlock << std::min<std::size_t>(text_blocks_.size(), 16));
    }
    size = std::max(size, text.size() + 1);
    text_blocks_.push_back(std::unique_ptr<char[]>(new char[size]));
    next_text_block_ = 0;
    text_free_ = text_blocks_.back().get();
    text_room_ = size;
  }
  char* out = text_free_;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  text_free_ += text.size() + 1;
  text_room_ -= text.size() + 1;
  return out;
}

CPairNode* CBSTree::NewNode() {
  if (node_room_ == 0) {
    std::size_t size = next_node_block_;
    if (size == 0) {
      size = std::min(kLargestNodeBlock, kFirstNodeBlock << std::min<std::size_t>(node_blocks_.size(), 16));
    }
    // Made apart from the push: g++ 12 destroys the nodes of an array made
    // in the same expression twice when the push runs out of memory.
    std::unique_ptr<CPairNode[]> block(new CPairNode[size]);
    node_blocks_.push_back(std::move(block));
    next_node_block_ = 0;
    node_room_ = size;
    node_block_size_ = size;
  }
  // Blocks fill from the front.
  return &node_blocks_.back()[node_block_size_ - node_room_--];
}

// Appends without looking for an existing slot of that name; Find goes on returning the earlier
// one.
CPairNode* CBSTree::Add(std::string_view info, std::string_view value) {
  Detach();
  const char* stored_info = Store(info);
  const char* stored_value = Store(value);
  CPairNode* node = NewNode();
  node->name = ObjText::View(stored_info, info.size());
  node->text = ObjText::View(stored_value, value.size());
  nodes_.push_back(node);
  IndexInsert(nodes_.size() - 1);
  serial_.Touch();
  return node;
}

// COUNT must be a power of two, because probing masks with it. Tombstones are dropped here.
void CBSTree::Rehash(std::size_t count) {
  buckets_.assign(count, Bucket{kEmpty, 0});
  used_ = 0;
  for (std::size_t i = 0; i < nodes_.size(); ++i) IndexInsert(i);
}

void CBSTree::IndexInsert(std::size_t order) {
  // Keep the load (nodes and tombstones) at most one half.
  if ((used_ + 1) * 2 > buckets_.size()) {
    std::size_t want = 16;
    while (want < (nodes_.size() + 1) * 2) want *= 2;
    // With 7 slots in 16 buckets, renames can raise used_ to 8; the next insert then rebuilds at
    // 16 to clear tombstones. A ninth added slot grows the table to 32.
    if (buckets_.size() != want || used_ > nodes_.size()) {
      Rehash(want);  // re-inserts every node, ORDER included
      return;
    }
  }
  std::size_t mask = buckets_.size() - 1;
  std::uint64_t h = FoldedHash(nodes_[order]->name);
  std::size_t i = h & mask;
  while (buckets_[i].order != kEmpty && buckets_[i].order != kGone) i = (i + 1) & mask;
  // A reused tombstone is already counted in used_.
  if (buckets_[i].order == kEmpty) ++used_;
  buckets_[i] = Bucket{static_cast<std::uint32_t>(order), static_cast<std::uint32_t>(h >> 32)};
}

// NODE must be indexed, as the probe has no stop at an empty bucket. Leaving a tombstone keeps
// later entries of the same probe run reachable.
std::size_t CBSTree::IndexErase(const CPairNode* node) {
  std::size_t mask = buckets_.size() - 1;
  std::size_t i = FoldedHash(node->name) & mask;
  // Every slot is in the index, under the name it has.
  for (;; i = (i + 1) & mask) {
    const std::uint32_t b = buckets_[i].order;
    if (b != kGone && nodes_[b] == node) {
      buckets_[i].order = kGone;
      return b;
    }
  }
}

const CPairNode* CBSTree::Find(std::string_view name) const {
  if (doc_) {
    const std::size_t a = doc_->FindAttribute(view_object_, name);
    return a == ObjDocument::kNone ? nullptr : ViewFirst() + a;
  }
  // Without buckets the mask would wrap to all ones and the probe would read out of bounds.
  if (buckets_.empty()) return nullptr;
  std::size_t mask = buckets_.size() - 1;
  std::uint64_t h = FoldedHash(name);
  std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
  std::size_t i = h & mask;
  std::uint32_t best = kEmpty;
  // Renames can leave two slots of one name: the first in order wins.
  for (; buckets_[i].order != kEmpty; i = (i + 1) & mask) {
    std::uint32_t b = buckets_[i].order;
    // The tag, the hash's upper 32 bits, spares most text comparisons; tombstones are stepped
    // over, as a match may lie beyond.
    if (b == kGone || buckets_[i].tag != tag) continue;
    if (b < best && EqualsIgnoreCase(nodes_[b]->name, name)) best = b;
  }
  return best == kEmpty ? nullptr : nodes_[best];
}

// Visits slots in order and stops at the first that PRED accepts.
CPairNode* CBSTree::firstThat(Predicate pred, void* arg) const {
  if (!pred) return nullptr;
  for (std::size_t i = 0; i < Count(); ++i) {
    const CPairNode& node = At(i);
    if (pred(&node, arg)) return const_cast<CPairNode*>(&node);
  }
  return nullptr;
}

const char* slottree_get_value(const CBSTree* tree, const char* slot) {
  if (!tree || !slot) return nullptr;
  const CPairNode* node = tree->Find(slot);
  return node ? node->Value() : nullptr;
}

// The copy owns its slots and text even when TREE is a view, and the caller releases it with
// slottree_delete.
CBSTree* slottree_copy(const CBSTree* tree) {
  if (!tree) return nullptr;
  // Owned until complete, so a copy that runs out of memory is not leaked.
  auto copy = std::make_unique<CBSTree>();
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < tree->Count(); ++i)
    bytes += tree->At(i).InfoLength() + tree->At(i).ValueLength();
  copy->Reserve(tree->Count(), bytes);
  for (std::size_t i = 0; i < tree->Count(); ++i) {
    const CPairNode& n = tree->At(i);
    copy->Add(std::string_view(n.Info(), n.InfoLength()),
              std::string_view(n.Value(), n.ValueLength()));
  }
  return copy.release();
}

void slottree_delete(CBSTree* tree) { delete tree; }

}  // namespace mensura
