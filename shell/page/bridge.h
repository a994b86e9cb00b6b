#pragma once

#include "shell/webview/web_view.h"
#include "shell/window/window.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The shell's half of the page bridge: the bridge script with its configuration, and the small
// scripts that push events and the banner into the main web view's page.
namespace tarnwick::shell {

// What the page-side scripts read: {"capture","noise","origin","platform","titlebar","version"}.
struct BridgeConfig {
    bool capture = false; // the program's own screen capture is usable and wanted
    bool noise = false;   // ask for noise suppression and echo cancellation
    std::string origin;
    bool native_title_bar = false;
};

// The configuration as compact JSON, keys in the order above.
std::string bridge_config_json(const BridgeConfig& config);

// The parts that go into the bridge script at their markers; an empty one is left out.
struct BridgeParts {
    std::string_view media;    // over every "/*__TARNWICK_MEDIA__*/"
    std::string_view titlebar; // over every "/*__TARNWICK_TITLEBAR__*/"
};

// `script` with the parts in place of their markers, then the configuration in place of every
// "__TARNWICK_CONFIG__".
std::string render_bridge_script(std::string_view script, const BridgeParts& parts,
                                 const BridgeConfig& config);

// The main frame's initialization script, built once at start-up.
std::string build_bridge_script(std::string_view origin, bool native_title_bar, bool noise);

// The script that hands `payload` to the page's listeners of `channel`; does nothing (and throws
// nothing) in a page without the bridge. Both are written as JSON literals.
std::string page_event_script(std::string_view channel, const nlohmann::json& payload);

// The banner script: a box with `label`, a button that posts `action` as compact JSON, and a close
// button. Replaces a banner that is already shown.
std::string page_banner_script(std::string_view label, std::string_view button, const nlohmann::json& action);

// {"focused","fullscreen","maximized"}, pushed on the page channel "titlebar".
nlohmann::json titlebar_state_json(bool focused, bool fullscreen, bool maximized);

// Main thread only, from here on.

// The main window's title-bar state.
nlohmann::json titlebar_state(const window::Window& window);

// Pushes `payload` to the page's listeners of `channel` without waiting; an event that reaches a
// page without the bridge is lost. Logs "couldn't reach the page: {}" when the script can't start.
void send_to_page(webview::WebView& view, std::string_view channel, const nlohmann::json& payload);

// Shows the banner (see page_banner_script) on whatever document the web view shows.
void show_page_banner(webview::WebView& view, std::string_view label, std::string_view button,
                      const nlohmann::json& action);

} // namespace tarnwick::shell
