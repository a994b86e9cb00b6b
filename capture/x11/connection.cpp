/*
 * Wraps one xcb connection. open connects, picks the default screen, interns the window-manager
 * atoms, and probes RandR 1.5, Composite 0.2 and MIT-SHM. get_image copies a rectangle into an
 * RGBA Picture through one reusable shared-memory segment, or through plain GetImage once shared
 * memory has failed. get_image_in_place hands out BGRX Images from a pool of at most two segments,
 * and each segment stays busy until the last copy of its Image is gone. layout checks the server's
 * pixel format and computes the row stride; convert uses it to turn any supported 16- or 32-bit
 * true-colour layout into RGBA.
 */
#include "capture/x11/connection.h"

#include "capture/frames.h"
#include "capture/picture_pool.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

namespace tarnwick::capture::x11 {

using core::make_error;
using core::Result;

namespace {

// The order must match the Atom enum, because atom() indexes m_atoms by the enum's value.
constexpr std::array<std::string_view, 7> atom_names = {
    "_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME", "_NET_WM_PID", "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",      "WM_STATE",     "UTF8_STRING",
};

// Where a colour channel sits in a pixel value.
struct Channel {
    unsigned shift = 0;
    unsigned bits = 0;
};

// Finds the lowest set bit and the run of ones above it: mask 0xf800 gives shift 11, bits 5. Bits
// above a gap after that run are ignored. A zero mask gives shift 0, bits 0.
Channel channel_of(uint32_t mask) {
    Channel channel;
    if (mask == 0)
        return channel;
    while (!(mask & 1)) {
        mask >>= 1;
        ++channel.shift;
    }
    while (mask & 1) {
        mask >>= 1;
        ++channel.bits;
    }
    return channel;
}

// A wide channel keeps its top 8 bits: 10 bits at 1023 become 255.
uint8_t extract(uint32_t pixel, Channel channel) {
    if (channel.bits == 0)
        return 0;
    uint32_t value = (pixel >> channel.shift) & ((1u << channel.bits) - 1);
    if (channel.bits >= 8)
        return static_cast<uint8_t>(value >> (channel.bits - 8));
    // Spread a narrow channel over the whole byte (5 bits: 31 -> 255).
    return static_cast<uint8_t>(value * 255 / ((1u << channel.bits) - 1));
}

// Searches every screen and depth and returns the first visual with this id, or nullptr.
const xcb_visualtype_t* find_visual(const xcb_setup_t* setup, xcb_visualid_t id) {
    for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens)) {
        for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem;
             xcb_depth_next(&depths)) {
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
                 xcb_visualtype_next(&visuals)) {
                if (visuals.data->visual_id == id)
                    return visuals.data;
            }
        }
    }
    return nullptr;
}

// The first pixmap format of that depth, or nullptr.
const xcb_format_t* find_format(const xcb_setup_t* setup, uint8_t depth) {
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
        if (formats.data->depth == depth)
            return formats.data;
    }
    return nullptr;
}

// The common case: 32-bit pixels 0x00RRGGBB in little-endian byte order (B, G, R, X in memory).
void convert_bgrx_rows(const uint8_t* source, size_t stride, uint16_t width, uint16_t height,
                       uint8_t* target) {
    // Rows without padding are converted in one call; otherwise each row is converted on its own,
    // so the padding bytes at the end of each row are skipped.
    if (stride == size_t{width} * 4)
        return bgrx_to_rgba(source, target, size_t{width} * height);
    for (size_t row = 0; row < height; ++row)
        bgrx_to_rgba(source + row * stride, target + row * size_t{width} * 4, width);
}

// Maps every page of a fresh segment in one call: the encoder's first read of a new segment would
// otherwise fault once per page, which costs ten times as much (30 ms against 3 ms for a 1080p
// screen here). The pages then exist before the server writes, so its faults need no zeroing
// either. A kernel without MADV_POPULATE_READ (before 5.14) just faults them in as they come.
void map_pages(void* memory, size_t size) {
    madvise(memory, size, MADV_POPULATE_READ);
}

} // namespace

std::string describe_x_error(const xcb_generic_error_t* error) {
    static constexpr std::array<std::string_view, 18> names = {
        "",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
        "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
        "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation",
    };
    // Core error codes 1 to 17 get their name as well; higher codes, such as extension errors, get
    // only the number.
    if (error->error_code < names.size())
        return fmt::format("X error {} ({})", error->error_code, names[error->error_code]);
    return fmt::format("X error {}", error->error_code);
}

Result<std::unique_ptr<Connection>> Connection::open() {
    int screen_number = 0;
    xcb_connection_t* connection = nullptr;
    {
        // xcb_connect reads the authority file through libXau, whose file name lives in a static
        // buffer: two threads connecting at once would race on it.
        static std::mutex connecting;
        std::lock_guard lock(connecting);
        // A null display name makes xcb read the DISPLAY environment variable; screen_number
        // receives the screen that DISPLAY names.
        connection = xcb_connect(nullptr, &screen_number);
    }
    // xcb_connect returns a connection object even when it fails, and that object must still be
    // disconnected.
    if (int code = xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return make_error("cannot connect to the X server: error {}", code);
    }
    xcb_screen_t* screen = nullptr;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Walks the screen list to the index that xcb_connect reported.
    for (int i = 0; screens.rem; ++i, xcb_screen_next(&screens)) {
        if (i == screen_number)
            screen = screens.data;
    }
    if (!screen) {
        xcb_disconnect(connection);
        return make_error("the X server has no screen {}", screen_number);
    }
    // The constructor is private, so make_unique cannot reach it. From here on, an early return
    // destroys the Connection, and the destructor disconnects.
    std::unique_ptr<Connection> result(new Connection(connection, screen));
    TRY(result->intern_atoms());

    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
    if (randr && randr->present) {
        // Announcing 1.5 is what lets the server answer GetMonitors.
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
        // A reply of 1.6 counts, 1.4 does not; without RandR the flag stays false.
        result->m_randr_monitors = version && (version->major_version > 1 ||
                                               (version->major_version == 1 && version->minor_version >= 5));
    }
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(connection, &xcb_composite_id);
    if (composite && composite->present) {
        // NameWindowPixmap came with 0.2.
        Reply<xcb_composite_query_version_reply_t> version(xcb_composite_query_version_reply(
            connection, xcb_composite_query_version(connection, 0, 2), nullptr));
        // Any major version above 0 counts, as does 0.2 or later.
        result->m_composite = version && (version->major_version > 0 || version->minor_version >= 2);
    }
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
    if (shm && shm->present) {
        Reply<xcb_shm_query_version_reply_t> version(
            xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr));
        // Any version reply counts here. Whether the server can really attach this process's
        // segments is learned on the first attach.
        result->m_shm_usable = version != nullptr;
    }
    return result;
}

Connection::Connection(xcb_connection_t* connection, xcb_screen_t* screen)
    : m_connection(connection), m_screen(screen) {}

// A shared-memory segment that images read in place live in. Unmapped once the connection and every
// Image of it are gone; `busy` while an Image holds it.
struct Connection::SharedSegment {
    uint8_t* memory = nullptr;
    size_t size = 0;
    uint32_t id = 0; // the server's name for it
    std::atomic<bool> busy{false};
    // Both m_segments and every Image's keep deleter hold the shared_ptr, so the memory stays
    // mapped until the last holder lets go.
    ~SharedSegment() { shmdt(memory); }
};

// One being encoded and one waiting for the encoder. With both held, the hand-over is full and a
// new grab would be dropped: there is no picture to take then. Each segment costs a first touch of
// every page on both sides, so no more are made than the stream holds at once.
static constexpr size_t SHARED_SEGMENTS = 2;

Connection::~Connection() {
    // Detaches the pool segments on the server's side while the connection still exists. Memory
    // that an Image still holds stays mapped until that Image goes.
    for (const auto& segment : m_segments)
        xcb_shm_detach(m_connection, segment->id);
    release_shm_segment();
    xcb_disconnect(m_connection);
}

Result<void> Connection::intern_atoms() {
    std::array<xcb_intern_atom_cookie_t, atom_names.size()> cookies;
    // All seven requests go out before any reply is read, so interning costs one round trip
    // instead of seven.
    for (size_t i = 0; i < atom_names.size(); ++i)
        cookies[i] = xcb_intern_atom(m_connection, 0, atom_names[i].size(), atom_names[i].data());
    m_atoms.resize(atom_names.size());
    bool failed = false;
    // Every reply is collected even after a failure, so none is left waiting on the connection.
    for (size_t i = 0; i < atom_names.size(); ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(m_connection, cookies[i], nullptr));
        if (!reply)
            failed = true;
        else
            m_atoms[i] = reply->atom;
    }
    if (failed)
        return make_error("cannot intern the window-manager atoms");
    return {};
}

Result<std::optional<Connection::Property>> Connection::property(xcb_window_t window, xcb_atom_t name,
                                                                 xcb_atom_t type) {
    // Up to 16 MiB, far more than any property this layer reads.
    auto cookie = xcb_get_property(m_connection, 0, window, name, type, 0, 1u << 22);
    xcb_generic_error_t* error = nullptr;
    auto reply = TRY(take_reply(xcb_get_property_reply(m_connection, cookie, &error), &error,
                                "cannot read a property of window {}", window));
    // A reply of type None means the window has no such property.
    if (reply->type == XCB_ATOM_NONE)
        return std::nullopt;
    Property property;
    property.type = reply->type;
    property.format = reply->format;
    auto* value = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
    // The length xcb reports here is in bytes, whatever the format.
    property.bytes.assign(value, value + xcb_get_property_value_length(reply.get()));
    return property;
}

Result<void> Connection::redirect(xcb_window_t window) {
    if (!m_composite)
        return make_error("cannot redirect window {}: the X server has no Composite extension", window);
    // The checked request waits for the server's answer, so a failure shows up here rather than as
    // a stray event later.
    Reply<xcb_generic_error_t> error(xcb_request_check(
        m_connection,
        xcb_composite_redirect_window_checked(m_connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
    if (error)
        return make_error("cannot redirect window {}: {}", window, describe_x_error(error.get()));
    return {};
}

void Connection::unredirect(xcb_window_t window) {
    // A window that is gone took its redirection with it; the error that comes back is dropped.
    xcb_composite_unredirect_window(m_connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    // Flushed because the request is unchecked and may otherwise sit in the output buffer.
    xcb_flush(m_connection);
}

Result<xcb_pixmap_t> Connection::name_pixmap(xcb_window_t window) {
    // The id is chosen on the client side; the pixmap that it names must be released with
    // free_pixmap.
    xcb_pixmap_t pixmap = xcb_generate_id(m_connection);
    Reply<xcb_generic_error_t> error(xcb_request_check(
        m_connection, xcb_composite_name_window_pixmap_checked(m_connection, window, pixmap)));
    if (error)
        return make_error("cannot name the pixmap of window {}: {}", window, describe_x_error(error.get()));
    return pixmap;
}

void Connection::free_pixmap(xcb_pixmap_t pixmap) {
    xcb_free_pixmap(m_connection, pixmap);
    xcb_flush(m_connection);
}

Result<Picture> Connection::get_image(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width,
                                      uint16_t height) {
    // An empty area is refused before any request is sent.
    if (width == 0 || height == 0)
        return make_error("cannot capture an empty area");
    if (m_shm_usable) {
        // Needs 4 bytes per pixel: 1920x1080 needs 8294400 bytes. If the segment cannot be set up,
        // shared memory is off for this call and every later one, so the plain request is used.
        if (ensure_shm_segment(size_t{width} * height * 4))
            return get_image_shm(drawable, x, y, width, height);
    }
    return get_image_plain(drawable, x, y, width, height);
}

bool Connection::ensure_shm_segment(size_t size) {
    // A segment at least as large is reused, so a smaller capture keeps the larger segment.
    if (m_shm_memory && m_shm_size >= size)
        return true;
    release_shm_segment();
    // A private key and mode 0600 make the segment reachable only by its id and by this user.
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
        m_shm_usable = false;
        return false;
    }
    void* memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        m_shm_usable = false;
        return false;
    }
    map_pages(memory, size);
    uint32_t segment = xcb_generate_id(m_connection);
    Reply<xcb_generic_error_t> error(
        xcb_request_check(m_connection, xcb_shm_attach_checked(m_connection, segment, id, 0)));
    // Marked for removal at once: the kernel frees it when both sides have detached.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        // A server that cannot see our segments (another IPC namespace, a remote display).
        shmdt(memory);
        m_shm_usable = false;
        return false;
    }
    // The id, server name, address and size are set only after a successful attach, so
    // m_shm_memory is non-null only for an attached segment.
    m_shm_id = id;
    m_shm_segment = segment;
    m_shm_memory = static_cast<uint8_t*>(memory);
    m_shm_size = size;
    return true;
}

std::shared_ptr<Connection::SharedSegment> Connection::free_segment(size_t size) {
    // Takes the first idle segment. If it is too small, it is dropped, and at most one segment is
    // dropped per call. The acquire load pairs with the release in an Image's keep deleter, so the
    // encoder's reads finish before the server writes again.
    for (auto it = m_segments.begin(); it != m_segments.end(); ++it) {
        if ((*it)->busy.load(std::memory_order_acquire))
            continue;
        if ((*it)->size >= size)
            return *it;
        // Too small for this size: make room for a new one.
        xcb_shm_detach(m_connection, (*it)->id);
        m_segments.erase(it);
        break;
    }
    // With every slot held by a busy segment, nothing is returned, and get_image_in_place reports
    // that every image is still held.
    if (m_segments.size() >= SHARED_SEGMENTS)
        return nullptr;
    // Failures from here on leave shared memory enabled and return nothing, so the caller falls
    // back to a copied picture.
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0)
        return nullptr;
    void* memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    map_pages(memory, size);
    auto segment = std::make_shared<SharedSegment>();
    segment->memory = static_cast<uint8_t*>(memory);
    segment->size = size;
    segment->id = xcb_generate_id(m_connection);
    Reply<xcb_generic_error_t> error(
        xcb_request_check(m_connection, xcb_shm_attach_checked(m_connection, segment->id, id, 0)));
    shmctl(id, IPC_RMID, nullptr);
    // Dropping the segment on a failed attach runs its destructor, which unmaps it.
    if (error)
        return nullptr;
    m_segments.push_back(segment);
    return segment;
}

Result<Image> Connection::get_image_in_place(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width,
                                             uint16_t height) {
    if (width == 0 || height == 0)
        return make_error("cannot capture an empty area");
    auto segment = m_shm_usable ? free_segment(size_t{width} * height * 4) : nullptr;
    // A full pool of busy segments is an error. Any other lack of a segment falls back to a copied
    // RGBA picture.
    if (!segment && m_shm_usable && m_segments.size() >= SHARED_SEGMENTS)
        return make_error("cannot capture drawable {}: every image is still held", drawable);
    if (!segment)
        return get_image(drawable, x, y, width, height);
    auto cookie = xcb_shm_get_image(m_connection, drawable, x, y, width, height, ~0u,
                                    XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0);
    xcb_generic_error_t* error = nullptr;
    auto reply = TRY(take_reply(xcb_shm_get_image_reply(m_connection, cookie, &error), &error,
                                "cannot capture drawable {}", drawable));
    // Trusts the server's size only as far as the segment reaches.
    if (reply->size > segment->size)
        return make_error("cannot capture drawable {}: image larger than its buffer", drawable);
    const Layout format = TRY(layout(reply->size, reply->depth, reply->visual, width, height));
    // Other pixel formats are copied out into RGBA at once. The segment is not marked busy, so it
    // can be used again immediately.
    if (!format.bgrx) {
        return Image(TRY(convert(segment->memory, reply->size, reply->depth, reply->visual, width, height)));
    }
    Image image;
    image.pixels = segment->memory;
    image.width = width;
    image.height = height;
    image.stride = format.stride;
    image.order = resize::PixelOrder::Bgrx;
    // The aliasing shared_ptr points at the segment's memory but frees nothing: its deleter only
    // clears busy. The copy of segment inside the deleter keeps the mapping alive even after the
    // Connection is destroyed.
    segment->busy.store(true, std::memory_order_relaxed);
    // The segment goes back once the encoder has read it; the server writes into it only then.
    image.keep = std::shared_ptr<const void>(
        segment->memory, [segment](const void*) { segment->busy.store(false, std::memory_order_release); });
    return image;
}

void Connection::release_shm_segment() {
    // Does nothing when no segment is held, so it can be called any number of times.
    if (!m_shm_memory)
        return;
    xcb_shm_detach(m_connection, m_shm_segment);
    // Flushed so that the server detaches without waiting for the next request; with the segment
    // already marked for removal, the kernel frees it once both sides have detached.
    xcb_flush(m_connection);
    shmdt(m_shm_memory);
    // Cleared so that the next ensure_shm_segment makes a fresh segment.
    m_shm_memory = nullptr;
    m_shm_size = 0;
    m_shm_id = -1;
}

Result<Picture> Connection::get_image_shm(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width,
                                          uint16_t height) {
    auto cookie = xcb_shm_get_image(m_connection, drawable, x, y, width, height, ~0u,
                                    XCB_IMAGE_FORMAT_Z_PIXMAP, m_shm_segment, 0);
    xcb_generic_error_t* error = nullptr;
    auto reply = TRY(take_reply(xcb_shm_get_image_reply(m_connection, cookie, &error), &error,
                                "cannot capture drawable {}", drawable));
    // Trusts the server's size only as far as the segment reaches.
    if (reply->size > m_shm_size)
        return make_error("cannot capture drawable {}: image larger than its buffer", drawable);
    // convert copies out of the segment, so the segment can be reused as soon as this returns.
    return convert(m_shm_memory, reply->size, reply->depth, reply->visual, width, height);
}

Result<Picture> Connection::get_image_plain(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width,
                                            uint16_t height) {
    auto cookie = xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u);
    xcb_generic_error_t* error = nullptr;
    auto reply = TRY(take_reply(xcb_get_image_reply(m_connection, cookie, &error), &error,
                                "cannot capture drawable {}", drawable));
    // The reply is freed on return, and convert has already copied its pixels into the Picture.
    return convert(xcb_get_image_data(reply.get()), xcb_get_image_data_length(reply.get()), reply->depth,
                   reply->visual, width, height);
}

Result<Connection::Layout> Connection::layout(size_t size, uint8_t depth, xcb_visualid_t visual_id,
                                              uint16_t width, uint16_t height) const {
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    const xcb_format_t* format = find_format(setup, depth);
    // A visual id of 0 stands for the screen's root visual.
    const xcb_visualtype_t* visual = find_visual(setup, visual_id ? visual_id : m_screen->root_visual);
    if (!format || !visual)
        return make_error("cannot capture: unknown pixel format of depth {}", depth);
    unsigned bpp = format->bits_per_pixel;
    // Only 16 and 32 bits per pixel are handled; a 24-bit packed format is refused.
    if (bpp != 32 && bpp != 16)
        return make_error("cannot capture: {} bits per pixel are not supported", bpp);
    if (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR && visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)
        return make_error("cannot capture: only true-colour visuals are supported");
    unsigned pad = format->scanline_pad ? format->scanline_pad : 32;
    // Rows are rounded up to the scanline pad. At 16 bits per pixel with a 32-bit pad, width 1365
    // gives 21840 bits, rounded up to 21888 bits, which is 2736 bytes.
    size_t stride = (size_t{width} * bpp + pad - 1) / pad * pad / 8;
    if (size < stride * height)
        return make_error("cannot capture: short image ({} bytes for {}x{})", size, width, height);
    bool little_endian = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    // The fast path needs 32-bit pixels in LSB-first order with exactly these masks, so each pixel
    // sits in memory as B, G, R, X.
    bool bgrx = bpp == 32 && little_endian && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
                visual->blue_mask == 0xff;
    return Layout{bgrx, stride};
}

Result<Picture> Connection::convert(const uint8_t* data, size_t size, uint8_t depth, xcb_visualid_t visual_id,
                                    uint16_t width, uint16_t height) const {
    const auto [bgrx, stride] = TRY(layout(size, depth, visual_id, width, height));
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    const xcb_visualtype_t* visual = find_visual(setup, visual_id ? visual_id : m_screen->root_visual);
    // layout has already found this format, so the lookup cannot come back null here.
    const unsigned bpp = find_format(setup, depth)->bits_per_pixel;
    const bool little_endian = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    Picture picture;
    picture.width = width;
    picture.height = height;
    // The buffer comes from the picture pool, where fill_thumbnails gives buffers back.
    picture.rgba = take_picture_buffer(size_t{width} * height * 4);
    if (bgrx) {
        convert_bgrx_rows(data, stride, width, height, picture.rgba.data());
        return picture;
    }

    Channel red = channel_of(visual->red_mask);
    Channel green = channel_of(visual->green_mask);
    Channel blue = channel_of(visual->blue_mask);
    size_t bytes = bpp / 8;
    for (size_t row = 0; row < height; ++row) {
        const uint8_t* in = data + row * stride;
        uint8_t* out = picture.rgba.data() + row * size_t{width} * 4;
        for (size_t i = 0; i < width; ++i, in += bytes, out += 4) {
            uint32_t pixel = 0;
            for (size_t b = 0; b < bytes; ++b) {
                // Assembles each pixel in the server's byte order: at 16 bits, LSB-first bytes
                // 0x1f and 0xf8 give 0xf81f, whose red bits under mask 0xf800 are 31, which
                // extract turns into 255.
                unsigned shift = little_endian ? 8 * b : 8 * (bytes - 1 - b);
                pixel |= uint32_t{in[b]} << shift;
            }
            out[0] = extract(pixel, red);
            out[1] = extract(pixel, green);
            out[2] = extract(pixel, blue);
            // The server's pixels carry no alpha, so every output pixel is opaque.
            out[3] = 255;
        }
    }
    return picture;
}

} // namespace tarnwick::capture::x11
