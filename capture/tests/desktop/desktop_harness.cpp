/*
 * Gives desktop tests their own X client: a connection that interns atoms, sets window properties,
 * paints rectangles and reads the window manager's stacking list, plus top-level windows built on
 * it, a private Xvfb server run as a child process, and polling and shell helpers. A TestWindow
 * keeps a reference to its TestDisplay, which must outlive it. A step that the server or the
 * window manager has to see ends with TestDisplay::sync. When the window manager must react,
 * stacking() is then polled through wait_until.
 */
#include "desktop_harness.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarnwick::capture::testing {

// EVP_DecodeBlock writes three bytes per four input characters, so a buffer as long as the encoded
// text is large enough; it returns -1 when the text is not base64.
std::optional<std::vector<unsigned char>> jpeg_of_data_url(const std::string& url) {
    const std::string_view prefix = "data:image/jpeg;base64,";
    if (!url.starts_with(prefix))
        return std::nullopt;
    std::string_view encoded = std::string_view(url).substr(prefix.size());
    std::vector<unsigned char> bytes(encoded.size());
    int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                                 static_cast<int>(encoded.size()));
    if (length < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts the padding as bytes.
    bytes.resize(size_t(length) - size_t(std::ranges::count(encoded, '=')));
    return bytes;
}

TestDisplay::TestDisplay() {
    // A null display name makes xcb use the DISPLAY environment variable; the screen taken is the
    // first root in the setup.
    m_connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(m_connection))
        throw std::runtime_error("cannot connect to the X server");
    m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
}

TestDisplay::~TestDisplay() {
    xcb_disconnect(m_connection);
}

xcb_atom_t TestDisplay::atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(m_connection,
                                        xcb_intern_atom(m_connection, 0, std::strlen(name), name), nullptr);
    // only_if_exists is 0, so an unknown name is created; NONE comes back only when the request
    // itself fails.
    xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return atom;
}

void TestDisplay::set_property(xcb_window_t window, const char* name, const char* type, uint8_t format,
                               const void* data, uint32_t count) {
    // count is in units of the format, not bytes: a 5-character title at format 8 is 5, one PID at
    // format 32 is 1. Each call costs two atom round trips.
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, atom(name), atom(type), format, count,
                        data);
}

void TestDisplay::delete_property(xcb_window_t window, const char* name) {
    xcb_delete_property(m_connection, window, atom(name));
}

void TestDisplay::fill(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height,
                       uint32_t rgb) {
    xcb_gcontext_t gc = xcb_generate_id(m_connection);
    uint32_t values[] = {rgb, 0};
    // The values follow the mask's bit order: the foreground pixel, then graphics exposures
    // switched off.
    xcb_create_gc(m_connection, gc, drawable, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    xcb_rectangle_t rectangle{x, y, width, height};
    xcb_poly_fill_rectangle(m_connection, drawable, gc, 1, &rectangle);
    xcb_free_gc(m_connection, gc);
    sync();
}

std::vector<xcb_window_t> TestDisplay::stacking() {
    auto cookie = xcb_get_property(m_connection, 0, m_screen->root, atom("_NET_CLIENT_LIST_STACKING"),
                                   XCB_ATOM_WINDOW, 0, 4096);
    auto* reply = xcb_get_property_reply(m_connection, cookie, nullptr);
    std::vector<xcb_window_t> windows;
    if (reply) {
        auto* values = static_cast<xcb_window_t*>(xcb_get_property_value(reply));
        // The value length is in bytes, hence the division by 4.
        windows.assign(values, values + xcb_get_property_value_length(reply) / 4);
        std::free(reply);
    }
    // EWMH keeps this list bottom to top, so reversing it puts the topmost first; without a reply
    // the result is empty.
    std::reverse(windows.begin(), windows.end());
    return windows;
}

void TestDisplay::sync() {
    // GetInputFocus is a round trip, and its reply comes only after the server has handled every
    // earlier request on this connection.
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

TestWindow::TestWindow(TestDisplay& display, const WindowSpec& spec) : m_display(display) {
    xcb_connection_t* c = display.connection();
    m_window = xcb_generate_id(c);
    uint32_t values[] = {spec.rgb};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, m_window, display.screen()->root, 0, 0, spec.width,
                      spec.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, display.screen()->root_visual,
                      XCB_CW_BACK_PIXEL, values);
    if (!spec.title.empty()) {
        display.set_property(m_window, "_NET_WM_NAME", "UTF8_STRING", 8, spec.title.data(),
                             spec.title.size());
        display.set_property(m_window, "WM_NAME", "STRING", 8, spec.title.data(), spec.title.size());
    }
    if (spec.pid)
        display.set_property(m_window, "_NET_WM_PID", "CARDINAL", 32, &*spec.pid, 1);
    if (!spec.wm_class.empty())
        display.set_property(m_window, "WM_CLASS", "STRING", 8, spec.wm_class.data(),
                             spec.wm_class.size() + 1);
    xcb_map_window(c, m_window);
    display.sync();
    // Mapping only asks the window manager; the window counts as taken once it shows in the
    // stacking list, polled for the default 5 s.
    bool managed = wait_until([&] {
        auto windows = display.stacking();
        return std::ranges::find(windows, m_window) != windows.end();
    });
    if (!managed)
        throw std::runtime_error("the window manager did not take the test window");
    // Let the frame and the first expose settle before anyone captures.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TestWindow::~TestWindow() {
    destroy();
}

void TestWindow::minimise() {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = m_window;
    event.type = m_display.atom("WM_CHANGE_STATE");
    event.data.data32[0] = 3; // IconicState
    // Sent to the root with substructure redirect and notify, where the window manager listens;
    // sync returns before the window is actually iconified.
    xcb_send_event(m_display.connection(), 0, m_display.screen()->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    m_display.sync();
}

void TestWindow::destroy() {
    // m_alive makes a second call, such as the destructor after an explicit destroy, do nothing.
    if (!m_alive)
        return;
    m_alive = false;
    xcb_destroy_window(m_display.connection(), m_window);
    m_display.sync();
    wait_until([&] {
        auto windows = m_display.stacking();
        return std::ranges::find(windows, m_window) == windows.end();
    });
}

ExtraServer::ExtraServer(const std::string& arguments) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::runtime_error("cannot make a pipe");
    // -displayfd makes Xvfb pick a free display and write its number and a newline to that
    // descriptor. exec turns the shell into Xvfb, so m_pid is the server itself.
    std::string command = "exec Xvfb -displayfd " + std::to_string(pipe_fds[1]) + " " + arguments;
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(pipe_fds[0]);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string number;
    char c;
    // The parent has closed its write end, so a server that dies without writing gives end of file
    // and an empty number. A failed fork ends here the same way.
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
        number.push_back(c);
    ::close(pipe_fds[0]);
    if (m_pid < 0 || number.empty())
        throw std::runtime_error("cannot start Xvfb " + arguments);
    m_display = ":" + number;
}

ExtraServer::~ExtraServer() {
    // SIGTERM then waitpid ends and reaps the server; with m_pid at -1 nothing is signalled.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A condition that already holds returns at once. After the deadline passes, done is tried
    // once more before false is returned.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool run(const std::string& command) {
    // std::system returns the shell's wait status, which is 0 only when the command ran and exited
    // 0.
    return std::system(command.c_str()) == 0;
}

} // namespace tarnwick::capture::testing
