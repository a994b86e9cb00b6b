#pragma once

#include "capture/picture.h"
#include "capture/x11/display.h"
#include "core/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What can be shared: the screens and windows of this X11 session, their thumbnails, and the way
// back from a source id to a screen or a window. Nothing is remembered between calls.
namespace tarnwick::capture {

enum class SourceKind { Screen, Window };

// A screen ("screen:" + monitor id) or a window ("window:" + window id).
struct SourceRef {
    SourceKind kind = SourceKind::Screen;
    uint32_t id = 0;
    bool operator==(const SourceRef&) const = default;
};

// One capturable screen or window, fields in the order of its JSON form.
struct SourceInfo {
    std::string id;
    SourceKind kind = SourceKind::Screen;
    std::string name;
    std::optional<std::string> app;
    std::optional<uint32_t> pid;
    uint32_t width = 0; // screens in logical pixels, windows as the capture layer reports them
    uint32_t height = 0;
    bool primary = false;
    std::optional<std::string> thumbnail; // a JPEG data URL
    bool operator==(const SourceInfo&) const = default;
};

// Whether this is an X11 session in which our own capture works (WAYLAND_DISPLAY absent,
// XDG_SESSION_TYPE not "wayland" in any case, DISPLAY present).
bool is_x11_session();
// The same rule over another environment; `lookup` gives a variable's value or nothing.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
bool is_x11_session(const EnvLookup& lookup);

// An unsigned 32-bit decimal number: an optional "+", then one or more digits, no overflow.
std::optional<uint32_t> parse_source_number(std::string_view text);

// The kind and number of a source id, without asking whether such a source exists now.
std::optional<SourceRef> parse_source_id(std::string_view id);

// The source that `id` names, when that monitor or window is listed now. Thread-safe.
std::optional<SourceRef> resolve_source(std::string_view id);

// The screens (primary first), then the windows (topmost first), with thumbnails fitted into
// thumbnail_width x thumbnail_width * 9 / 16 when asked. Never fails: what cannot be read is left
// out. Thread-safe; with thumbnails it runs 2 to 6 worker threads and waits for them.
std::vector<SourceInfo> list_sources(bool with_thumbnails, uint32_t thumbnail_width);

// The monitor facts that screen entries are made of.
struct MonitorQueries {
    std::function<core::Result<std::vector<uint32_t>>()> list;
    std::function<core::Result<x11::MonitorInfo>(uint32_t monitor)> info;
    std::function<core::Result<float>()> scale;
    std::function<core::Result<std::string>(uint32_t monitor)> output_name;
};
// The capture layer's answers.
MonitorQueries x11_monitor_queries();
// The screen entries, primary first, named after their place in the monitor list.
std::vector<SourceInfo> screen_sources(const MonitorQueries& queries = x11_monitor_queries());

// The entries of the windows that may be shared, each with its stacking position, from a window
// list that runs topmost first.
std::vector<std::pair<uint32_t, SourceInfo>> window_sources(std::span<const uint32_t> windows);
// One window's entry, or nothing when it is minimised, untitled, smaller than 64 x 64, ours, or
// its title or size cannot be read.
std::optional<SourceInfo> window_source(uint32_t window);

// How many thumbnail workers run for this many usable processors (nothing: unknown).
size_t thumbnail_workers(std::optional<unsigned> processors);
// The entries per worker: entries / workers rounded up, at least 1.
size_t thumbnail_chunk_size(size_t entries, size_t workers);

// A JPEG data URL of the picture fitted into box_width x box_width * 9 / 16, or nothing when
// there is no picture or it cannot be resized or encoded.
std::optional<std::string> make_thumbnail(const Picture* picture, uint32_t box_width);
// Fills the thumbnails of consecutive chunks of `sources` on one unnamed thread per chunk and
// returns once all have finished. A worker that cannot be started ends the program.
void spawn_thumbnail_workers(std::vector<SourceInfo>& sources, size_t chunk_size, uint32_t box_width);
void fill_thumbnails(std::span<SourceInfo> chunk, uint32_t box_width);

// A screen's logical side: the physical side divided by the scale factor in 32-bit floating
// point, whole part, 0 for a result that is not a number.
uint32_t logical_side(uint16_t physical, float scale);

} // namespace tarnwick::capture
