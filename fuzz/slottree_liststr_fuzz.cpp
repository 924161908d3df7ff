// Random operation sequences on a slot tree and on a list string, each
// checked against a plain reference model after every step.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "platform/liststr.h"
#include "platform/qdstring.h"
#include "platform/slottree.h"

using mensura::CBSTree;
using mensura::CPairNode;
using mensura::fuzz::Bytes;
using mensura::fuzz::GuardedBuffer;

namespace {

// Names from a small alphabet so that lookups hit and collide, with the
// characters next to the letters in ASCII ('@' '[' '`' '{') and high bytes
// that a sloppy case fold would merge with letters.
constexpr const char* kNameAlphabet = "aAbBzZ@[`{_ 1\xC0\xE0\xC9\xE9";

// Folds only the 26 ASCII letters: 'a' (0x61) becomes 0x41, while '`' (0x60), '{' (0x7B) and 0xE0
// stay as they are. The unsigned parameter keeps high bytes above 'z' instead of negative.
unsigned char RefFold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

bool RefEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (RefFold(static_cast<unsigned char>(a[i])) != RefFold(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

using Model = std::vector<std::pair<std::string, std::string>>;

// Gives the earliest entry whose name matches, so among duplicates the first added wins;
// model.size() means not found.
std::size_t RefFind(const Model& model, const std::string& name) {
  for (std::size_t i = 0; i < model.size(); ++i) {
    if (RefEqual(model[i].first, name)) return i;
  }
  return model.size();
}

// The count is checked first, so At(i) stays in range. Names are compared byte for byte here,
// since the tree must keep the letter case it was given.
void CheckWhole(const CBSTree& tree, const Model& model) {
  FUZZ_CHECK(tree.Count() == model.size());
  for (std::size_t i = 0; i < model.size(); ++i) {
    FUZZ_CHECK(tree.At(i).Info() == model[i].first);
    FUZZ_CHECK(tree.At(i).Value() == model[i].second);
  }
}

// Borrows the wanted value, which must outlive the walk, and counts how many entries were visited.
struct ValueArg {
  const std::string* value;
  int calls;
};

// A non-zero result ends the walk, so the count must rise before the comparison to include the
// matching entry.
int ValueEquals(const void* item, void* arg) {
  auto* a = static_cast<ValueArg*>(arg);
  ++a->calls;
  return static_cast<const CPairNode*>(item)->Value() == *a->value ? 1 : 0;
}

// Entry i of the tree must stay entry i of the model throughout: adds append to both, even under a
// name already present, and a rename keeps its position.
void RunTree(Bytes& in) {
  CBSTree* tree = new CBSTree;
  Model model;
  for (int step = 0; step < 400 && !in.empty(); ++step) {
    switch (in.Byte() % 7) {
      case 0:
      case 1: {  // add (twice as often, so trees grow past rehashes)
        std::string name = in.Text(6, kNameAlphabet);
        std::string value = in.Text(4, "xy\n");
        CPairNode* node = tree->Add(name, value);
        FUZZ_CHECK(node != nullptr);
        FUZZ_CHECK(node->Info() == name && node->Value() == value);
        model.emplace_back(name, value);
        break;
      }
      case 2: {  // keyed lookup, through both entries
        std::string name = in.Text(6, kNameAlphabet);
        std::size_t want = RefFind(model, name);
        const CPairNode* got = tree->Find(name);
        const char* text = mensura::slottree_get_value(tree, name.c_str());
        if (want == model.size()) {
          FUZZ_CHECK(got == nullptr);
          FUZZ_CHECK(text == nullptr);
        } else {
          // Compares addresses, not texts, so the right one of several equal names is required:
          // after adding "a" then "A", a lookup of "A" must give entry 0.
          FUZZ_CHECK(got == &tree->At(want));
          FUZZ_CHECK(text != nullptr && model[want].second == text);
        }
        break;
      }
      case 3: {  // rename an entry
        // An empty model would make the modulo below divide by zero.
        if (model.empty()) break;
        std::size_t i = in.U16() % model.size();
        std::string name = in.Text(6, kNameAlphabet);
        tree->Rename(&tree->At(i), name.c_str());
        model[i].first = name;
        break;
      }
      case 4: {  // walk in order for a value
        std::string value = in.Text(4, "xy\n");
        ValueArg arg{&value, 0};
        CPairNode* got = tree->firstThat(&ValueEquals, &arg);
        std::size_t want = model.size();
        for (std::size_t i = 0; i < model.size(); ++i) {
          if (model[i].second == value) {
            want = i;
            break;
          }
        }
        if (want == model.size()) {
          FUZZ_CHECK(got == nullptr);
          FUZZ_CHECK(arg.calls == static_cast<int>(model.size()));
        } else {
          FUZZ_CHECK(got == &tree->At(want));
          FUZZ_CHECK(got->Item() == got);
          FUZZ_CHECK(arg.calls == static_cast<int>(want) + 1);  // the walk stops there
        }
        break;
      }
      case 5: {  // deep copy; the original is changed and released first
        // The model is left alone while the original is renamed and deleted, so a copy that shared
        // its entries would no longer match. The run then goes on with the copy, which is released
        // at the end.
        CBSTree* copy = mensura::slottree_copy(tree);
        FUZZ_CHECK(copy != nullptr && copy != tree);
        if (tree->Count() > 0) tree->Rename(&tree->At(0), "changed after copy");
        mensura::slottree_delete(tree);
        tree = copy;
        CheckWhole(*tree, model);
        break;
      }
      case 6:
        CheckWhole(*tree, model);
        break;
    }
  }
  CheckWhole(*tree, model);
  // Every name in the model finds its first holder.
  for (const auto& entry : model) {
    // With duplicates this may be an index before the entry's own, but it is never model.size(),
    // as the name is in the model.
    std::size_t want = RefFind(model, entry.first);
    FUZZ_CHECK(tree->Find(entry.first) == &tree->At(want));
  }
  FUZZ_CHECK(mensura::slottree_copy(nullptr) == nullptr);
  FUZZ_CHECK(mensura::slottree_get_value(nullptr, "a") == nullptr);
  mensura::slottree_delete(tree);
  mensura::slottree_delete(nullptr);
}

// The reference list: the elements of TEXT split at line feeds.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  // An empty text has no elements, not one empty element; "a\n" has two, "a" and "".
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = text.find('\n', start);
    out.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

void RunList(Bytes& in) {
  // Elements may be empty and may hold any byte but NUL and line feed.
  std::string text = in.Text(80, "ab\n\n\xff ,");
  // Room for the text and its NUL and no more, so that writing beyond the original list touches
  // the guard.
  GuardedBuffer list(text.size() + 1);
  std::copy(text.begin(), text.end(), list.data());  // the NUL is there already
  std::string model = text;
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    FUZZ_CHECK(list.Text() == model);
    FUZZ_CHECK(mensura::list_is(list.data()) == (model.find('\n') != std::string::npos ? 1 : 0));
    std::vector<std::string> elements = Split(model);
    FUZZ_CHECK(mensura::list_length(list.data()) == static_cast<int>(elements.size()));
    std::string first = elements.empty() ? std::string() : elements.front();
    // Sizes 0 to 11 cover no room at all, too little and enough.
    std::size_t size = in.Byte() % 12;
    GuardedBuffer element(size, 'Q');
    bool pop = in.Byte() & 1;
    int rc = pop ? mensura::list_pop_first(list.data(), element.data(), size)
                 : mensura::list_get_first(list.data(), element.data(), size);
    FUZZ_CHECK(element.Intact());
    FUZZ_CHECK(list.Intact());
    // With no room even for a NUL, the call must refuse, and there is no element text to check.
    if (size == 0) {
      FUZZ_CHECK(rc == 0);
      continue;
    }
    FUZZ_CHECK(element.Terminated());
    // The element needs its NUL too: "ab" fits in 3 bytes, not in 2. A refused pop must not take
    // the element off.
    if (first.size() + 1 > size) {
      FUZZ_CHECK(rc == 0);
      FUZZ_CHECK(element.Text().empty());
      continue;  // the list is unchanged (checked at the next step)
    }
    FUZZ_CHECK(rc == 1);
    FUZZ_CHECK(element.Text() == first);
    if (pop) {
      // Drops the first element with its line feed: "a\n\nb" becomes "\nb", whose first element is
      // empty. "a\n" becomes "", which counts as no elements. Popping an empty list succeeds and
      // leaves it empty.
      std::size_t lf = model.find('\n');
      model = lf == std::string::npos ? std::string() : model.substr(lf + 1);
    }
  }
  // The loop compares the list only at the start of a step, so this covers the last one.
  FUZZ_CHECK(list.Text() == model);
}

void RunString(Bytes& in) {
  std::string a = in.Text(10, "ab.\xe9");
  std::string b = in.Text(10, "ab.\xe9");
  mensura::CqdString s(a.c_str());
  std::string model = a;
  FUZZ_CHECK(s.Text() == model && (s.IsEmpty() != 0) == model.empty());
  s += b.c_str();
  model += b;
  FUZZ_CHECK(s.Text() == model);
  std::size_t dot = model.find('.');
  FUZZ_CHECK(s.Find('.') == (dot == std::string::npos ? -1 : static_cast<int>(dot)));
  // Ranges from -2 to 21, to reach negative, zero and overlong counts; substr clamps the last kind
  // to the whole text.
  int n = static_cast<int>(in.Byte() % 24) - 2;
  mensura::CqdString left = s.Left(n);
  FUZZ_CHECK(left.Text() == (n <= 0 ? std::string() : model.substr(0, static_cast<std::size_t>(n))));
  mensura::CqdString copy = s;
  // Assigning null must empty s without disturbing the copy taken before it.
  s = static_cast<const char*>(nullptr);
  FUZZ_CHECK(s.IsEmpty() && copy.Text() == model);
}

}  // namespace

// The first byte picks the run by its remainder, so 4 selects the list; the bytes after it drive
// that run's choices.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  switch (in.Byte() % 3) {
    case 0: RunTree(in); break;
    case 1: RunList(in); break;
    case 2: RunString(in); break;
  }
  return 0;
}
