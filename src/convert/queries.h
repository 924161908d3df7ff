// What the data holds, as texts for the query exports: the dimensions, the
// units of a dimension, the make of a unit or expression, and the units a
// unit converts to. Records are lines, fields are separated by tabs.
#pragma once
#include <cstddef>
#include <string>

namespace mensura {

// Each fills *TEXT and gives true; false with the reason in units_last_error.
bool dimensions_text(std::string* text);
bool units_text(const char* dimension, std::string* text);
bool make_text(const char* unit, std::string* text);
bool convertible_text(const char* unit, std::string* text);

// Copies TEXT with its NUL into BUFFER when SIZE holds it; returns the
// bytes it needs (NUL included) either way.
std::size_t deliver_text(const std::string& text, char* buffer, std::size_t size);

}  // namespace mensura
