// List strings: elements separated by line feeds ("12.500000\nFT").
#pragma once
#include <cstddef>

namespace mensura {

inline constexpr char kListSeparator = '\n';

// Non-zero when TEXT is a list (holds a line feed).
int list_is(const char* text);
// Number of elements: 0 for an empty or null text, else line feeds + 1.
int list_length(const char* list);
// Moves the first element of LIST into ELEMENT (SIZE bytes) and leaves the
// rest in LIST. An empty list gives an empty element. Returns 1; returns 0
// when the element does not fit, leaving LIST unchanged and ELEMENT empty.
int list_pop_first(char* list, char* element, std::size_t size);
// Copies the first element without changing LIST; same results.
int list_get_first(const char* list, char* element, std::size_t size);

}  // namespace mensura
