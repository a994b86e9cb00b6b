#pragma once

#include "core/error.h"
#include "core/http.h"
#include "core/update/update_info.h"
#include "core/update/update_offer.h"

#include <stop_token>
#include <string>
#include <string_view>

// The updater's side of the network: where the update files are, and the information file.
namespace tarnwick::core::update {

// Made anew for each update check.
struct UpdateClient {
    // The origin without trailing "/", then "/download", then "/developer" on that channel.
    std::string base;
    // Connects within 7 s, waits at most 60 s for further bytes, never cuts off a download
    // that keeps moving, follows no redirect.
    HttpAgent agent;
};

// A stop request ends a request in flight as a transport error, so that the checking thread can
// be joined at exit without waiting for a download to finish.
UpdateClient update_client(std::string_view origin, std::string_view channel = update_channel(),
                           std::stop_token stop = {});

// GET of "latest-native.yml" under the base, read as text of at most 10 MiB (ill-formed UTF-8
// replaced) and parsed. Blocks the calling thread; the error's message is user-readable.
Result<UpdateInfo> fetch_update_info(const UpdateClient& client);

// One "/"-separated segment of an asset's file, encoded for a URL path: letters, digits, "*",
// "-", "." and "_" stay, a space becomes "%20", any other byte "%XX".
std::string encode_asset_path(std::string_view segment);

} // namespace tarnwick::core::update
