// A small owning string with the operations the key-building code uses.
#pragma once
#include <string>

namespace mensura {

class CqdString {
 public:
  CqdString() = default;
  CqdString(const char* text) : text_(text ? text : "") {}  // NOLINT: implicit by design
  CqdString(const CqdString&) = default;
  CqdString& operator=(const CqdString&) = default;
  CqdString& operator=(const char* text) {
    text_ = text ? text : "";
    return *this;
  }
  CqdString& operator+=(const char* text) {
    if (text) text_ += text;
    return *this;
  }
  const char* Text() const { return text_.c_str(); }
  int IsEmpty() const { return text_.empty() ? 1 : 0; }
  std::size_t Length() const { return text_.size(); }
  // Zero-based position of the first C, or -1.
  int Find(char c) const {
    auto pos = text_.find(c);
    return pos == std::string::npos ? -1 : static_cast<int>(pos);
  }
  // The first N characters (all of them when N is larger, none when N <= 0).
  CqdString Left(int n) const {
    CqdString out;
    if (n > 0) out.text_ = text_.substr(0, static_cast<std::size_t>(n));
    return out;
  }

 private:
  std::string text_;
};

}  // namespace mensura
