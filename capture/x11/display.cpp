/*
 * Lists X11 monitors and windows, reads their properties and captures pictures of them, both as
 * one-shot calls and through grabbers that capture again and again. Each one-shot call borrows a
 * connection from a process-wide pool through with_connection, runs its body on it and hands it
 * back. Window pictures come from the window's own pixmap when the server has Composite, with
 * HeldRedirects keeping windows redirected while any ThumbnailRedirects object lives; otherwise
 * they are read off the screen. Reads are clipped to what the server can read and padded with
 * black. ScreenGrabber and WindowGrabber own their connections, cache a monitor's place or a
 * window's pixmap, and refresh it when events or failed reads mark it stale.
 */
#include "capture/x11/display.h"

#include "capture/x11/connection.h"
#include "core/log.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <xcb/randr.h>

namespace tarnwick::capture::x11 {

using core::make_error;
using core::Result;

namespace {

// Idle connections, kept for the next caller. Connections to another display than the current
// DISPLAY and broken ones are dropped instead of reused.
class Pool {
  public:
    // Never destroyed: detached capture threads may still borrow connections while the process
    // runs its exit handlers.
    static Pool& instance() {
        static Pool* pool = new Pool;
        return *pool;
    }

    // The display string is the DISPLAY value read when the connection was obtained; acquire
    // compares it with the current value before reusing the connection.
    struct Entry {
        std::string display;
        std::unique_ptr<Connection> connection;
    };

    // Pops idle entries from the back, so the most recently released one is tried first. Entries
    // for another display are destroyed as they are popped: if DISPLAY moved from :0 to :1, every
    // :0 entry ahead of a :1 entry is closed. A new connection is opened only after the lock is
    // released, so other threads are not held up by it.
    Result<Entry> acquire() {
        std::string display = current_display();
        {
            std::lock_guard lock(m_mutex);
            while (!m_idle.empty()) {
                Entry entry = std::move(m_idle.back());
                m_idle.pop_back();
                if (entry.display == display)
                    return entry;
            }
        }
        auto connection = TRY(Connection::open());
        return Entry{std::move(display), std::move(connection)};
    }

    // A broken connection is simply destroyed here. When eight entries already wait, the entry
    // goes out of scope at the end and its connection closes. The segment is released before the
    // lock is taken.
    void release(Entry entry) {
        if (entry.connection->broken())
            return;
        // An idle connection holds no picture memory: thumbnails of a big screen would otherwise
        // leave a screen-sized segment on every pooled connection.
        entry.connection->release_shm_segment();
        std::lock_guard lock(m_mutex);
        if (m_idle.size() < max_idle)
            m_idle.push_back(std::move(entry));
    }

  private:
    // Enough for the thumbnail workers, the listing thread and a stream's service without opening
    // new connections; each costs a socket and xcb's buffers, no picture memory.
    static constexpr size_t max_idle = 8;

    // An unset DISPLAY gives the empty string, so such connections only match each other.
    static std::string current_display() {
        const char* display = std::getenv("DISPLAY");
        return display ? display : "";
    }

    std::mutex m_mutex;
    std::vector<Entry> m_idle;
};

// The connection goes back to the pool whether the body succeeds or fails; only a failed acquire
// skips release. The body's result is returned unchanged after release.
template <typename T, typename Body> Result<T> with_connection(Body&& body) {
    auto entry = TRY(Pool::instance().acquire());
    Result<T> result = body(*entry.connection);
    Pool::instance().release(std::move(entry));
    return result;
}

// id is the monitor's first output when it has one, otherwise its name atom; this is the id
// callers pass back to find_monitor.
struct Monitor {
    uint32_t id = 0;
    xcb_atom_t name = 0;
    int16_t x = 0;
    int16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    bool primary = false;
    std::optional<xcb_randr_output_t> output;
};

Result<std::vector<Monitor>> read_monitors(Connection& connection) {
    if (!connection.has_randr_monitors())
        return make_error("the X server does not list monitors (RandR 1.5)");
    // The last argument asks for active monitors only.
    auto cookie = xcb_randr_get_monitors(connection.raw(), connection.root(), 1);
    xcb_generic_error_t* error = nullptr;
    // A failed request becomes an error carrying this message, so the loop below only runs on a
    // reply.
    auto reply = TRY(take_reply(xcb_randr_get_monitors_reply(connection.raw(), cookie, &error), &error,
                                "cannot list the monitors"));
    std::vector<Monitor> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        Monitor monitor;
        monitor.name = info->name;
        monitor.x = info->x;
        monitor.y = info->y;
        monitor.width = info->width;
        monitor.height = info->height;
        monitor.primary = info->primary != 0;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
        // Only the first output counts, and XCB_NONE there is treated as no output at all.
        if (xcb_randr_monitor_info_outputs_length(info) > 0 && outputs[0] != XCB_NONE)
            monitor.output = outputs[0];
        // A monitor driven by output 0x42 gets id 0x42; a monitor set up by hand with no outputs
        // gets its name atom as id.
        monitor.id = monitor.output ? *monitor.output : monitor.name;
        monitors.push_back(monitor);
    }
    return monitors;
}

// Lists all monitors on every call and returns the first whose id matches.
Result<Monitor> find_monitor(Connection& connection, uint32_t id) {
    auto monitors = TRY(read_monitors(connection));
    for (const Monitor& monitor : monitors) {
        if (monitor.id == id)
            return monitor;
    }
    return make_error("no monitor {}", id);
}

Result<std::string> atom_name(Connection& connection, xcb_atom_t atom) {
    xcb_generic_error_t* error = nullptr;
    auto reply = TRY(take_reply(
        xcb_get_atom_name_reply(connection.raw(), xcb_get_atom_name(connection.raw(), atom), &error), &error,
        "cannot read the name of atom {}", atom));
    // The atom name in the reply is length-counted, not nul-terminated, so the length is passed
    // explicitly.
    return std::string(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

// x and y are relative to the parent window; width and height exclude the border, which is kept
// apart.
struct Geometry {
    int16_t x = 0;
    int16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t border = 0;
};

Result<Geometry> geometry(Connection& connection, xcb_drawable_t drawable) {
    xcb_generic_error_t* error = nullptr;
    auto reply = TRY(take_reply(
        xcb_get_geometry_reply(connection.raw(), xcb_get_geometry(connection.raw(), drawable), &error),
        &error, "cannot read the geometry of {}", drawable));
    return Geometry{reply->x, reply->y, reply->width, reply->height, reply->border_width};
}

// Where the window's origin lies on the root window.
Result<std::pair<int32_t, int32_t>> root_position(Connection& connection, xcb_window_t window) {
    auto cookie = xcb_translate_coordinates(connection.raw(), window, connection.root(), 0, 0);
    xcb_generic_error_t* error = nullptr;
    auto reply = TRY(take_reply(xcb_translate_coordinates_reply(connection.raw(), cookie, &error), &error,
                                "cannot place window {}", window));
    return std::pair<int32_t, int32_t>{reply->dst_x, reply->dst_y};
}

// 64-bit fields, so sums of 16-bit positions and sizes and the huge bounds used by monitor capture
// cannot overflow.
struct Rect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
};

// Overlap of two rectangles; sizes are clamped at zero when they don't meet. {0,0,100,100} with
// {50,80,100,100} gives {50,80,50,20}; {0,0,10,10} with {20,0,10,10} gives right-left = -10, so
// width 0.
Rect intersect(Rect a, Rect b) {
    int64_t left = std::max(a.x, b.x);
    int64_t top = std::max(a.y, b.y);
    int64_t right = std::min(a.x + a.width, b.x + b.width);
    int64_t bottom = std::min(a.y + a.height, b.y + b.height);
    return {left, top, std::max<int64_t>(0, right - left), std::max<int64_t>(0, bottom - top)};
}

// Reads what of `area` lies inside `readable` (both in the drawable's coordinates); the rest of the
// picture stays black.
Result<Picture> read_area(Connection& connection, xcb_drawable_t drawable, Rect readable, Rect area) {
    // get_image takes 16-bit sizes, so larger or empty areas are refused before anything is read.
    if (area.width <= 0 || area.height <= 0 || area.width > 65535 || area.height > 65535)
        return make_error("cannot capture an area of {}x{}", area.width, area.height);
    Rect visible = intersect(area, readable);
    if (visible.width == 0 || visible.height == 0)
        return make_error("cannot capture {}: the area is off the screen", drawable);
    auto part = TRY(
        connection.get_image(drawable, static_cast<int16_t>(visible.x), static_cast<int16_t>(visible.y),
                             static_cast<uint16_t>(visible.width), static_cast<uint16_t>(visible.height)));
    // When the whole area was readable, the part read is already the picture.
    if (visible.x == area.x && visible.y == area.y && visible.width == area.width &&
        visible.height == area.height)
        return part;

    // Opaque black: colour bytes zero, every fourth (alpha) byte 255.
    Picture picture;
    picture.width = static_cast<uint32_t>(area.width);
    picture.height = static_cast<uint32_t>(area.height);
    picture.rgba.assign(size_t{picture.width} * picture.height * 4, 0);
    for (size_t i = 3; i < picture.rgba.size(); i += 4)
        picture.rgba[i] = 255;
    // Rows of part are taken as tightly packed, visible.width * 4 bytes each.
    size_t row_bytes = size_t(visible.width) * 4;
    for (int64_t row = 0; row < visible.height; ++row) {
        // Offset of the visible row inside the full picture. For area {-100,0,300,200} and visible
        // {0,0,200,200}, row r starts at (r*300 + 100)*4, so columns 0 to 99 stay black.
        size_t target = (size_t(visible.y - area.y + row) * picture.width + size_t(visible.x - area.x)) * 4;
        std::memcpy(picture.rgba.data() + target, part.rgba.data() + size_t(row) * row_bytes, row_bytes);
    }
    return picture;
}

// Captures `area` of a drawable (in its own coordinates) whose origin lies at `origin` on the root
// window. Only what is both inside `bounds` (drawable coordinates) and on the screen is read; the
// rest of the picture stays black, since the server refuses to read outside either.
Result<Picture> capture_clipped(Connection& connection, xcb_drawable_t drawable,
                                std::pair<int32_t, int32_t> origin, Rect bounds, Rect area) {
    // The root's size is read on every call, so a resized screen is seen at once.
    Geometry root = TRY(geometry(connection, connection.root()));
    // The screen in the drawable's coordinates. A window at (1800,100) on a 1920x1080 root gives
    // {-1800,-100,1920,1080}; for that window only x below 120 is readable.
    Rect screen{-origin.first, -origin.second, root.width, root.height};
    return read_area(connection, drawable, intersect(bounds, screen), area);
}

// What a listing freed (pictures its workers made and dropped, replies of big images) goes back
// to the system once the last listing ends, rather than waiting in malloc's free lists.
void give_back_free_memory() {
    // The zero pad leaves no extra free memory at the top of the heap.
    malloc_trim(0);
}

// Said once in the program's life: without Composite a window is read off the screen.
void tell_no_composite() {
    static std::once_flag told;
    std::call_once(told, [] {
        TW_WARN("tarnwick_capture", "the X server has no Composite extension: parts of a shared window "
                                    "that other windows cover can't be captured");
    });
}

// Windows thumbnailed while a listing runs stay redirected, on a connection of their own, until the
// last listing ends: a window that paints only when it is exposed has then painted the parts that
// were covered by its next thumbnail. Closing that connection undoes them all at once.
class HeldRedirects {
  public:
    static HeldRedirects& instance() {
        static auto* held = new HeldRedirects; // never destroyed, as the pool
        return *held;
    }

    // Counts live listings; each ThumbnailRedirects constructor calls this once.
    void begin() {
        std::lock_guard lock(m_mutex);
        ++m_listings;
    }

    // The guard ignores an end without a matching begin. The last end closes the redirect
    // connection, forgets the windows and trims the heap, all under the lock.
    void end() {
        std::lock_guard lock(m_mutex);
        if (m_listings > 0 && --m_listings == 0) {
            m_connection.reset();
            m_windows.clear();
            give_back_free_memory();
        }
    }

    // Whether the window is redirected for the listings now, false outside a listing.
    bool hold(xcb_window_t window) {
        // Holding the lock while a connection is opened means concurrent callers wait for it.
        std::lock_guard lock(m_mutex);
        if (m_listings == 0)
            return false;
        // A window already held stays held; it is not redirected twice.
        if (m_windows.contains(window))
            return true;
        if (m_windows.size() >= max_held)
            return false;
        // The connection is opened lazily at the first hold of a listing, and opened again when
        // the old one broke.
        if (!m_connection || m_connection->broken()) {
            auto connection = Connection::open();
            if (!connection)
                return false;
            m_connection = std::move(*connection);
        }
        // A window that can't be redirected here is left unheld, and the caller redirects it on
        // its own connection instead.
        if (!m_connection->redirect(window))
            return false;
        m_windows.insert(window);
        return true;
    }

  private:
    // More than a picker lists; beyond it a window is redirected only while it is read.
    static constexpr size_t max_held = 512;

    std::mutex m_mutex;
    // Number of live listings; zero means hold refuses every window.
    int m_listings = 0;
    std::unique_ptr<Connection> m_connection;
    std::unordered_set<xcb_window_t> m_windows;
};

// `area` (window coordinates) of the window's own picture, whatever covers it: read from the
// pixmap the server keeps for it while it is redirected.
Result<Picture> capture_own_picture(Connection& connection, xcb_window_t window, Rect area) {
    // Geometry is read first, so a window that is gone fails before anything is redirected.
    Geometry g = TRY(geometry(connection, window));
    const bool held = HeldRedirects::instance().hold(window);
    if (!held)
        TRY(connection.redirect(window));
    // The lambda collects the result so that the unredirect below runs whether the pixmap could be
    // named and read or not.
    Result<Picture> picture = [&]() -> Result<Picture> {
        xcb_pixmap_t pixmap = TRY(connection.name_pixmap(window));
        // The pixmap holds the border too.
        const int64_t border = g.border;
        // The readable part is the window's inside, past the border. With border 2 and a 100x50
        // window the pixmap is 104x54, readable is {2,2,100,50} and area {0,0,100,50} becomes
        // {2,2,100,50}.
        auto read = read_area(connection, pixmap, Rect{border, border, g.width, g.height},
                              Rect{area.x + border, area.y + border, area.width, area.height});
        // Freed right after the read; a new pixmap is named on every capture.
        connection.free_pixmap(pixmap);
        return read;
    }();
    if (!held)
        connection.unredirect(window);
    return picture;
}

// Only format-32 properties yield values; any other format gives an empty list, and trailing bytes
// short of four are ignored.
std::vector<uint32_t> cardinals(const Connection::Property& property) {
    std::vector<uint32_t> values;
    if (property.format != 32)
        return values;
    values.resize(property.bytes.size() / 4);
    if (!values.empty())
        std::memcpy(values.data(), property.bytes.data(), values.size() * 4);
    return values;
}

// Each byte from 0x80 up becomes two bytes: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
std::string latin1_to_utf8(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t byte : bytes) {
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
        } else {
            text.push_back(static_cast<char>(0xc0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
        }
    }
    return text;
}

// EWMH lists the stacking order bottom to top; reversing it puts the topmost window first. A
// property of the wrong format yields an empty list, not an error.
Result<std::vector<uint32_t>> read_window_list(Connection& connection) {
    auto property = TRY(connection.property(
        connection.root(), connection.atom(Connection::Atom::NetClientListStacking), XCB_ATOM_WINDOW));
    if (!property)
        return make_error("the window manager publishes no stacking list");
    auto windows = cardinals(*property);
    std::reverse(windows.begin(), windows.end());
    return windows;
}

} // namespace

// Ids come in the order the server lists the monitors.
Result<std::vector<uint32_t>> monitor_list() {
    return with_connection<std::vector<uint32_t>>(
        [](Connection& connection) -> Result<std::vector<uint32_t>> {
            auto monitors = TRY(read_monitors(connection));
            std::vector<uint32_t> ids;
            for (const Monitor& monitor : monitors)
                ids.push_back(monitor.id);
            return ids;
        });
}

Result<MonitorInfo> monitor_info(uint32_t id) {
    return with_connection<MonitorInfo>([id](Connection& connection) -> Result<MonitorInfo> {
        Monitor monitor = TRY(find_monitor(connection, id));
        return MonitorInfo{monitor.width, monitor.height, monitor.primary};
    });
}

// A monitor without an output is named by its name atom; one with an output takes the RandR
// output's name.
Result<std::string> output_name(uint32_t id) {
    return with_connection<std::string>([id](Connection& connection) -> Result<std::string> {
        Monitor monitor = TRY(find_monitor(connection, id));
        if (!monitor.output)
            return atom_name(connection, monitor.name);
        auto cookie = xcb_randr_get_output_info(connection.raw(), *monitor.output, XCB_CURRENT_TIME);
        xcb_generic_error_t* error = nullptr;
        auto reply = TRY(take_reply(xcb_randr_get_output_info_reply(connection.raw(), cookie, &error), &error,
                                    "cannot read output {}", *monitor.output));
        return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(reply.get())),
                           xcb_randr_get_output_info_name_length(reply.get()));
    });
}

// Scans RESOURCE_MANAGER line by line for "key: value" and takes the first line whose key, with
// trailing blanks removed, is exactly Xft.dpi. "Xft.dpi:\t144" gives 144 / 96 = 1.5. Lines without
// a colon are skipped.
Result<float> scale_factor() {
    return with_connection<float>([](Connection& connection) -> Result<float> {
        // Resources live on the first screen's root window, whichever screen is ours.
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection.raw())).data->root;
        auto property = TRY(connection.property(root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING));
        if (!property)
            return make_error("the X server holds no resources");
        std::string_view resources(reinterpret_cast<const char*>(property->bytes.data()),
                                   property->bytes.size());
        while (!resources.empty()) {
            size_t end = resources.find('\n');
            std::string_view line = resources.substr(0, end);
            // A last line with no newline is still read, and the loop then ends.
            resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
            size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            std::string_view key = line.substr(0, colon);
            while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
                key.remove_suffix(1);
            if (key != "Xft.dpi")
                continue;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            float dpi = 0;
            // from_chars reads a leading number and ignores what follows, such as a trailing
            // carriage return.
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), dpi);
            if (ec != std::errc{} || !std::isfinite(dpi) || dpi <= 0)
                return make_error("cannot read Xft.dpi: '{}'", value);
            return dpi / 96.0f;
        }
        return make_error("Xft.dpi is not set");
    });
}

// read_window_list has the body's signature and is passed as it is.
Result<std::vector<uint32_t>> window_list() {
    return with_connection<std::vector<uint32_t>>(read_window_list);
}

namespace {

// Hidden by EWMH state counts first; otherwise the ICCCM WM_STATE property, typed with its own
// atom, must start with IconicState (3). Having neither is not minimised, while failed reads are
// errors.
Result<bool> read_minimised(Connection& connection, xcb_window_t window) {
    auto state =
        TRY(connection.property(window, connection.atom(Connection::Atom::NetWmState), XCB_ATOM_ATOM));
    if (state) {
        auto atoms = cardinals(*state);
        if (std::ranges::find(atoms, connection.atom(Connection::Atom::NetWmStateHidden)) != atoms.end())
            return true;
    }
    xcb_atom_t wm_state = connection.atom(Connection::Atom::WmState);
    auto icccm = TRY(connection.property(window, wm_state, wm_state));
    constexpr uint32_t iconic_state = 3;
    if (icccm) {
        auto values = cardinals(*icccm);
        return !values.empty() && values[0] == iconic_state;
    }
    return false;
}

} // namespace

Result<bool> is_minimised(uint32_t window) {
    return with_connection<bool>(
        [window](Connection& connection) -> Result<bool> { return read_minimised(connection, window); });
}

// _NET_WM_NAME in UTF-8 is preferred; otherwise WM_NAME of any type is read, and only STRING is
// converted from Latin-1, other types pass through byte for byte. A window with no title gives an
// empty string, not an error.
Result<std::string> window_title(uint32_t window) {
    return with_connection<std::string>([window](Connection& connection) -> Result<std::string> {
        auto name = TRY(connection.property(window, connection.atom(Connection::Atom::NetWmName),
                                            connection.atom(Connection::Atom::Utf8String)));
        if (name)
            return std::string(name->bytes.begin(), name->bytes.end());
        auto legacy = TRY(connection.property(window, XCB_ATOM_WM_NAME));
        if (!legacy)
            return std::string();
        if (legacy->type == XCB_ATOM_STRING)
            return latin1_to_utf8(legacy->bytes);
        return std::string(legacy->bytes.begin(), legacy->bytes.end());
    });
}

Result<WindowSize> window_size(uint32_t window) {
    return with_connection<WindowSize>([window](Connection& connection) -> Result<WindowSize> {
        Geometry g = TRY(geometry(connection, window));
        // Inside size, without the border.
        return WindowSize{g.width, g.height};
    });
}

Result<uint32_t> window_pid(uint32_t window) {
    return with_connection<uint32_t>([window](Connection& connection) -> Result<uint32_t> {
        auto pid =
            TRY(connection.property(window, connection.atom(Connection::Atom::NetWmPid), XCB_ATOM_CARDINAL));
        if (!pid)
            return make_error("window {} has no _NET_WM_PID", window);
        auto values = cardinals(*pid);
        if (values.empty())
            return make_error("window {} has an empty _NET_WM_PID", window);
        // Only the first value counts.
        return values[0];
    });
}

// WM_CLASS holds instance and class; the class is preferred and the instance used when the class
// is missing or empty. "xterm\0XTerm\0" gives "XTerm"; a value with no nul is all instance.
Result<std::string> window_app_name(uint32_t window) {
    return with_connection<std::string>([window](Connection& connection) -> Result<std::string> {
        auto property = TRY(connection.property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING));
        if (!property)
            return make_error("window {} has no WM_CLASS", window);
        // "instance\0class\0"
        std::string_view value(reinterpret_cast<const char*>(property->bytes.data()), property->bytes.size());
        std::string_view instance = value.substr(0, value.find('\0'));
        std::string_view klass;
        if (instance.size() < value.size()) {
            klass = value.substr(instance.size() + 1);
            klass = klass.substr(0, klass.find('\0'));
        }
        return latin1_to_utf8(klass.empty() ? std::vector<uint8_t>(instance.begin(), instance.end())
                                            : std::vector<uint8_t>(klass.begin(), klass.end()));
    });
}

// Position counted from the bottom of the stack: in a list of five, the topmost window (first
// after the reversal) gives 4 and the bottom one 0. A window not in the list also gives 0.
Result<uint32_t> stacking_position(uint32_t window) {
    return with_connection<uint32_t>([window](Connection& connection) -> Result<uint32_t> {
        auto windows = TRY(read_window_list(connection));
        auto it = std::ranges::find(windows, window);
        if (it == windows.end())
            return 0u;
        return static_cast<uint32_t>(windows.size() - 1 - static_cast<size_t>(it - windows.begin()));
    });
}

Result<Picture> capture_monitor(uint32_t id) {
    return with_connection<Picture>([id](Connection& connection) -> Result<Picture> {
        Monitor monitor = TRY(find_monitor(connection, id));
        Rect area{monitor.x, monitor.y, monitor.width, monitor.height};
        // Bounds far past any 16-bit coordinate, so only the screen clips the read and a monitor
        // reaching past the root is padded with black.
        Rect everywhere{0, 0, 1 << 20, 1 << 20};
        return capture_clipped(connection, connection.root(), {0, 0}, everywhere, area);
    });
}

// The grabber owns its connection instead of borrowing one from the pool, so its event selections
// stay with it.
Result<std::unique_ptr<ScreenGrabber>> ScreenGrabber::open() {
    auto connection = TRY(Connection::open());
    // Outputs and screen sizes that change send RandR notifications; monitors set up by hand send
    // none, but xrandr reconfigures the root window for them.
    if (connection->has_randr_monitors())
        xcb_randr_select_input(connection->raw(), connection->root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection->raw(), connection->root(), XCB_CW_EVENT_MASK, &events);
    // Flushed so the selections reach the server before the first grab.
    xcb_flush(connection->raw());
    return std::unique_ptr<ScreenGrabber>(new ScreenGrabber(std::move(connection)));
}

ScreenGrabber::ScreenGrabber(std::unique_ptr<Connection> connection) : m_connection(std::move(connection)) {}

ScreenGrabber::~ScreenGrabber() = default;

// Drains every queued event, errors included, and reports only whether there was any; their
// contents are not looked at.
bool ScreenGrabber::notified() {
    bool any = false;
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(m_connection->raw())})
        any = true;
    return any;
}

Result<std::optional<Image>> ScreenGrabber::grab(uint32_t id) {
    using namespace std::chrono_literals;
    Connection& connection = *m_connection;
    const auto now = std::chrono::steady_clock::now();
    // Should a change come without a word, the second bounds how long a stale place lasts.
    if (notified() || !m_place || m_place->monitor != id || now - m_place_read >= 1s) {
        m_place.reset();
        Monitor monitor = TRY(find_monitor(connection, id));
        // An unreadable root gives no image rather than an error, while an unknown monitor is an
        // error.
        auto root = geometry(connection, connection.root());
        if (!root)
            return std::nullopt;
        Rect area{monitor.x, monitor.y, monitor.width, monitor.height};
        // inside_screen is true only when the whole monitor fits inside the root; then it can be
        // read in one request.
        Rect visible = intersect(area, Rect{0, 0, root->width, root->height});
        m_place =
            Place{id,         area.x,      area.y,
                  area.width, area.height, visible.width == area.width && visible.height == area.height};
        m_place_read = now;
    }
    const Place& place = *m_place;
    Rect area{place.x, place.y, place.width, place.height};
    // The lambda picks between the clipped read and the direct read so that both failures are
    // handled below in one place.
    Result<Image> image = [&]() -> Result<Image> {
        // A monitor that reaches past the screen is read in parts.
        if (!place.inside_screen) {
            Rect everywhere{0, 0, 1 << 20, 1 << 20};
            return capture_clipped(connection, connection.root(), {0, 0}, everywhere, area);
        }
        return connection.get_image_in_place(connection.root(), static_cast<int16_t>(area.x),
                                             static_cast<int16_t>(area.y), static_cast<uint16_t>(area.width),
                                             static_cast<uint16_t>(area.height));
    }();
    if (!image) {
        // Perhaps the screen changed under us: read the place again next time.
        m_place.reset();
        return std::nullopt;
    }
    return std::move(*image);
}

// The area is in window coordinates; areas over 65535 on a side are refused in read_area.
Result<Picture> capture_window_area(uint32_t window, uint32_t x, uint32_t y, uint32_t width,
                                    uint32_t height) {
    return with_connection<Picture>([=](Connection& connection) -> Result<Picture> {
        if (connection.has_composite())
            return capture_own_picture(connection, window, Rect{x, y, width, height});
        tell_no_composite();
        Geometry g = TRY(geometry(connection, window));
        auto origin = TRY(root_position(connection, window));
        // Without Composite the window is read off the screen, clipped to the window itself and to
        // the screen.
        return capture_clipped(connection, window, origin, Rect{0, 0, g.width, g.height},
                               Rect{x, y, width, height});
    });
}

Result<Picture> capture_window(uint32_t window) {
    return with_connection<Picture>([=](Connection& connection) -> Result<Picture> {
        Geometry g = TRY(geometry(connection, window));
        if (connection.has_composite())
            return capture_own_picture(connection, window, Rect{0, 0, g.width, g.height});
        tell_no_composite();
        auto origin = TRY(root_position(connection, window));
        Rect whole{0, 0, g.width, g.height};
        return capture_clipped(connection, window, origin, whole, whole);
    });
}

// Each live object keeps the listing count above zero, so windows thumbnailed meanwhile stay
// redirected.
ThumbnailRedirects::ThumbnailRedirects() {
    HeldRedirects::instance().begin();
}

ThumbnailRedirects::~ThumbnailRedirects() {
    HeldRedirects::instance().end();
}

// Requires Composite because every grab reads the window's own pixmap.
Result<std::unique_ptr<WindowGrabber>> WindowGrabber::open(uint32_t window) {
    auto connection = TRY(Connection::open());
    if (!connection->has_composite())
        return make_error("cannot grab window {} whole: the X server has no Composite extension", window);
    xcb_connection_t* c = connection->raw();
    // Watched before its state is read, so that no change in between goes unseen.
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    // A checked request, so a bad window id is reported here rather than as a later event.
    Reply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &events)));
    if (error)
        return make_error("cannot watch window {}: {}", window, describe_x_error(error.get()));
    TRY(connection->redirect(window));
    xcb_generic_error_t* failure = nullptr;
    auto attributes =
        TRY(take_reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &failure),
                       &failure, "cannot read the state of window {}", window));
    std::unique_ptr<WindowGrabber> grabber(new WindowGrabber(std::move(connection), window));
    // Viewable means mapped with every ancestor mapped too.
    grabber->m_mapped = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    // A failed read of the state counts as not hidden.
    grabber->m_hidden = read_minimised(*grabber->m_connection, window).value_or(false);
    return grabber;
}

WindowGrabber::WindowGrabber(std::unique_ptr<Connection> connection, uint32_t window)
    : m_connection(std::move(connection)), m_window(window) {}

// The pixmap is freed before the redirect is undone; a destroyed window is not unredirected.
WindowGrabber::~WindowGrabber() {
    drop_pixmap();
    if (!m_gone)
        m_connection->unredirect(m_window);
}

// Zero means no pixmap, so calling this twice frees nothing the second time.
void WindowGrabber::drop_pixmap() {
    if (m_pixmap)
        m_connection->free_pixmap(m_pixmap);
    m_pixmap = 0;
}

void WindowGrabber::take_events() {
    bool state_changed = false;
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(m_connection->raw())}) {
        // The mask strips the bit that marks events sent by other clients.
        switch (event->response_type & 0x7f) {
        case XCB_DESTROY_NOTIFY:
            m_gone = true;
            break;
        case XCB_UNMAP_NOTIFY:
            m_mapped = false;
            m_stale = true;
            break;
        case XCB_MAP_NOTIFY:
            // A window mapped again has a new pixmap.
            m_mapped = true;
            m_stale = true;
            break;
        // Only a change of size or border needs a new pixmap; a move alone does not.
        case XCB_CONFIGURE_NOTIFY: {
            const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
            if (configure->width != m_width || configure->height != m_height ||
                configure->border_width != m_border)
                m_stale = true;
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
            if (property->atom == m_connection->atom(Connection::Atom::NetWmState) ||
                property->atom == m_connection->atom(Connection::Atom::WmState))
                state_changed = true;
            break;
        }
        default:
            break; // errors of requests nobody waits for, and what else a window tells
        }
    }
    // The state is read once after all events are drained, not once per property change.
    if (state_changed && !m_gone)
        m_hidden = read_minimised(*m_connection, m_window).value_or(false);
}

// Events are taken first so that a window destroyed, unmapped or hidden since the last grab is
// seen before any read. Unmapped or hidden windows give no image without an error.
Result<std::optional<Image>> WindowGrabber::grab() {
    take_events();
    if (m_gone)
        return make_error("window {} is gone", m_window);
    if (m_connection->broken())
        return make_error("cannot grab window {}: the connection to the X server is lost", m_window);
    if (!m_mapped || m_hidden)
        return std::nullopt;
    if (m_stale) {
        // Dropped first, so m_pixmap is zero if naming the new one fails; m_stale stays true and
        // the next grab tries again.
        drop_pixmap();
        // The window is listed and mapped: a geometry that can't be read means it is gone.
        Geometry g = TRY(geometry(*m_connection, m_window));
        auto pixmap = m_connection->name_pixmap(m_window);
        if (!pixmap)
            return std::nullopt; // not viewable now (its frame is unmapped, say)
        m_pixmap = *pixmap;
        m_width = g.width;
        m_height = g.height;
        m_border = g.border;
        m_stale = false;
    }
    // Reads the inside of the window, skipping the border held in the pixmap.
    auto image = m_connection->get_image_in_place(m_pixmap, static_cast<int16_t>(m_border),
                                                  static_cast<int16_t>(m_border), m_width, m_height);
    if (!image) {
        // A failed read marks the pixmap stale, so the next grab names a fresh one.
        m_stale = true;
        return std::nullopt;
    }
    return std::move(*image);
}

} // namespace tarnwick::capture::x11
