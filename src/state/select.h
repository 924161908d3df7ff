// The unit for a side a caller leaves unnamed (select.cpp).
#pragma once
#include <cstddef>
#include <string_view>

namespace mensura {

// Writes the unit chosen for UNIT (a usable name) into BUFFER of SIZE bytes
// (it may be UNIT itself); 0, BUFFER untouched, when the choice does not fit.
int select_unit(std::string_view unit, char* buffer, std::size_t size);

}  // namespace mensura
