#pragma once

#include "capture/frames.h"
#include "capture/image.h"
#include "capture/picture.h"
#include "core/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The X11 screen and window capture layer. Every function may be called from any thread at once:
// each call borrows one connection to the X server (DISPLAY) from a small pool and gives it back
// afterwards, so concurrent callers never share a connection. Nothing is cached between calls
// except the connections themselves.
namespace tarnwick::capture::x11 {

struct MonitorInfo {
    uint16_t width = 0; // physical pixels
    uint16_t height = 0;
    bool primary = false;
};

struct WindowSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// The ids of the monitors in the server's order (RandR 1.5 monitors, so monitors set up with
// `xrandr --setmonitor` are listed too). A monitor's id is its first output's id, or the atom of
// its name when it has no output.
core::Result<std::vector<uint32_t>> monitor_list();
core::Result<MonitorInfo> monitor_info(uint32_t monitor);
// The monitor's video output name, or its RandR monitor name when it has no output.
core::Result<std::string> output_name(uint32_t monitor);
// The Xft.dpi resource divided by 96; an error when the resource is not set.
core::Result<float> scale_factor();

// Top-level client windows, topmost first (the window manager's stacking list, reversed).
core::Result<std::vector<uint32_t>> window_list();
// _NET_WM_STATE_HIDDEN, or WM_STATE Iconic.
core::Result<bool> is_minimised(uint32_t window);
// _NET_WM_NAME, else WM_NAME; "" when the window has neither. An error means the window is gone.
core::Result<std::string> window_title(uint32_t window);
core::Result<WindowSize> window_size(uint32_t window);
core::Result<uint32_t> window_pid(uint32_t window);
// The class part of WM_CLASS (the instance part when the class is empty).
core::Result<std::string> window_app_name(uint32_t window);
// Number of windows in the list minus one minus the window's index; 0 when not listed.
core::Result<uint32_t> stacking_position(uint32_t window);

core::Result<Picture> capture_monitor(uint32_t monitor);
// An area of a window, in window coordinates. Where the server has Composite, the window's own
// picture: what covers it or lies off the screen does not matter. Without, what the screen shows,
// and parts of the area outside the screen are black.
core::Result<Picture> capture_window_area(uint32_t window, uint32_t x, uint32_t y, uint32_t width,
                                          uint32_t height);
core::Result<Picture> capture_window(uint32_t window);

// While one lives, windows whose pictures are captured stay redirected after the capture, until the
// last one is gone: one per source listing, so that a window that repaints only when exposed shows
// whole from its second thumbnail on. Thread-safe.
class ThumbnailRedirects {
  public:
    ThumbnailRedirects();
    ~ThumbnailRedirects();
    ThumbnailRedirects(const ThumbnailRedirects&) = delete;
    ThumbnailRedirects& operator=(const ThumbnailRedirects&) = delete;
};

class Connection;

// Grabs monitors for one stream, on a connection of its own, into a few shared-memory images that
// the encoder then reads in place: a grab costs the server's copy and nothing more. Where the
// monitor lies is read once and kept until the server notifies a change of the screen or its
// monitors, a grab fails, or a second has passed, so a grab is one round trip. Used by one thread; the Images
// it gives may be read and dropped on another.
class ScreenGrabber {
  public:
    static core::Result<std::unique_ptr<ScreenGrabber>> open();
    ~ScreenGrabber();

    // A monitor no longer listed is a failure; a grab that fails, or finds every image it has
    // still held by the stream, is no picture this time.
    core::Result<std::optional<Image>> grab(uint32_t monitor);

  private:
    struct Place {
        uint32_t monitor = 0;
        int64_t x = 0;
        int64_t y = 0;
        int64_t width = 0;
        int64_t height = 0;
        bool inside_screen = false;
    };

    explicit ScreenGrabber(std::unique_ptr<Connection> connection);
    // Whether the server has sent anything since the last look: the connection only hears of
    // changes of the root window and RandR (or of its own errors), so anything means the place must
    // be read again.
    bool notified();

    std::unique_ptr<Connection> m_connection;
    std::optional<Place> m_place;
    std::chrono::steady_clock::time_point m_place_read;
};

// Grabs a window for one stream, on a connection of its own that keeps it redirected (Composite),
// so a grab reads the window's own picture in place, whatever covers it: one round trip. The pixmap
// is named again when the window is resized or mapped again, and the redirection ends with the
// grabber. Used by one thread; the Images it gives may be read and dropped on another.
class WindowGrabber {
  public:
    // An error when the server has no Composite extension or the window can't be redirected.
    static core::Result<std::unique_ptr<WindowGrabber>> open(uint32_t window);
    ~WindowGrabber();

    // A window that is gone is a failure; an unmapped (minimised) window, a grab that fails, or one
    // that finds every image still held by the stream, is no picture this time.
    core::Result<std::optional<Image>> grab();

  private:
    WindowGrabber(std::unique_ptr<Connection> connection, uint32_t window);
    // Takes the window's events since the last look: gone, mapped, unmapped, resized.
    void take_events();
    void drop_pixmap();

    std::unique_ptr<Connection> m_connection;
    uint32_t m_window;
    uint32_t m_pixmap = 0;
    uint16_t m_width = 0;
    uint16_t m_height = 0;
    uint16_t m_border = 0;
    bool m_mapped = false;
    bool m_hidden = false; // minimised while mapped
    bool m_gone = false;
    bool m_stale = true; // the pixmap must be named (again)
};

} // namespace tarnwick::capture::x11
