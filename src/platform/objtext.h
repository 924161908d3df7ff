// ObjText: the text of a name or value in object files and slot trees.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace mensura {

// The text of a name or value, always followed by a NUL. A parsed document
// keeps its texts in one store of its own and its attributes point there
// (no heap block per attribute); a text set any other way owns a copy.
// Copies own their bytes; a move takes them over.
class ObjText {
 public:
  ObjText() { SetData(""); }
  ObjText(std::string_view text) { Assign(text); }  // NOLINT: implicit by design
  ObjText(const char* text) { Assign(text ? std::string_view(text) : std::string_view()); }  // NOLINT
  ObjText(const std::string& text) { Assign(text); }  // NOLINT
  ObjText(const ObjText& other) { Assign(other.view()); }
  // A text that points at TEXT, as View does, made in one step: the parser
  // makes millions.
  struct ViewOf {};
  ObjText(const char* text, std::uint32_t size, ViewOf) : size_(size) { SetData(text); }
  ObjText(ObjText&& other) noexcept : size_(other.size_), owned_(other.owned_) {
    SetData(other.data());
    other.SetData("");
    other.size_ = 0;
    other.owned_ = false;
  }
  ObjText& operator=(const ObjText& other) {
    if (this != &other) Assign(other.view());
    return *this;
  }
  ObjText& operator=(ObjText&& other) noexcept {
    if (this != &other) {
      Release();
      SetData(other.data());
      size_ = other.size_;
      owned_ = other.owned_;
      other.SetData("");
      other.size_ = 0;
      other.owned_ = false;
    }
    return *this;
  }
  ObjText& operator=(std::string_view text) {
    Assign(text);
    return *this;
  }
  ObjText& operator=(const char* text) {
    Assign(text ? std::string_view(text) : std::string_view());
    return *this;
  }
  ObjText& operator=(const std::string& text) {
    Assign(text);
    return *this;
  }
  ~ObjText() { Release(); }

  // The size limit of a text (and of a parsed file): 31 bits.
  static constexpr std::size_t kSizeMax = 0x7FFFFFFFu;

  // Points at TEXT, which is followed by a NUL and outlives this (a
  // document's own store).
  static ObjText View(const char* text, std::size_t size) {
    ObjText t;
    t.SetData(text);
    t.size_ = CheckedSize(size);
    return t;
  }

  // Points a text that owns nothing (a new one, or one made by View) at
  // TEXT, as View does, without a temporary: the parser fills millions.
  // SIZE is below kSizeMax (the parser's whole text is).
  void SetView(const char* text, std::uint32_t size) {
    SetData(text);
    size_ = size;
  }

  const char* c_str() const { return data(); }
  const char* data() const {
    const char* p;
    std::memcpy(&p, data_, sizeof p);
    return p;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char back() const { return data()[size_ - 1]; }
  std::string_view view() const { return std::string_view(data(), size_); }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  std::string str() const { return std::string(data(), size_); }
  static constexpr std::size_t npos = std::string_view::npos;
  std::size_t find(char c, std::size_t from = 0) const { return view().find(c, from); }
  std::string substr(std::size_t from, std::size_t count = npos) const {
    return std::string(view().substr(from, count));
  }

  friend bool operator==(const ObjText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const ObjText& a, const ObjText& b) { return a.view() == b.view(); }
  friend bool operator==(const ObjText& a, const char* b) { return a.view() == b; }
  friend bool operator==(const ObjText& a, const std::string& b) { return a.view() == b; }

 private:
  static std::uint32_t CheckedSize(std::size_t size);
  void Assign(std::string_view text);
  void Release() {
    if (owned_) delete[] data();
  }
  void SetData(const char* p) { std::memcpy(data_, &p, sizeof p); }

  // The pointer as bytes, so that a text takes 12 bytes with 4-byte
  // alignment rather than 16: a parse keeps two for every attribute.
  alignas(4) unsigned char data_[sizeof(const char*)];
  std::uint32_t size_ : 31 = 0;
  std::uint32_t owned_ : 1 = 0;
};

std::ostream& operator<<(std::ostream& out, const ObjText& text);
inline std::string operator+(const std::string& a, const ObjText& b) { return a + b.str(); }
inline std::string operator+(const ObjText& a, const std::string& b) { return a.str() + b; }
inline std::string operator+(const char* a, const ObjText& b) { return a + b.str(); }
inline std::string operator+(const ObjText& a, const char* b) { return a.str() + b; }

}  // namespace mensura
