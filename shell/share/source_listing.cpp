/*
 * Turns capture sources into the compact JSON the picker page reads, and runs the loop that keeps
 * sending fresh lists to the main thread. source_json builds one entry, writing absent optionals
 * as null, and compact writes it on one line. serialize_source_list turns any JSON error into
 * "[]". source_listing_loop runs on its own thread and shares only the atomic flag with the main
 * thread. It reads that flag before the first listing, after each listing and between wait steps,
 * so the thread ends at the next check after the flag is cleared.
 */
#include "shell/share/source_listing.h"

#include "capture/x11/display.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

namespace tarnwick::shell {

using nlohmann::ordered_json;

// Width passed to the lister on every pass that asks for thumbnails.
static constexpr uint32_t picker_thumbnail_width = 320;
// 40 checks of 100 ms each make the roughly 4 seconds between refreshes, while a cleared flag is
// still seen within about 100 ms.
static constexpr int wait_checks = 40;
static constexpr std::chrono::milliseconds wait_step{100};

static ordered_json source_json(const capture::SourceInfo& source) {
    // Writes a present optional's value, or JSON null when it is empty; used for app, pid and
    // thumbnail.
    auto optional = [](const auto& value) { return value ? ordered_json(*value) : ordered_json(nullptr); };
    ordered_json entry;
    entry["id"] = source.id;
    entry["kind"] = source.kind == capture::SourceKind::Screen ? "screen" : "window";
    entry["name"] = source.name;
    entry["app"] = optional(source.app);
    entry["pid"] = optional(source.pid);
    entry["width"] = source.width;
    entry["height"] = source.height;
    entry["primary"] = source.primary;
    entry["thumbnail"] = optional(source.thumbnail);
    return entry;
}

static std::string compact(const ordered_json& value) {
    // An indent of -1 gives a single line with no added spaces, and the replace handler writes
    // invalid UTF-8 as U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string serialize_source_info(const capture::SourceInfo& source) {
    return compact(source_json(source));
}

std::string serialize_source_list(const std::vector<capture::SourceInfo>& sources) {
    try {
        ordered_json list = ordered_json::array();
        for (const auto& source : sources)
            list.push_back(source_json(source));
        return compact(list);
    } catch (const nlohmann::json::exception&) {
        return "[]";
    }
}

void source_listing_loop(const EventLoopProxy& proxy, const std::atomic<bool>& sources_running,
                         uint64_t picker_request, const SourceLister& lister) {
    // A picker that closed before this thread started gets no list at all, not even the first one.
    if (!sources_running)
        return;
    // Windows stay redirected between thumbnails while the picker is open, and no longer.
    const capture::x11::ThumbnailRedirects redirects;
    bool with_thumbnails = false;
    for (;;) {
        auto sources = lister(with_thumbnails, picker_thumbnail_width);
        // Checked after the listing, which can take a while, so a list made after the picker
        // closed is never sent.
        if (!sources_running)
            return;
        // A loop that has ended drops the list; the picker's flag ends this thread soon after.
        proxy.send(events::PickerSources{serialize_source_list(sources), picker_request});
        // Trace: pass 1 runs without thumbnails, sends, sets the flag and loops at once; pass 2
        // runs with thumbnails, sends, then waits about 4 s before pass 3 and every later pass.
        if (!with_thumbnails) {
            with_thumbnails = true;
            continue;
        }
        for (int i = 0; i < wait_checks; ++i) {
            if (!sources_running)
                return;
            std::this_thread::sleep_for(wait_step);
        }
    }
}

} // namespace tarnwick::shell
