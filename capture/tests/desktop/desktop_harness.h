#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

// The test's own side of the X server: windows it creates and drawing on the root window, over a
// connection of its own (independent of the capture layer under test).
namespace tarnwick::capture::testing {

// The JPEG bytes of a "data:image/jpeg;base64," URL, as thumbnails carry them; none for another URL.
std::optional<std::vector<unsigned char>> jpeg_of_data_url(const std::string& url);

class TestDisplay {
  public:
    TestDisplay();
    ~TestDisplay();
    xcb_connection_t* connection() const { return m_connection; }
    xcb_screen_t* screen() const { return m_screen; }
    xcb_atom_t atom(const char* name);
    void set_property(xcb_window_t window, const char* name, const char* type, uint8_t format,
                      const void* data, uint32_t count);
    void delete_property(xcb_window_t window, const char* name);
    // Fills a rectangle of a drawable with 0xRRGGBB.
    void fill(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t rgb);
    // The window manager's stacking list, topmost first.
    std::vector<xcb_window_t> stacking();
    void sync();

  private:
    xcb_connection_t* m_connection;
    xcb_screen_t* m_screen;
};

struct WindowSpec {
    std::string title;           // _NET_WM_NAME and WM_NAME; empty: neither is set
    std::optional<uint32_t> pid; // _NET_WM_PID
    std::string wm_class;        // "instance\0class" as given; empty: not set
    uint16_t width = 200;
    uint16_t height = 150;
    uint32_t rgb = 0x336699; // background colour
};

// A top-level window, mapped and managed by the window manager once constructed.
class TestWindow {
  public:
    TestWindow(TestDisplay& display, const WindowSpec& spec);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;
    xcb_window_t id() const { return m_window; }
    void minimise();
    void destroy();

  private:
    TestDisplay& m_display;
    xcb_window_t m_window;
    bool m_alive = true;
};

// An extra X server of the test's own (Xvfb), started with the given arguments, e.g. to leave out
// an extension. Its display name is ready once constructed; the server ends with the object.
class ExtraServer {
  public:
    explicit ExtraServer(const std::string& arguments);
    ~ExtraServer();
    ExtraServer(const ExtraServer&) = delete;
    ExtraServer& operator=(const ExtraServer&) = delete;
    const std::string& display() const { return m_display; }

  private:
    int m_pid = -1;
    std::string m_display;
};

// Polls `done` every 20 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs a shell command, true when it succeeds.
bool run(const std::string& command);

} // namespace tarnwick::capture::testing
