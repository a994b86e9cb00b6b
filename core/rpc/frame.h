#pragma once

#include "core/error.h"
#include "core/text_file.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The wire unit of the rich-presence socket, both ways: a little-endian u32 opcode, a
// little-endian u32 payload length and that many bytes of UTF-8 JSON.
namespace tarnwick::core::rpc {

enum class Opcode : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

inline constexpr std::size_t FRAME_HEADER_SIZE = 8;
// The largest payload accepted from a client; it bounds what one frame can make us allocate.
inline constexpr std::uint32_t MAX_FRAME_LENGTH = 65536;

struct Frame {
    std::uint32_t opcode; // as received: not necessarily one of Opcode
    nlohmann::json payload;
};

// Header and compact, key-sorted JSON payload of one frame, in one buffer.
std::string encode_frame(Opcode opcode, const nlohmann::json& value);

// One JSON value from a payload; none for invalid JSON (the empty text included) and for values
// nested deeper than core::MAX_JSON_DEPTH.
std::optional<nlohmann::json> parse_payload(std::string_view text);

// Reads one whole frame from a blocking stream socket (or any readable descriptor). Fails at the
// end of the stream, on a read error, on a length above MAX_FRAME_LENGTH (the payload is not
// read then) and on a payload that is not valid JSON. With a deadline, it also fails once the
// deadline has passed before the whole frame arrived, however its bytes trickle in.
Result<Frame> read_frame(int fd, std::optional<std::chrono::steady_clock::time_point> deadline = {});

} // namespace tarnwick::core::rpc
