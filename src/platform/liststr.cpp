/*
 * Edits lists in the caller's own buffers without allocating: a pop copies the first element out,
 * and only then shifts the rest left. Popping an empty list also returns 1, so that result cannot
 * end a loop.
 */
#include "platform/liststr.h"

#include <cstring>

namespace mensura {

int list_is(const char* text) { return text && std::strchr(text, kListSeparator) ? 1 : 0; }

int list_length(const char* list) {
  if (!list || !*list) return 0;
  int n = 1;
  // Adjacent separators enclose an empty element: "a\n\nb" gives 3.
  for (const char* p = list; *p; ++p) n += (*p == kListSeparator);
  return n;
}

int list_get_first(const char* list, char* element, std::size_t size) {
  if (!element || size == 0) return 0;
  if (!list) {
    element[0] = '\0';
    return 1;
  }
  const char* end = std::strchr(list, kListSeparator);
  std::size_t len = end ? static_cast<std::size_t>(end - list) : std::strlen(list);
  // The extra byte is the terminator: "FT" needs a size of 3.
  if (len + 1 > size) {
    element[0] = '\0';
    return 0;
  }
  std::memmove(element, list, len);
  element[len] = '\0';
  return 1;
}

int list_pop_first(char* list, char* element, std::size_t size) {
  if (!list_get_first(list, element, size)) return 0;
  if (!list) return 1;
  char* end = std::strchr(list, kListSeparator);
  if (end) {
    // Source and destination overlap, hence memmove; the + 1 brings the terminator along, so
    // "12.5\nFT" moves 3 bytes.
    std::memmove(list, end + 1, std::strlen(end + 1) + 1);
  } else {
    list[0] = '\0';
  }
  return 1;
}

}  // namespace mensura
