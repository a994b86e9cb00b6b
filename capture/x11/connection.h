#pragma once

#include "capture/frames.h"
#include "capture/image.h"
#include "capture/picture.h"
#include "core/error.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace tarnwick::capture::x11 {

// One connection to the X server with the atoms and the shared-memory segment it uses. Not
// thread-safe: the pool hands each connection to one caller at a time.
class Connection {
  public:
    static core::Result<std::unique_ptr<Connection>> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    enum class Atom {
        NetClientListStacking,
        NetWmName,
        NetWmPid,
        NetWmState,
        NetWmStateHidden,
        WmState,
        Utf8String,
    };

    struct Property {
        xcb_atom_t type = 0;
        uint8_t format = 0; // 8, 16 or 32
        std::vector<uint8_t> bytes;
    };

    xcb_connection_t* raw() const { return m_connection; }
    xcb_window_t root() const { return m_screen->root; }
    const xcb_screen_t& screen() const { return *m_screen; }
    xcb_atom_t atom(Atom atom) const { return m_atoms[static_cast<size_t>(atom)]; }
    bool broken() const { return xcb_connection_has_error(m_connection) != 0; }
    // Whether the server speaks RandR 1.5 (monitors).
    bool has_randr_monitors() const { return m_randr_monitors; }
    // Whether the server keeps windows' own pictures off the screen (Composite 0.2: named pixmaps).
    bool has_composite() const { return m_composite; }

    // Redirects the window (automatic: the server still shows it as before) until unredirect() or
    // until this connection closes, so that its pixmap holds the whole window whatever covers it.
    core::Result<void> redirect(xcb_window_t window);
    void unredirect(xcb_window_t window);
    // A pixmap of this connection holding the redirected, mapped window's picture as it is now and
    // as it goes on being drawn (border included), until the window is resized, unmapped or freed.
    core::Result<xcb_pixmap_t> name_pixmap(xcb_window_t window);
    void free_pixmap(xcb_pixmap_t pixmap);

    // The property's value, nothing when the window lacks it, an error when the window is gone.
    core::Result<std::optional<Property>> property(xcb_window_t window, xcb_atom_t property,
                                                   xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY);

    // An RGBA picture of a rectangle of a drawable; the rectangle must lie inside the drawable
    // and, for a window, on the screen.
    core::Result<Picture> get_image(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width,
                                    uint16_t height);
    // The rectangle as the server gives it, read in place: a BGRX image in one of a few
    // shared-memory segments of this connection, which the Image holds until its last copy is gone.
    // While every segment is held, an error (the stream has no room for another picture). Other
    // pixel formats, or a server without shared memory, give an RGBA picture.
    core::Result<Image> get_image_in_place(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width,
                                           uint16_t height);
    // Frees the segment that get_image reads through: a pooled connection holds none between
    // callers, so that no screen-sized buffer outlives the capture that needed it.
    void release_shm_segment();

  private:
    struct SharedSegment;
    struct Layout {
        bool bgrx = false;
        size_t stride = 0;
    };

    Connection(xcb_connection_t* connection, xcb_screen_t* screen);
    core::Result<Layout> layout(size_t size, uint8_t depth, xcb_visualid_t visual, uint16_t width,
                                uint16_t height) const;
    std::shared_ptr<SharedSegment> free_segment(size_t size);
    core::Result<void> intern_atoms();
    bool ensure_shm_segment(size_t size);
    core::Result<Picture> get_image_plain(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width,
                                          uint16_t height);
    core::Result<Picture> get_image_shm(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width,
                                        uint16_t height);
    core::Result<Picture> convert(const uint8_t* data, size_t size, uint8_t depth, xcb_visualid_t visual,
                                  uint16_t width, uint16_t height) const;

    xcb_connection_t* m_connection;
    xcb_screen_t* m_screen;
    std::vector<xcb_atom_t> m_atoms;
    bool m_randr_monitors = false;
    bool m_composite = false;
    bool m_shm_usable = false;
    uint32_t m_shm_segment = 0;
    int m_shm_id = -1;
    uint8_t* m_shm_memory = nullptr;
    size_t m_shm_size = 0;
    std::vector<std::shared_ptr<SharedSegment>> m_segments; // for get_image_in_place
};

// Describes an X protocol error for a log line or an Error.
std::string describe_x_error(const xcb_generic_error_t* error);

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
// A reply (or any other block) that xcb hands over for us to free.
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// Takes what one xcb_*_reply call gave, as in
//     take_reply(xcb_get_geometry_reply(c, cookie, &error), &error, "cannot read {}", id)
// (`error` is read only here, after the call has set it). Frees both; an X error or a lost
// connection becomes an Error that starts with `what`.
template <typename T, typename... Args>
core::Result<Reply<T>> take_reply(T* reply, xcb_generic_error_t** error, fmt::format_string<Args...> what,
                                  Args&&... args) {
    Reply<T> owned(reply);
    Reply<xcb_generic_error_t> failure(*error);
    if (failure)
        return core::make_error("{}: {}", fmt::format(what, std::forward<Args>(args)...),
                                describe_x_error(failure.get()));
    if (!owned)
        return core::make_error("{}: connection lost", fmt::format(what, std::forward<Args>(args)...));
    return owned;
}

} // namespace tarnwick::capture::x11
