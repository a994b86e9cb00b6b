#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Pixel buffers of captured pictures, handed back by the stream encoder once it is done with a
// picture, so the next capture of the same size writes into memory that is already mapped instead
// of zero-filling fresh megabytes at every frame. Thread-safe.
namespace tarnwick::capture {

// A buffer of exactly `bytes` bytes whose contents are unspecified: the caller overwrites them all.
std::vector<std::uint8_t> take_picture_buffer(std::size_t bytes);

// Keeps `buffer` for a later take_picture_buffer; only a few are kept, the rest are freed.
void give_back_picture_buffer(std::vector<std::uint8_t> buffer);

} // namespace tarnwick::capture
