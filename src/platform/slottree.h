// Slot trees: named text slots kept in insertion (file) order, with a hash
// index for keyed lookups. Names match ignoring ASCII letter case.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hash.h"
#include "platform/objtext.h"
#include "platform/serial.h"

namespace mensura {

class CBSTree;
class CPairNode;
class ObjDocument;
struct ObjAttribute;

class CTreeNode {
 public:
  // The node's pair; a node from CBSTree::firstThat is that pair itself.
  CPairNode* Item();
  const CPairNode* Item() const;

 protected:
  CTreeNode() = default;
  ~CTreeNode() = default;
};

// A named text: a slot of a tree, and the base of a parsed document's
// attribute (ObjAttribute), so that a tree can hand out a document's
// attributes as its slots without copying them. A slot's name changes only
// through its tree (CBSTree::Rename), whose index holds it.
//
// The attribute's line and type sit here, between and after the two texts:
// each text's pointer then starts a word of its own (leak checkers find
// owned texts only through whole words) and an attribute takes 32 bytes.
class alignas(8) CPairNode : public CTreeNode {
 public:
  CPairNode() = default;
  // A node whose texts point at NAME and TEXT (ObjText::ViewOf).
  CPairNode(const char* name_at, std::uint32_t name_size, int line_number, const char* text_at,
            std::uint32_t text_size, char type_code)
      : name(name_at, name_size, ObjText::ViewOf{}),
        line(line_number),
        text(text_at, text_size, ObjText::ViewOf{}),
        type(type_code) {}

  const char* Info() const { return name.c_str(); }
  const char* Value() const { return text.c_str(); }
  std::size_t InfoLength() const { return name.size(); }
  std::size_t ValueLength() const { return text.size(); }

  ObjText name;
  int line = 0;  // an attribute's: the line of its key, from 1
  ObjText text;
  char type = 'c';  // an attribute's: 'r', 'c' or 'x' (ObjAttribute)
};

class CBSTree {
 public:
  using Predicate = int (*)(const void* item, void* arg);

  CBSTree() = default;
  CBSTree(const CBSTree&) = delete;
  CBSTree& operator=(const CBSTree&) = delete;
  ~CBSTree() = default;

  // A tree whose slots are the attributes of object OBJECT of DOC, in file
  // order, found through DOC's own index: nothing is copied, and the tree
  // keeps DOC alive. An object DOC left to be made is made at the tree's
  // first read, not before. DOC must not change while the tree lives (a
  // kept parse is never changed while anyone else holds it). The first Add
  // or Rename makes the tree a copy of its own.
  static std::unique_ptr<CBSTree> View(std::shared_ptr<const ObjDocument> doc, std::size_t object);
  // True while the tree is a view of a document.
  bool IsView() const { return doc_ != nullptr; }

  // Room for COUNT more slots of TEXT_BYTES bytes of names and texts in all,
  // so that a tree built to a known size takes one block for its slots and
  // one for its texts.
  void Reserve(std::size_t count, std::size_t text_bytes);
  // Appends a slot at the end of the order (a name may repeat: a keyed
  // lookup then finds the first in order).
  CPairNode* Add(std::string_view info, std::string_view value);
  // Renames NODE, a slot of this tree, to a copy of TEXT; the index follows.
  // Returns the slot (another node when the tree was a view: a view's
  // slots are the document's and stay as they are).
  CPairNode* Rename(const CPairNode* node, const char* text);
  // The first slot in order whose name equals NAME ignoring case, or null.
  const CPairNode* Find(std::string_view name) const;
  // The first node in order whose pair makes PRED non-zero, or null.
  CPairNode* firstThat(Predicate pred, void* arg) const;

  std::size_t Count() const { return doc_ ? ViewCount() : nodes_.size(); }
  // Changes with every Add and rename: equal serials mean equal content.
  std::uint64_t Serial() const { return serial_.value(); }
  const CPairNode& At(std::size_t i) const { return doc_ ? ViewAt(i) : *nodes_[i]; }

 private:
  const CPairNode& ViewAt(std::size_t i) const;
  std::size_t ViewCount() const;
  const ObjAttribute* ViewFirst() const;
  // A view becomes a tree of its own copies (for a change).
  void Detach();
  void IndexInsert(std::size_t order);
  // The order of NODE, found through the index (its name as the index has it).
  std::size_t IndexErase(const CPairNode* node);
  void Rehash(std::size_t buckets);
  // A copy of TEXT with a NUL after it, in the text store.
  const char* Store(std::string_view text);
  CPairNode* NewNode();

  // A view: the document and the object's position (its attributes are
  // looked up at each read: the document may make them at the first).
  std::shared_ptr<const ObjDocument> doc_;
  std::size_t view_object_ = 0;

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
// FoldedHash (platform/hash.h) is keyed with a key drawn once per process, so
// the names of a file cannot be chosen to collide; equal names ignoring case
// hash equal.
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
