// Fixed limits of the data model. Each counts the terminating NUL; a text
// that does not fit is refused, never truncated.
#pragma once
#include <cstddef>

#include "mensura.h"

namespace mensura {

inline constexpr std::size_t kPathMax = MENSURA_PATH_MAX;        // a path with ".rvx"
inline constexpr std::size_t kNameMax = MENSURA_NAME_MAX;        // unit, dimension, lookup names
inline constexpr std::size_t kElementMax = MENSURA_ELEMENT_MAX;  // one lookup-column element
inline constexpr std::size_t kListMax = MENSURA_LIST_MAX;        // a whole lookup column
inline constexpr std::size_t kValueMax = MENSURA_VALUE_MAX;      // a number-and-units value
inline constexpr std::size_t kFieldMax = MENSURA_FIELD_MAX;      // formatted value, listing, element
inline constexpr std::size_t kTypeMax = 8;                       // an attribute's type text
inline constexpr std::size_t kFileMax = MENSURA_FILE_MAX;        // an object file, in bytes

}  // namespace mensura
