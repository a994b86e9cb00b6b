#pragma once

#include "core/error.h"

#include <cstring>
#include <system_error>

namespace tarnwick::core::update {

// The operating system's description of an error with its number: "No such file or directory
// (os error 2)".
inline Error os_error(int number) {
    return Error{fmt::format("{} (os error {})", std::strerror(number), number)};
}
inline Error os_error(const std::error_code& code) {
    return os_error(code.value());
}

} // namespace tarnwick::core::update
