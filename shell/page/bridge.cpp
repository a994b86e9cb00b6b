/*
 * Builds the JavaScript that the shell runs in the page: the bridge script with its media and
 * titlebar parts and a JSON config filled in, a call handing a channel and payload to the page's
 * receiver, and a banner with its label, button and action filled in. send_to_page and
 * show_page_banner evaluate such scripts in a web view, and the titlebar helpers report window
 * state as JSON.
 */
#include "shell/page/bridge.h"

#include "core/build_config.h"
#include "core/log.h"
#include "shell/share/pick_rules.h"
#include "shell_resources.h"

#include <utility>

namespace tarnwick::shell {

using nlohmann::json;

// Pages and labels may carry any text: bytes that aren't UTF-8 become U+FFFD instead of throwing.
static std::string json_literal(const json& value) {
    // An indent of -1 gives compact one-line JSON, and ensure_ascii false keeps non-ASCII text as
    // UTF-8.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

static void replace_all(std::string& text, std::string_view marker, std::string_view with) {
    // The search resumes after the inserted text, so a replacement that holds the marker is not
    // replaced again.
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size()))
        text.replace(at, marker.size(), with);
}

std::string bridge_config_json(const BridgeConfig& config) {
    // nlohmann's json keeps its keys sorted, which is the order the page expects.
    return json_literal(json{
        {"capture", config.capture},
        {"noise", config.noise},
        {"origin", config.origin},
        {"platform", "linux"},
        {"titlebar", config.native_title_bar ? "native" : "overlay"},
        {"version", core::build_config::VERSION},
    });
}

// The config marker is filled last, so a config marker inside the media or titlebar parts is
// filled too.
std::string render_bridge_script(std::string_view script, const BridgeParts& parts,
                                 const BridgeConfig& config) {
    std::string text(script);
    replace_all(text, "/*__TARNWICK_MEDIA__*/", parts.media);
    replace_all(text, "/*__TARNWICK_TITLEBAR__*/", parts.titlebar);
    replace_all(text, "__TARNWICK_CONFIG__", bridge_config_json(config));
    return text;
}

std::string build_bridge_script(std::string_view origin, bool native_title_bar, bool noise) {
    BridgeConfig config{
        .capture = use_own_picker(), // the same rule as the pick flow's
        .noise = noise,
        .origin = std::string(origin),
        .native_title_bar = native_title_bar,
    };
    return render_bridge_script(
        resources::bridge_js_text(),
        {.media = resources::media_js_text(), .titlebar = resources::titlebar_js_text()}, config);
}

std::string page_event_script(std::string_view channel, const json& payload) {
    // The guard makes the call do nothing when the page has not defined its receiver.
    return "window.__tarnwickDesktopReceive && window.__tarnwickDesktopReceive(" + json_literal(channel) +
           ", " + json_literal(payload) + ")";
}

std::string page_banner_script(std::string_view label, std::string_view button, const json& action) {
    // One pass, so that a label holding a marker's name stays a label.
    const std::pair<std::string_view, std::string> fills[] = {
        {"__TARNWICK_LABEL__", json_literal(label)},
        {"__TARNWICK_BUTTON__", json_literal(button)},
        {"__TARNWICK_ACTION__", json_literal(json_literal(action))},
    };
    std::string_view rest = resources::banner_js_text();
    std::string text;
    while (!rest.empty()) {
        auto next = std::string_view::npos;
        const std::pair<std::string_view, std::string>* fill = nullptr;
        for (const auto& candidate : fills) {
            // Each pass takes the earliest of the three markers; a marker that is absent gives
            // npos, the largest value, so it never wins.
            auto at = rest.find(candidate.first);
            if (at < next) {
                next = at;
                fill = &candidate;
            }
        }
        if (!fill) {
            text += rest;
            break;
        }
        text += rest.substr(0, next);
        text += fill->second;
        // Scanning resumes after the marker in the template, never inside the inserted text.
        rest.remove_prefix(next + fill->first.size());
    }
    return text;
}

json titlebar_state_json(bool focused, bool fullscreen, bool maximized) {
    return json{{"focused", focused}, {"fullscreen", fullscreen}, {"maximized", maximized}};
}

json titlebar_state(const window::Window& window) {
    return titlebar_state_json(window.is_focused(), window.is_fullscreen(), window.is_maximized());
}

void send_to_page(webview::WebView& view, std::string_view channel, const json& payload) {
    // A script that fails to start is only logged; the page's answer is not awaited.
    if (auto started = view.evaluate_script(page_event_script(channel, payload)); !started)
        TW_WARN("tarnwick_native", "couldn't reach the page: {}", started.error().message);
}

void show_page_banner(webview::WebView& view, std::string_view label, std::string_view button,
                      const json& action) {
    (void)view.evaluate_script(page_banner_script(label, button, action));
}

} // namespace tarnwick::shell
