#pragma once

// Pictures of the program's windows as the X server has them on the screen. Include it last: it
// brings Xlib, whose macros (None, Status) break many headers after it.
#include "shell/tests/harness/program.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

// A picture of another process's window.
class Screenshot {
  public:
    explicit Screenshot(const std::string& window) {
        GdkDisplay* display = gdk_display_get_default();
        GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, std::stoul(window));
        if (!foreign)
            return;
        m_pixbuf = gdk_pixbuf_get_from_window(foreign, 0, 0, gdk_window_get_width(foreign),
                                              gdk_window_get_height(foreign));
        g_object_unref(foreign);
    }
    ~Screenshot() {
        if (m_pixbuf)
            g_object_unref(m_pixbuf);
    }
    Screenshot(const Screenshot&) = delete;
    Screenshot& operator=(const Screenshot&) = delete;

    explicit operator bool() const { return m_pixbuf != nullptr; }
    int width() const { return gdk_pixbuf_get_width(m_pixbuf); }
    int height() const { return gdk_pixbuf_get_height(m_pixbuf); }
    std::array<int, 3> pixel(int x, int y) const {
        const guchar* at = gdk_pixbuf_read_pixels(m_pixbuf) + y * gdk_pixbuf_get_rowstride(m_pixbuf) +
                           x * gdk_pixbuf_get_n_channels(m_pixbuf);
        return {at[0], at[1], at[2]};
    }
    // The share of pixels that are light grey or lighter, as a theme's default window is.
    double light_share() const {
        long light = 0;
        for (int y = 0; y < height(); ++y)
            for (int x = 0; x < width(); ++x) {
                auto [r, g, b] = pixel(x, y);
                light += r >= 0xe0 && g >= 0xe0 && b >= 0xe0 ? 1 : 0;
            }
        return double(light) / (double(width()) * height());
    }
    // Kept under the build folder for a look.
    void save(const std::string& name) const {
        auto folder = std::filesystem::path(TARNWICK_BINARY_DIR) / "screenshots";
        std::filesystem::create_directories(folder);
        gdk_pixbuf_save(m_pixbuf, (folder / name).c_str(), "png", nullptr, nullptr);
    }

  private:
    GdkPixbuf* m_pixbuf = nullptr;
};

// From the moment the window titled `title` is first mapped, its light share every 100 ms for
// `lasting` (empty when it never maps); the first frame is saved as `first_frame`. A busy machine
// may take longer than 100 ms a frame: then the frames follow at once, and still cover `lasting`.
inline std::vector<double>
light_shares_from_first_map(const std::string& title, const std::string& first_frame,
                            std::chrono::milliseconds lasting = std::chrono::seconds(3),
                            std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    std::string id;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (id.empty() && std::chrono::steady_clock::now() < deadline)
        id = command_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -1");
    std::vector<double> shares;
    if (id.empty())
        return shares;
    auto start = std::chrono::steady_clock::now();
    for (int frame = 0; frame * std::chrono::milliseconds(100) < lasting; ++frame) {
        std::this_thread::sleep_until(start + frame * std::chrono::milliseconds(100));
        Screenshot shot(id);
        if (!shot)
            continue;
        if (shares.empty())
            shot.save(first_frame);
        shares.push_back(shot.light_share());
    }
    return shares;
}

} // namespace tarnwick::testing
