#pragma once

#include "core/error.h"
#include "core/update/update_client.h"
#include "core/update/update_info.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

// Downloading a package into the updates folder and checking it against its published digest.
namespace tarnwick::core::update {

// Called with the bytes present so far and the package's size: after each piece written, and
// again with the same numbers at least every 50 ms while the transfer waits for more.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Downloads `asset` into `folder` (created when missing) and returns the path of the verified
// package, named after the last segment of its file. A package already there with the right
// digest is returned without a request. Otherwise "<name>.part" is resumed from its length with a
// Range request (a 206 appends to it, any other answer starts it again); each piece of the body
// is written to it and reported as it arrives, up to the published size; then it is flushed to
// the disk, hashed as stored and renamed into place. It survives every failure but a wrong
// digest, so the next call continues it. Both paths are used only as regular files: a link, a
// FIFO or a device there fails the download, naming the path, and is left alone.
// Blocks the calling thread, on which `progress` is called; the error's message is user-readable.
Result<std::filesystem::path> download_update(const UpdateClient& client, const UpdateAsset& asset,
                                              const std::filesystem::path& folder,
                                              const DownloadProgress& progress);

// The Base64 text (88 characters, "=" padded) of the SHA-512 digest of the file's bytes.
Result<std::string> file_sha512(const std::filesystem::path& path);

} // namespace tarnwick::core::update
