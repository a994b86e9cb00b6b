/*
 * Encodes and reads rich-presence frames. encode_frame writes the two header words little-endian,
 * followed by the dumped JSON. read_frame reads the 8-byte header and checks the length against
 * MAX_FRAME_LENGTH. Only then does it read and parse the payload. read_exact loops over short
 * reads and EINTR. With a deadline, it polls before every read, so the whole frame shares one time
 * limit rather than each read having its own.
 */
#include "core/rpc/frame.h"

#include "core/json_depth.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using nlohmann::json;

namespace tarnwick::core::rpc {

static void put_u32(std::string& out, std::uint32_t value) {
    // The least significant byte is written first, so 0x01020304 becomes the bytes 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

static std::uint32_t get_u32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::string encode_frame(Opcode opcode, const json& value) {
    // Strings we send were checked as UTF-8 on the way in; replacing keeps a stray byte from
    // turning into an exception on a connection thread.
    std::string payload = value.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(FRAME_HEADER_SIZE + payload.size());
    put_u32(out, static_cast<std::uint32_t>(opcode));
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
    return out;
}

std::optional<json> parse_payload(std::string_view text) {
    auto value = parse_json_bounded(text);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

// Waits until `fd` can be read or `deadline` has passed; true when it can be read.
static bool readable_by(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Without a deadline, it returns at once and the blocking read does the waiting.
    if (!deadline)
        return true;
    for (;;) {
        // The remaining time is rounded up, so 0.3 ms left waits 1 ms instead of polling with 0 in
        // a busy loop. A deadline already past gives 0, which polls once without waiting.
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        pollfd wanted{fd, POLLIN, 0};
        int ready = ::poll(&wanted, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        // An interrupted poll restarts with the time left recomputed, so the deadline itself does
        // not move.
        if (ready < 0 && errno == EINTR)
            continue;
        // Poll errors other than EINTR count as not readable.
        return ready > 0;
    }
}

static Result<void> read_exact(int fd, char* buffer, std::size_t size,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::size_t done = 0;
    while (done < size) {
        if (!readable_by(fd, deadline))
            return make_error("no whole frame in time");
        ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return make_error("cannot read from the client: {}", std::strerror(errno));
        // A read of zero bytes means the stream has ended.
        if (n == 0)
            return make_error("the client closed the connection");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<Frame> read_frame(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    unsigned char header[FRAME_HEADER_SIZE];
    TRY(read_exact(fd, reinterpret_cast<char*>(header), sizeof header, deadline));
    std::uint32_t opcode = get_u32(header);
    std::uint32_t length = get_u32(header + 4);
    // The length is checked before the allocation, so a header claiming about 4 GiB causes no
    // allocation at all.
    if (length > MAX_FRAME_LENGTH)
        return make_error("frame too large");
    // A length of 0 gives an empty payload, which parse_payload then refuses.
    std::string payload(length, '\0');
    TRY(read_exact(fd, payload.data(), payload.size(), deadline));
    auto value = parse_payload(payload);
    if (!value)
        return make_error("invalid json in a frame");
    return Frame{opcode, std::move(*value)};
}

} // namespace tarnwick::core::rpc
