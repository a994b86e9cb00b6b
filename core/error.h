#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tarnwick::core {

// A failure with a human-readable message ("cannot read settings.json: No such file or directory").
struct Error {
    std::string message;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// make_error("cannot open {}: {}", path, reason) -> std::unexpected<Error>
template <typename... Args>
std::unexpected<Error> make_error(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

} // namespace tarnwick::core

// Propagates a failed Result from the current function: auto value = TRY(parse(text));
#define TRY(expression)                                                                            \
    ({                                                                                             \
        auto&& _tw_result = (expression);                                                          \
        if (!_tw_result) [[unlikely]]                                                              \
            return std::unexpected(std::move(_tw_result).error());                                 \
        std::move(_tw_result).value();                                                             \
    })
