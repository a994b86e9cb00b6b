/*
 * Builds JPEG data-URL thumbnails for listed screen and window sources. spawn_thumbnail_workers
 * cuts the source list into chunks and runs fill_thumbnails on each chunk in its own thread. Each
 * worker reads the window and monitor lists once, captures each source of its chunk through
 * source_picture, and shrinks and encodes the capture with make_thumbnail. It then hands the pixel
 * buffer back to the picture pool. A source that cannot be captured gets no thumbnail, and the
 * rest of its chunk goes on.
 */
#include "capture/frames.h"
#include "capture/picture_pool.h"
#include "capture/sources.h"
#include "capture/x11/display.h"
#include "core/panic.h"
#include "core/thread.h"

#include <algorithm>
#include <openssl/evp.h>
#include <thread>

namespace tarnwick::capture {

static constexpr int thumbnail_quality = 70;

static std::string base64(std::span<const uint8_t> bytes) {
    // Four characters per started group of three bytes: 5 bytes make 2 groups, so 8 characters.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(written));
    return text;
}

std::optional<std::string> make_thumbnail(const Picture* picture, uint32_t box_width) {
    if (!picture)
        return std::nullopt;
    // The box is 16:9 at the given width: a box_width of 320 gives a 320x180 box.
    Size size = fit_size(picture->width, picture->height, box_width, box_width * 9 / 16);
    auto pixels = resize_rgba(picture->rgba, picture->width, picture->height, size.width, size.height);
    if (!pixels)
        return std::nullopt;
    auto jpeg = encode_jpeg(*pixels, size.width, size.height, thumbnail_quality);
    if (!jpeg)
        return std::nullopt;
    return "data:image/jpeg;base64," + base64(*jpeg);
}

static std::optional<Picture> source_picture(const SourceInfo& source, const std::vector<uint32_t>& windows,
                                             const std::vector<uint32_t>& monitors) {
    // The number after the first colon of the id names the monitor or window; an id with no colon,
    // or no number after it, gets no picture.
    size_t colon = source.id.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    auto number = parse_source_number(std::string_view(source.id).substr(colon + 1));
    if (!number)
        return std::nullopt;
    auto listed = [&](const std::vector<uint32_t>& ids) {
        return std::ranges::find(ids, *number) != ids.end();
    };
    // Only a number found in the fresh list is captured, so a source that has gone since it was
    // listed yields nothing. Every kind other than Screen is treated as a window and captured
    // whole, from its own origin at its current size.
    if (source.kind == SourceKind::Screen) {
        if (!listed(monitors))
            return std::nullopt;
        auto picture = x11::capture_monitor(*number);
        return picture ? std::optional(std::move(*picture)) : std::nullopt;
    }
    if (!listed(windows))
        return std::nullopt;
    auto size = x11::window_size(*number);
    if (!size)
        return std::nullopt;
    auto picture = x11::capture_window_area(*number, 0, 0, size->width, size->height);
    return picture ? std::optional(std::move(*picture)) : std::nullopt;
}

void fill_thumbnails(std::span<SourceInfo> chunk, uint32_t box_width) {
    // A failed listing counts as empty, so every source in the chunk then gets no thumbnail.
    auto windows = x11::window_list().value_or(std::vector<uint32_t>{});
    auto monitors = x11::monitor_list().value_or(std::vector<uint32_t>{});
    for (SourceInfo& source : chunk) {
        auto picture = source_picture(source, windows, monitors);
        source.thumbnail = make_thumbnail(picture ? &*picture : nullptr, box_width);
        // Kept for the next listing's picture of the same size: a freed one would stay in this
        // short-lived worker's malloc arena.
        if (picture)
            give_back_picture_buffer(std::move(picture->rgba));
    }
}

void spawn_thumbnail_workers(std::vector<SourceInfo>& sources, size_t chunk_size, uint32_t box_width) {
    std::vector<std::thread> workers;
    for (size_t start = 0; start < sources.size(); start += chunk_size) {
        // Chunks are disjoint, so each thread writes only its own elements: 10 sources in chunks
        // of 4 give 4, 4 and 2. The spans point into sources, which must keep its size until the
        // joins below.
        std::span<SourceInfo> chunk(sources.data() + start, std::min(chunk_size, sources.size() - start));
        auto worker = core::spawn_thread("", [chunk, box_width] { fill_thumbnails(chunk, box_width); });
        if (!worker)
            core::panic(fmt::format("cannot start a thumbnail worker: {}", worker.error().message));
        workers.push_back(std::move(*worker));
    }
    for (std::thread& worker : workers)
        worker.join();
}

} // namespace tarnwick::capture
