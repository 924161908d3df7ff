#include "platform/objfile_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ostream>
#include <stdexcept>
#include <cstring>
#include <new>

#include "platform/limits.h"
#include "platform/slottree.h"
#include "platform/util.h"

namespace mensura {

// ---------------------------------------------------------------------------
// Document index

std::uint64_t ObjDocument::AttributeHash(std::size_t object, std::string_view name) const {
  return MixHash(FoldedHash(name) ^ ((object + 1) * 0x9E3779B97F4A7C15ull));
}

void ObjDocument::Grow() { Rehash(slots_.empty() ? 64 : slots_.size() * 2); }

// The index laid out again in COUNT slots (a power of two).
void ObjDocument::Rehash(std::size_t count) {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(count, Slot{0, kEmpty, 0});
  used_ = 0;
  for (const Slot& s : old) {
    if (s.object != kEmpty) Insert(s.hash, s.object, s.attribute);
  }
}

void ObjDocument::Insert(std::uint32_t hash, std::uint32_t object, std::uint32_t attribute) {
  serial_.Touch();
  if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
  std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].object != kEmpty) i = (i + 1) & mask;
  slots_[i] = Slot{hash, object, attribute};
  ++used_;
}

std::size_t ObjDocument::FindObject(std::string_view name) const {
  if (slots_.empty()) return kNone;
  const std::uint32_t hash = static_cast<std::uint32_t>(FoldedHash(name));
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask; slots_[i].object != kEmpty; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == hash && s.attribute == kObjectSlot &&
        EqualsIgnoreCase(objects_[s.object].name, name))
      return s.object;
  }
  return kNone;
}

std::size_t ObjDocument::FindAttribute(std::size_t object, std::string_view name) const {
  if (slots_.empty() || object >= objects_.size()) return kNone;
  const std::uint32_t hash = static_cast<std::uint32_t>(AttributeHash(object, name));
  std::size_t mask = slots_.size() - 1;
  const auto& attrs = objects_[object].attributes;
  for (std::size_t i = hash & mask; slots_[i].object != kEmpty; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == hash && s.object == object && s.attribute != kObjectSlot &&
        EqualsIgnoreCase(attrs[s.attribute].name, name))
      return s.attribute;
  }
  return kNone;
}

const ObjAttribute* ObjDocument::Find(std::string_view object, std::string_view attribute) const {
  std::size_t o = FindObject(object);
  if (o == kNone) return nullptr;
  std::size_t a = FindAttribute(o, attribute);
  return a == kNone ? nullptr : &objects_[o].attributes[a];
}

std::size_t ObjDocument::AddObject(ObjObject object) {
  std::size_t pos = objects_.size();
  const std::uint32_t hash = static_cast<std::uint32_t>(FoldedHash(object.name));
  objects_.push_back(std::move(object));
  Insert(hash, static_cast<std::uint32_t>(pos), kObjectSlot);
  const auto& attrs = objects_[pos].attributes;
  for (std::size_t a = 0; a < attrs.size(); ++a)
    Insert(static_cast<std::uint32_t>(AttributeHash(pos, attrs[a].name)), static_cast<std::uint32_t>(pos),
           static_cast<std::uint32_t>(a));
  return pos;
}

std::size_t ObjDocument::AddAttribute(std::size_t object, ObjAttribute attribute) {
  auto& attrs = objects_[object].attributes;
  std::size_t pos = attrs.size();
  const std::uint32_t hash = static_cast<std::uint32_t>(AttributeHash(object, attribute.name));
  attrs.push_back(std::move(attribute));
  Insert(hash, static_cast<std::uint32_t>(object), static_cast<std::uint32_t>(pos));
  return pos;
}

std::size_t ObjDocument::AddAttributeUnique(std::size_t object, ObjAttribute& attribute,
                                            bool* added) {
  if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
  const std::uint32_t hash = static_cast<std::uint32_t>(AttributeHash(object, attribute.name));
  std::size_t mask = slots_.size() - 1;
  auto& attrs = objects_[object].attributes;
  std::size_t i = hash & mask;
  for (; slots_[i].object != kEmpty; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == hash && s.object == object && s.attribute != kObjectSlot &&
        EqualsIgnoreCase(attrs[s.attribute].name, attribute.name)) {
      *added = false;
      return s.attribute;
    }
  }
  std::size_t pos = attrs.size();
  attrs.push_back(std::move(attribute));
  slots_[i] = Slot{hash, static_cast<std::uint32_t>(object), static_cast<std::uint32_t>(pos)};
  ++used_;
  serial_.Touch();
  *added = true;
  return pos;
}

void ObjDocument::Clear() {
  serial_.Touch();
  objects_.clear();
  slots_.clear();
  used_ = 0;
  store_.clear();
  store_free_ = nullptr;
  store_room_ = 0;
  store_next_ = 0;
}

void ObjDocument::Reserve(std::size_t entries, std::size_t text_bytes) {
  if (text_bytes > store_room_) store_next_ = text_bytes;
  std::size_t want = slots_.empty() ? 64 : slots_.size();
  while ((used_ + entries) * 4 > want * 3) want *= 2;
  if (want > slots_.size()) Rehash(want);
}

ObjText ObjDocument::Keep(std::string_view text) {
  if (text.empty()) return ObjText();
  if (text.size() + 1 > store_room_) {
    constexpr std::size_t kBlock = 4096;
    std::size_t size = std::max({store_next_, kBlock, text.size() + 1});
    store_.push_back(std::unique_ptr<char[]>(new char[size]));
    store_next_ = 0;
    store_free_ = store_.back().get();
    store_room_ = size;
  }
  char* out = store_free_;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  store_free_ += text.size() + 1;
  store_room_ -= text.size() + 1;
  return ObjText::View(out, text.size());
}

std::uint32_t ObjText::CheckedSize(std::size_t size) {
  if (size >= kSizeMax) throw std::length_error("a text of 4 GiB or more");
  return static_cast<std::uint32_t>(size);
}

void ObjText::Assign(std::string_view text) {
  const std::uint32_t n = CheckedSize(text.size());
  if (n == 0) {
    Release();
    data_ = "";
    size_ = 0;
    owned_ = false;
    return;
  }
  char* copy = new char[n + 1];
  std::memcpy(copy, text.data(), n);
  copy[n] = '\0';
  Release();
  data_ = copy;
  size_ = n;
  owned_ = true;
}

std::ostream& operator<<(std::ostream& out, const ObjText& text) { return out << text.view(); }

// ---------------------------------------------------------------------------
// Messages

std::string MessageQuote(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  const bool cut = text.size() > kMessageQuoteMax;
  if (cut) text = text.substr(0, kMessageQuoteMax);
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  if (cut) out.append("...");
  return out;
}

// ---------------------------------------------------------------------------
// Parser

namespace {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A number token: a decimal literal or inf / infinity / nan (any case, with
// a sign), exactly what strtod reads whole in the C locale. Hex literals and
// nan(...) are refused: they are not decimal.
bool IsNumberLiteral(std::string_view t) {
  std::size_t i = 0, n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  if (i < n && !IsDigit(t[i]) && t[i] != '.') {
    std::string_view word = t.substr(i);
    return EqualsIgnoreCase(word, "inf") || EqualsIgnoreCase(word, "infinity") ||
           EqualsIgnoreCase(word, "nan");
  }
  std::size_t digits = 0;
  while (i < n && IsDigit(t[i])) ++i, ++digits;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && IsDigit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && IsDigit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

double StrtodCopy(std::string_view t) {
  std::string z(t);
  return c_strtod(z.c_str(), nullptr);
}

// The value of a decimal literal of at most 19 significant digits whose
// digits fit a double exactly and whose power of ten is at most 22 either
// way: one multiplication or division of two exact doubles, so one rounding,
// the correct one. False for anything else (the caller reads it in full).
bool ShortDecimal(std::string_view t, double* value) {
  const char* p = t.data();
  const char* end = p + t.size();
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  std::uint64_t mantissa = 0;
  int digits = 0;  // significant digits taken
  int scale = 0;   // power of ten of the last digit
  bool any = false;
  for (; p < end && IsDigit(*p); ++p) {
    any = true;
    if (mantissa == 0 && *p == '0') continue;
    if (++digits > 19) return false;
    mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
  }
  if (p < end && *p == '.') {
    for (++p; p < end && IsDigit(*p); ++p) {
      any = true;
      if (mantissa == 0 && *p == '0') {
        --scale;
        continue;
      }
      if (++digits > 19) return false;
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
      --scale;
    }
  }
  if (!any) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    int exponent = 0;
    for (; p < end && IsDigit(*p); ++p) {
      if (exponent > 1000) return false;
      exponent = exponent * 10 + (*p - '0');
    }
    scale += exp_negative ? -exponent : exponent;
  }
  if (p != end) return false;
  if (mantissa == 0) {
    *value = negative ? -0.0 : 0.0;
    return true;
  }
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (mantissa > (std::uint64_t{1} << 53) || scale < -22 || scale > 22) return false;
  double m = static_cast<double>(mantissa);
  double v = scale < 0 ? m / kPowers[-scale] : m * kPowers[scale];
  *value = negative ? -v : v;
  return true;
}

// The value of a literal that IsNumberLiteral accepted.
double LiteralValue(std::string_view t) {
  double fast;
  if (ShortDecimal(t, &fast)) return fast;
  const char* first = t.data();
  const char* last = first + t.size();
  if (first < last && *first == '+') ++first;
  double v = 0;
  auto res = std::from_chars(first, last, v);
  // Overflow and underflow: strtod gives the infinity or the tiny value.
  if (res.ec != std::errc()) return StrtodCopy(t);
  return v;
}

bool ReadNumberToken(std::string_view token, double* value) {
  if (!IsNumberLiteral(token)) return false;
  *value = LiteralValue(token);
  return true;
}

}  // namespace

double LeadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  std::string_view rest = text.substr(i);
  std::size_t sign = (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) ? 1 : 0;
  // Most texts are names: no number can start with their first letter.
  if (rest.size() <= sign) return 0.0;
  {
    const char c = rest[sign];
    if (!IsDigit(c) && c != '.' && c != 'i' && c != 'I' && c != 'n' && c != 'N') return 0.0;
  }
  if (rest.size() > sign + 1 && rest[sign] == '0' && (rest[sign + 1] == 'x' || rest[sign + 1] == 'X'))
    return StrtodCopy(rest);  // hexadecimal: as atof reads it
  const char* first = rest.data() + (sign && rest[0] == '+' ? 1 : 0);
  if (first != rest.data() && rest.size() > 1 && (rest[1] == '-' || rest[1] == '+'))
    return 0.0;  // "+-5": no number, as atof reads it
  double v = 0;
  auto res = std::from_chars(first, rest.data() + rest.size(), v);
  if (res.ec == std::errc::invalid_argument) return 0.0;
  if (res.ec != std::errc()) return StrtodCopy(rest);
  return v;
}

namespace {

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that end a run of plain bytes in a quoted text (a CR only when
// it ends the line: checked by the caller).
constexpr auto kQuotedStop = [] {
  std::array<bool, 256> stop{};
  stop[static_cast<unsigned char>('"')] = true;
  stop[static_cast<unsigned char>('\\')] = true;
  stop[static_cast<unsigned char>('\n')] = true;
  stop[static_cast<unsigned char>('\r')] = true;
  return stop;
}();

class Parser {
 public:
  Parser(std::string_view text, std::string_view file, ObjDocument* doc, std::string* error)
      : s_(text.data()), n_(text.size()), file_(file), doc_(doc), error_(error) {}

  bool Run() {
    if (const void* nul = std::memchr(s_, '\0', n_))
      return Fail(static_cast<const char*>(nul) - s_, "NUL byte in the file");
    // A UTF-8 byte order mark, as some editors write, is not part of the text.
    if (n_ >= 3 && std::memcmp(s_, "\xEF\xBB\xBF", 3) == 0) pos_ = bom_ = 3;
    while (pos_ < n_) {
      std::size_t line_begin = pos_;
      SkipBlanks();
      if (AtLineEnd()) {
        ConsumeLineEnd();
        continue;
      }
      char c = s_[pos_];
      if (c == '#') {
        SkipToNextLine();
      } else if (c == '[') {
        if (!Header()) return false;
      } else {
        if (!Attribute(line_begin)) return false;
      }
    }
    return true;
  }

 private:
  bool Fail(std::size_t at, const char* reason) {
    // Errors are rare: count the lines here rather than on every step.
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at && i < n_; ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    if (line == 1) line_start = std::min(bom_, at);  // columns count from after the mark
    if (error_) {
      *error_ = std::string(file_) + ":" + std::to_string(line) + ":" +
                std::to_string(at - line_start + 1) + ": " + reason;
    }
    return false;
  }

  bool AtLineEnd() const {
    if (pos_ >= n_) return true;
    char c = s_[pos_];
    if (c == '\n') return true;
    return c == '\r' && (pos_ + 1 == n_ || s_[pos_ + 1] == '\n');
  }
  // Moves past the line end at pos_ (a CR before the LF is dropped).
  void ConsumeLineEnd() {
    if (pos_ < n_ && s_[pos_] == '\r') ++pos_;
    if (pos_ < n_ && s_[pos_] == '\n') {
      ++pos_;
      ++line_;
    }
  }
  void SkipBlanks() {
    while (pos_ < n_ && IsBlank(s_[pos_])) ++pos_;
  }
  void SkipToNextLine() {
    const void* lf = std::memchr(s_ + pos_, '\n', n_ - pos_);
    if (!lf) {
      pos_ = n_;
    } else {
      pos_ = static_cast<const char*>(lf) - s_ + 1;
      ++line_;
    }
  }
  // After a header or a value: blanks, then a comment or the line's end.
  bool LineTail(const char* reason) {
    SkipBlanks();
    if (AtLineEnd()) {
      ConsumeLineEnd();
      return true;
    }
    if (s_[pos_] == '#') {
      SkipToNextLine();
      return true;
    }
    return Fail(pos_, reason);
  }

  // The quoted text at pos_ (the opening quote): a view of the file's own
  // bytes when it holds no escape, as most do, else decoded into scratch_.
  bool QuotedText(std::string_view* text) {
    std::size_t p = pos_ + 1;
    while (p < n_ && !kQuotedStop[static_cast<unsigned char>(s_[p])]) ++p;
    if (p < n_ && s_[p] == '"') {
      *text = std::string_view(s_ + pos_ + 1, p - pos_ - 1);
      pos_ = p + 1;
      return true;
    }
    if (!Quoted(&scratch_)) return false;
    *text = scratch_;
    return true;
  }

  // pos_ at the opening quote.
  bool Quoted(std::string* out) {
    std::size_t open = pos_++;
    out->clear();
    for (;;) {
      std::size_t run = pos_;
      while (pos_ < n_) {
        char c = s_[pos_];
        if (!kQuotedStop[static_cast<unsigned char>(c)]) {
          ++pos_;
          continue;
        }
        if (c == '\r' && !(pos_ + 1 == n_ || s_[pos_ + 1] == '\n')) {
          ++pos_;
          continue;
        }
        break;
      }
      out->append(s_ + run, pos_ - run);
      if (pos_ >= n_ || s_[pos_] == '\n' || s_[pos_] == '\r')
        return Fail(open, "unterminated quoted text");
      if (s_[pos_] == '"') {
        ++pos_;
        return true;
      }
      // A backslash.
      std::size_t esc = pos_++;
      char e = pos_ < n_ ? s_[pos_] : '\0';
      switch (e) {
        case '\\': out->push_back('\\'); ++pos_; break;
        case '"': out->push_back('"'); ++pos_; break;
        case 'n': out->push_back('\n'); ++pos_; break;
        case 'r': out->push_back('\r'); ++pos_; break;
        case 't': out->push_back('\t'); ++pos_; break;
        case 'x': {
          int hi = pos_ + 1 < n_ ? HexDigit(s_[pos_ + 1]) : -1;
          int lo = pos_ + 2 < n_ ? HexDigit(s_[pos_ + 2]) : -1;
          if (hi < 0 || lo < 0) return Fail(esc, "expected two hex digits after \\x");
          int byte = hi * 16 + lo;
          if (byte == 0) return Fail(esc, "\\x00 is not allowed (texts cannot hold a NUL byte)");
          out->push_back(static_cast<char>(byte));
          pos_ += 3;
          break;
        }
        default:
          return Fail(esc, "unknown escape (use \\\\ \\\" \\n \\r \\t or \\xHH)");
      }
    }
  }

  bool Header() {
    std::size_t header_begin = pos_;
    ++pos_;  // '['
    SkipBlanks();
    std::string_view name;
    if (pos_ < n_ && s_[pos_] == '"') {
      std::size_t open = pos_;
      if (!QuotedText(&name)) return false;
      // Nothing could name it: every entry refuses an empty name.
      if (name.empty()) return Fail(open, "empty object name");
      SkipBlanks();
      if (pos_ >= n_ || s_[pos_] != ']') return Fail(pos_, "expected ']' after object name");
      ++pos_;
    } else {
      std::size_t begin = pos_;
      while (!AtLineEnd() && s_[pos_] != ']') ++pos_;
      if (AtLineEnd()) return Fail(pos_, "expected ']' after object name");
      std::size_t end = pos_;
      while (end > begin && IsBlank(s_[end - 1])) --end;
      if (end == begin) return Fail(header_begin + 1, "empty object name");
      name = std::string_view(s_ + begin, end - begin);
      ++pos_;
    }
    int line = line_;
    std::size_t dup = doc_->FindObject(name);
    if (dup != ObjDocument::kNone) {
      std::string reason = "duplicate object name " + MessageQuote(name) + " (first at line " +
                           std::to_string(doc_->object(dup).line) + ")";
      return Fail(header_begin, reason.c_str());
    }
    if (!LineTail("unexpected text after the object header")) return false;
    ObjObject obj;
    obj.name = doc_->Keep(name);
    obj.line = line;
    obj.header_end = pos_;
    obj.attributes.reserve(AttributeLinesAhead());
    current_ = doc_->AddObject(std::move(obj));
    return true;
  }

  // The lines from here to the next header or the end: at most that many
  // attributes follow, so their room is taken once.
  std::size_t AttributeLinesAhead() const {
    std::size_t count = 0;
    const char* p = s_ + pos_;
    const char* end = s_ + n_;
    while (p < end) {
      if (*p == '[') break;
      const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      ++count;
      if (!lf) break;
      p = static_cast<const char*>(lf) + 1;
    }
    return count;
  }

  // A number token ends at a blank, a line end, '#', and inside lists at ',' or ']'.
  std::size_t TokenEnd(bool in_list) const {
    std::size_t p = pos_;
    while (p < n_) {
      char c = s_[p];
      if (IsBlank(c) || c == '\n' || c == '#') break;
      if (c == '\r' && (p + 1 == n_ || s_[p + 1] == '\n')) break;
      if (in_list && (c == ',' || c == ']')) break;
      ++p;
    }
    return p;
  }

  // Blanks, line ends and comments between list elements.
  void SkipListSpace() {
    for (;;) {
      SkipBlanks();
      if (pos_ >= n_) return;
      if (AtLineEnd()) {
        ConsumeLineEnd();
      } else if (s_[pos_] == '#') {
        SkipToNextLine();
      } else {
        return;
      }
    }
  }

  bool List(std::string* text) {
    std::size_t open = pos_++;
    text->clear();
    SkipListSpace();
    if (pos_ < n_ && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    std::string element;
    bool first = true;
    for (;;) {
      if (pos_ >= n_) return Fail(open, "unterminated list (no closing ']')");
      if (!first) text->push_back('\n');
      first = false;
      if (s_[pos_] == '"') {
        if (!Quoted(&element)) return false;
        text->append(element);
      } else {
        std::size_t end = TokenEnd(true);
        if (!IsNumberLiteral(std::string_view(s_ + pos_, end - pos_)))
          return Fail(pos_, "expected a number or a quoted text in the list");
        text->append(s_ + pos_, end - pos_);
        pos_ = end;
      }
      SkipListSpace();
      if (pos_ >= n_) return Fail(open, "unterminated list (no closing ']')");
      if (s_[pos_] == ',') {
        ++pos_;
        SkipListSpace();
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Fail(pos_, "expected ',' or ']' in the list");
    }
  }

  // The attribute's name, quoted or bare, up to its '=' (POS_ left on it).
  bool AttributeName(std::size_t key_begin, ObjAttribute* out) {
    ObjAttribute& attr = *out;
    if (s_[pos_] == '"') {
      std::string_view name;
      if (!QuotedText(&name)) return false;
      if (name.empty()) return Fail(key_begin, "empty attribute name");
      attr.name = doc_->Keep(name);
      SkipBlanks();
      if (pos_ >= n_ || s_[pos_] != '=') return Fail(pos_, "expected '=' after attribute name");
    } else {
      std::size_t p = pos_;
      while (p < n_ && s_[p] != '=' && s_[p] != '\n') ++p;
      if (p >= n_ || s_[p] != '=') {
        std::size_t end = p;
        if (end > pos_ && s_[end - 1] == '\r') --end;
        while (end > pos_ && IsBlank(s_[end - 1])) --end;
        return Fail(end, "expected '=' after attribute name");
      }
      std::size_t end = p;
      while (end > pos_ && IsBlank(s_[end - 1])) --end;
      if (end == pos_) return Fail(pos_, "empty attribute name");
      attr.name = doc_->Keep(std::string_view(s_ + pos_, end - pos_));
      pos_ = p;
    }
    return true;
  }

  // The value after the '=': a quoted text, a list or a number.
  bool AttributeValue(ObjAttribute* out) {
    ObjAttribute& attr = *out;
    ++pos_;  // '='
    SkipBlanks();
    attr.value_begin = pos_;
    if (AtLineEnd() || s_[pos_] == '#') return Fail(pos_, "expected a value after '='");
    if (s_[pos_] == '"') {
      attr.type = 'c';
      std::string_view text;
      if (!QuotedText(&text)) return false;
      attr.text = doc_->Keep(text);
      attr.number = LeadingNumber(attr.text);
    } else if (s_[pos_] == '[') {
      attr.type = 'x';
      if (!List(&scratch_)) return false;
      attr.text = doc_->Keep(scratch_);
      attr.number = LeadingNumber(attr.text);
    } else {
      std::size_t end = TokenEnd(false);
      attr.type = 'r';
      if (!ReadNumberToken(std::string_view(s_ + pos_, end - pos_), &attr.number))
        return Fail(pos_, "expected a number, a quoted text or a list");
      attr.text = doc_->Keep(std::string_view(s_ + pos_, end - pos_));
      pos_ = end;
    }
    return true;
  }

  bool Attribute(std::size_t line_begin) {
    std::size_t key_begin = pos_;
    if (current_ == ObjDocument::kNone) return Fail(key_begin, "attribute before any object header");
    int line = line_;
    ObjAttribute attr;
    if (!AttributeName(key_begin, &attr)) return false;
    if (!AttributeValue(&attr)) return false;
    attr.value_end = pos_;
    if (!LineTail("unexpected text after the value")) return false;
    attr.line = line;
    attr.line_begin = line_begin;
    attr.key_begin = key_begin;
    attr.line_end = pos_;
    bool added;
    std::size_t pos = doc_->AddAttributeUnique(current_, attr, &added);
    if (!added) {
      std::string reason = "duplicate attribute name " + MessageQuote(attr.name) + " (first at line " +
                           std::to_string(doc_->object(current_).attributes[pos].line) + ")";
      return Fail(key_begin, reason.c_str());
    }
    return true;
  }

  const char* s_;
  std::size_t n_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::string_view file_;
  ObjDocument* doc_;
  std::string* error_;
  std::size_t current_ = ObjDocument::kNone;
  std::size_t bom_ = 0;  // bytes of a leading byte order mark
  std::string scratch_;  // a decoded name or value, before the document keeps it
};

}  // namespace

bool ParseObjectText(std::string_view text, std::string_view file, ObjDocument* doc,
                     std::string* error) {
  doc->Clear();
  if (text.size() >= ObjText::kSizeMax) {
    if (error) *error = std::string(file) + ": the file is too large (4 GiB or more)";
    return false;
  }
  // Every name and value is decoded from its own piece of the text, and a
  // line holds at most one header or attribute: the text's size and two
  // NULs a line bound what the document keeps.
  std::size_t lines = 1;
  for (const char* p = text.data(); (p = static_cast<const char*>(
                                         std::memchr(p, '\n', text.size() - (p - text.data()))));
       ++p)
    ++lines;
  doc->Reserve(lines, text.size() + 2 * lines);
  Parser parser(text, file, doc, error);
  return parser.Run();
}

namespace {

#define MENSURA_TEXT_OF(x) #x
#define MENSURA_TEXT(x) MENSURA_TEXT_OF(x)
constexpr char kTooLarge[] =
    "larger than an object file may be (" MENSURA_TEXT(MENSURA_FILE_MAX) " bytes)";

}  // namespace

bool ReadAll(int fd, std::string* out, off_t size_hint) {
  out->clear();
  // Read straight into the text's own room, sized from the hint with a byte
  // to spare so that the end shows at once: a bounce buffer would be a
  // second copy, and on the stack 64 kB of pages touched for nothing.
  std::size_t room = size_hint > 0 ? std::min(static_cast<std::size_t>(size_hint), kFileMax) + 1
                                   : std::size_t{65536};
  std::size_t have = 0;
  out->resize(room);
  for (;;) {
    if (have == out->size()) {
      if (have > kFileMax) {
        out->clear();
        errno = EFBIG;
        return false;
      }
      out->resize(std::min(have * 2, kFileMax + 1));
    }
    ssize_t got = ::read(fd, out->data() + have, out->size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      out->clear();
      return false;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > kFileMax) {
    out->clear();
    errno = EFBIG;
    return false;
  }
  out->resize(have);
  return true;
}

const char* UnreadableReason(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (static_cast<std::uintmax_t>(st.st_size) > kFileMax)
    return kTooLarge;
  return nullptr;
}

int OpenObjectFile(const std::string& path, struct stat* st, std::string* error) {
  // Non-blocking, so that a FIFO swapped in after a check cannot hang the
  // open; what it opened is checked on the descriptor itself.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (error) *error = path + ": " + std::strerror(err);
    errno = err;
    return -1;
  }
  const char* reason = nullptr;
  if (fstat(fd, st) != 0) {
    int err = errno;
    ::close(fd);
    if (error) *error = path + ": " + std::strerror(err);
    errno = err;
    return -1;
  }
  if ((reason = UnreadableReason(*st)) != nullptr) {
    ::close(fd);
    if (error) *error = path + ": " + reason;
    errno = S_ISREG(st->st_mode) ? EFBIG : EINVAL;
    return -1;
  }
  return fd;
}

bool ParseObjectFile(const std::string& path, ObjDocument* doc, std::string* error) {
  struct stat st;
  int fd = OpenObjectFile(path, &st, error);
  if (fd < 0) return false;
  try {
    std::string content;
    if (!ReadAll(fd, &content, st.st_size)) {
      int err = errno;
      ::close(fd);
      if (error)
        *error = path + ": " +
                 (err == EFBIG ? kTooLarge
                               : std::strerror(err));
      return false;
    }
    ::close(fd);
    fd = -1;
    return ParseObjectText(content, path, doc, error);
  } catch (const std::bad_alloc&) {
    if (fd >= 0) ::close(fd);
    doc->Clear();
    if (error) *error = path + ": out of memory";
    return false;
  }
}

// ---------------------------------------------------------------------------
// Writer

namespace {

inline bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Raw names: no control bytes, no blank at either end (they would be trimmed).
bool PlainEnds(std::string_view name) {
  if (name.empty() || IsBlank(name.front()) || IsBlank(name.back())) return false;
  for (unsigned char c : name) {
    if (IsControl(c)) return false;
  }
  return true;
}

bool RawObjectName(std::string_view name) {
  return PlainEnds(name) && name.front() != '"' && name.find(']') == std::string_view::npos;
}

bool RawAttributeName(std::string_view name) {
  return PlainEnds(name) && name.front() != '"' && name.front() != '[' && name.front() != '#' &&
         name.find('=') == std::string_view::npos;
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  out->push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '"' && c != '\\' && !IsControl(c)) continue;
    out->append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        out->append("\\x");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
    }
  }
  out->append(text.data() + run, text.size() - run);
  out->push_back('"');
}

void AppendObjectName(std::string* out, std::string_view name) {
  out->push_back('[');
  if (RawObjectName(name)) {
    out->append(name);
  } else {
    AppendQuoted(out, name);
  }
  out->push_back(']');
}

void AppendAttributeName(std::string* out, std::string_view name) {
  if (RawAttributeName(name)) {
    out->append(name);
  } else {
    AppendQuoted(out, name);
  }
}

void AppendValue(std::string* out, char type, std::string_view text) {
  if (type == 'r') {
    if (IsNumberLiteral(text)) {
      out->append(text);
    } else {
      // Not a literal this format can read back: keep the text as a text.
      AppendQuoted(out, text);
    }
    return;
  }
  if (type != 'x') {
    AppendQuoted(out, text);
    return;
  }
  out->push_back('[');
  if (!text.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t lf = text.find('\n', start);
      AppendQuoted(out, text.substr(start, lf == std::string_view::npos ? lf : lf - start));
      if (lf == std::string_view::npos) break;
      out->append(", ");
      start = lf + 1;
    }
  }
  out->push_back(']');
}

std::string WriteObjectText(const ObjDocument& doc) {
  std::string out;
  for (std::size_t o = 0; o < doc.size(); ++o) {
    const ObjObject& obj = doc.object(o);
    if (o > 0) out.push_back('\n');
    AppendObjectName(&out, obj.name);
    out.push_back('\n');
    for (const ObjAttribute& a : obj.attributes) {
      AppendAttributeName(&out, a.name);
      out.append(" = ");
      AppendValue(&out, a.type, a.text);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace mensura
