/*
 * Builds the client for one update check, then fetches and parses the information file through it;
 * encode_asset_path prepares file segments for URLs under the same base.
 */
#include "core/update/update_client.h"

#include "core/url/percent_encode.h"
#include "core/utf8.h"

namespace tarnwick::core::update {

static constexpr std::size_t INFO_LIMIT = 10 * 1024 * 1024;

UpdateClient update_client(std::string_view origin, std::string_view channel, std::stop_token stop) {
    // Example: an origin ending in "//" loses both slashes, so "/download" follows with a single
    // one.
    while (origin.ends_with('/'))
        origin.remove_suffix(1);
    std::string base = std::string(origin) + "/download";
    // Any channel other than "developer" uses the plain "/download" base.
    if (channel == "developer")
        base += "/developer";
    HttpAgentOptions options;
    options.connect_timeout = std::chrono::seconds(7);
    options.read_timeout = std::chrono::seconds(60);
    options.stop = std::move(stop);
    return UpdateClient{std::move(base), HttpAgent(options)};
}

Result<UpdateInfo> fetch_update_info(const UpdateClient& client) {
    std::string body;
    bool answered = false;
    bool too_long = false;
    // The assignment's value, true, lets the headers through; `answered` then tells a server's
    // error answer from a request that got no answer.
    auto on_head = [&](long, const HttpHeaders&) { return answered = true; };
    // The whole body is held, so it is capped before it is read rather than after.
    auto on_data = [&](std::string_view chunk) {
        // body never grows past INFO_LIMIT, so the subtraction cannot wrap, and no two sizes are
        // added.
        if (chunk.size() > INFO_LIMIT - body.size()) {
            too_long = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto response = client.agent.get_stream(client.base + "/latest-native.yml",
                                            {{"Cache-Control", "no-cache"}}, std::nullopt, on_head, on_data);
    // This is checked before the response, so this message is reported whatever the response
    // holds.
    if (too_long)
        return make_error("The update information is longer than 10 MiB");
    if (!response && answered)
        return std::unexpected(response.error().to_error());
    if (!response)
        return make_error("Couldn't check for updates ({})", response.error().message);
    return parse_update_info(utf8_lossy(body));
}

std::string encode_asset_path(std::string_view segment) {
    std::string out;
    for (char c : segment) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                    c == '-' || c == '.' || c == '_';
        if (kept)
            out += c;
        else if (c == ' ')
            out += "%20";
        else
            url::percent_encode_byte(out, static_cast<unsigned char>(c));
    }
    return out;
}

} // namespace tarnwick::core::update
