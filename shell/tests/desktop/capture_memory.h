#pragma once

// What the screen-share memory tests share: a page that shares on a click and stops on the next,
// the program's memory as the kernel counts it, and plain windows to fill the picker with.

#include "shell/tests/harness/program.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace tarnwick::testing {

// A click asks to share (the reports "shared" or "refused"); a click while a stream runs stops it
// ("stopped"). "frame" comes once the track shows a picture.
inline constexpr const char* SHARE_ON_CLICK_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick Test Page</title></head>
<body style="margin:0">
<button id="go" style="position:fixed;inset:0;width:100%;height:100%">share</button>
<video id="v" muted style="display:none"></video>
<script>
function report(event, data) {
  return fetch("/report", {method: "POST", body: JSON.stringify(Object.assign({event: event}, data || {}))});
}
let track = null;
document.getElementById("go").onclick = () => {
  if (track) { track.stop(); track = null; report("stopped"); return; }
  navigator.mediaDevices.getDisplayMedia({video: {height: 1080, frameRate: 30}}).then((stream) => {
    track = stream.getVideoTracks()[0];
    report("shared", {label: track.label});
    const video = document.getElementById("v");
    video.srcObject = stream;
    video.play();
    const poll = setInterval(() => {
      if (!video.videoWidth) return;
      clearInterval(poll);
      report("frame", {width: video.videoWidth});
    }, 50);
  }, (e) => report("refused", {name: e.name}));
};
report("ready");
</script></body></html>)";

// A field of /proc/<pid>/status in kB ("RssShmem", "VmRSS"), nothing when it can't be read.
inline std::optional<uint64_t> status_kb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":"))
            return std::stoull(line.substr(field.size() + 1));
    }
    return std::nullopt;
}

// Resident kB of the process's SysV shared-memory mappings (X SHM segments), leaving out those of
// `toolkit_kb` in size: the toolkit draws its windows through a shared pool of its own, whose
// resident part grows by a window's picture at a time and is not the capture's.
inline std::optional<uint64_t> x_shm_kb(pid_t pid, uint64_t toolkit_kb) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    if (!smaps)
        return std::nullopt;
    std::string line;
    bool sysv = false;
    uint64_t size = 0, total = 0;
    while (std::getline(smaps, line)) {
        if (line.find("/SYSV") != std::string::npos) {
            sysv = true;
            size = 0;
        } else if (line.starts_with("Size:")) {
            size = std::stoull(line.substr(5));
        } else if (line.starts_with("Rss:")) {
            if (sysv && size != toolkit_kb)
                total += std::stoull(line.substr(4));
            sysv = false;
        }
    }
    return total;
}

// Top-level windows of the test's own, each a plain colour with a title, managed by the window
// manager once made.
class PlainWindows {
  public:
    PlainWindows() : m_connection(xcb_connect(nullptr, nullptr)) {}
    ~PlainWindows() { xcb_disconnect(m_connection); }
    PlainWindows(const PlainWindows&) = delete;
    PlainWindows& operator=(const PlainWindows&) = delete;

    void add(const std::string& title, uint16_t width, uint16_t height, uint32_t rgb) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        xcb_window_t window = xcb_generate_id(m_connection);
        uint32_t values[] = {rgb};
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        auto atom = [&](const char* name) {
            auto* reply = xcb_intern_atom_reply(
                m_connection,
                xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
            xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
            std::free(reply);
            return value;
        };
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"),
                            atom("UTF8_STRING"), 8, static_cast<uint32_t>(title.size()), title.data());
        xcb_map_window(m_connection, window);
        m_windows.push_back(window);
        xcb_flush(m_connection);
    }
    size_t size() const { return m_windows.size(); }

  private:
    xcb_connection_t* m_connection;
    std::vector<xcb_window_t> m_windows;
};

} // namespace tarnwick::testing
