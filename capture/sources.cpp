/*
 * Lists the screens and windows an X11 session can share, and turns a "screen:N" or "window:N" id
 * back into a source that is listed now. Screen entries are built from the four MonitorQueries
 * functions, so any set of answers can be passed in. Window entries come from the capture layer's
 * window list; each window is filtered by window_source and tagged with its stacking position.
 * list_sources puts screens before windows and can then fill thumbnails on worker threads, sized
 * from the processors this thread may use.
 */
#include "capture/sources.h"

#include "capture/x11/display.h"
#include "core/log.h"
#include "core/utf8.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sched.h>
#include <unistd.h>

namespace tarnwick::capture {

// Compares byte by byte, folding only A to Z to lower case; strings of different lengths are never
// equal, and non-ASCII bytes must match exactly.
static bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// A Wayland sign wins over DISPLAY: with WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "Wayland" in any
// case, the answer is false even when DISPLAY is set.
bool is_x11_session(const EnvLookup& lookup) {
    if (lookup("WAYLAND_DISPLAY"))
        return false;
    if (auto type = lookup("XDG_SESSION_TYPE"); type && equals_ignoring_ascii_case(*type, "wayland"))
        return false;
    // Only presence counts: a DISPLAY set to an empty value still gives true.
    return lookup("DISPLAY").has_value();
}

bool is_x11_session() {
    // An unset variable becomes nullopt; a set but empty one becomes an empty string.
    return is_x11_session([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value)
            return std::nullopt;
        return std::string(value);
    });
}

// Digits only, after at most one "+": "+" alone, "-1" and " 7" are refused, while leading zeros
// pass ("007" is 7).
std::optional<uint32_t> parse_source_number(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after every digit, so the 64-bit value never exceeds UINT32_MAX * 10 + 9 and
        // cannot wrap; "4294967296" stops here at its last digit.
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::optional<SourceRef> parse_source_id(std::string_view id) {
    // Splits at the first colon, so "screen:1:2" leaves "1:2" as the number and is refused; the
    // kind must match "window" or "screen" exactly, case included.
    size_t colon = id.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto number = parse_source_number(id.substr(colon + 1));
    if (!number)
        return std::nullopt;
    std::string_view kind = id.substr(0, colon);
    if (kind == "window")
        return SourceRef{SourceKind::Window, *number};
    if (kind == "screen")
        return SourceRef{SourceKind::Screen, *number};
    return std::nullopt;
}

std::optional<SourceRef> resolve_source(std::string_view id) {
    auto source = parse_source_id(id);
    if (!source)
        return std::nullopt;
    // Checks the id against the current list of its kind, so a closed window, a removed monitor,
    // or a list that cannot be read all give nothing.
    auto listed = source->kind == SourceKind::Window ? x11::window_list() : x11::monitor_list();
    if (!listed || std::ranges::find(*listed, source->id) == listed->end())
        return std::nullopt;
    return source;
}

// Example: 2560 at scale 1.25 gives 2048, and 1366 at 1.5 gives 910.67, so 910. A negative
// quotient, or 0 divided by 0 (NaN), gives 0.
uint32_t logical_side(uint16_t physical, float scale) {
    float value = static_cast<float>(physical) / scale;
    if (std::isnan(value) || value <= 0)
        return 0;
    // The float constant rounds to 2^32, so anything from there up, including the infinity of a
    // zero scale, stops here before the cast.
    if (value >= 4294967295.0f)
        return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

static constexpr uint32_t smallest_window_side = 64;

std::optional<SourceInfo> window_source(uint32_t window) {
    // A minimised state that cannot be read counts as not minimised; a missing title or size drops
    // the window, a missing pid does not.
    if (x11::is_minimised(window).value_or(false))
        return std::nullopt;
    auto title = x11::window_title(window);
    if (!title)
        return std::nullopt;
    auto size = x11::window_size(window);
    if (!size)
        return std::nullopt;
    auto pid = x11::window_pid(window);
    // The trimmed title is the entry's name, so a title of only white space counts as untitled.
    std::string_view name = core::trim_white_space(*title);
    if (name.empty())
        return std::nullopt;
    if (size->width < smallest_window_side || size->height < smallest_window_side)
        return std::nullopt;
    // Leaves out this process's own windows, matched by pid.
    if (pid && *pid == static_cast<uint32_t>(::getpid()))
        return std::nullopt;

    SourceInfo info;
    info.id = "window:" + std::to_string(window);
    info.kind = SourceKind::Window;
    info.name = std::string(name);
    if (auto app = x11::window_app_name(window); app && !app->empty())
        info.app = std::move(*app);
    if (pid)
        info.pid = *pid;
    info.width = size->width;
    info.height = size->height;
    return info;
}

std::vector<std::pair<uint32_t, SourceInfo>> window_sources(std::span<const uint32_t> windows) {
    std::vector<std::pair<uint32_t, SourceInfo>> sources;
    for (size_t index = 0; index < windows.size(); ++index) {
        auto info = window_source(windows[index]);
        if (!info)
            continue;
        // The list runs topmost first, so its own order gives the stacking positions.
        auto position = static_cast<uint32_t>(windows.size() - 1 - index);
        // Example: with three windows listed, the topmost (index 0) gets position 2 and the bottom
        // one gets 0; list_sources sorts by descending position.
        sources.emplace_back(position, std::move(*info));
    }
    return sources;
}

MonitorQueries x11_monitor_queries() {
    return {x11::monitor_list, x11::monitor_info, x11::scale_factor, x11::output_name};
}

std::vector<SourceInfo> screen_sources(const MonitorQueries& queries) {
    std::vector<SourceInfo> screens;
    auto monitors = queries.list();
    if (!monitors)
        return screens;
    // position counts every monitor in the list, skipped ones too: if the second monitor's info
    // fails, the third is still "Screen 3".
    for (size_t index = 0; index < monitors->size(); ++index) {
        uint32_t id = (*monitors)[index];
        size_t position = index + 1;
        auto for_width = queries.info(id);
        // A scale that cannot be read counts as 1.0, which keeps physical pixels.
        uint32_t width = for_width ? logical_side(for_width->width, queries.scale().value_or(1.0f)) : 0;
        auto for_height = queries.info(id);
        uint32_t height = for_height ? logical_side(for_height->height, queries.scale().value_or(1.0f)) : 0;
        if (!for_width || !for_height)
            continue;
        auto for_primary = queries.info(id);
        SourceInfo info;
        info.id = "screen:" + std::to_string(id);
        info.kind = SourceKind::Screen;
        info.name = "Screen " + std::to_string(position);
        if (auto output = queries.output_name(id))
            info.app = std::move(*output);
        info.width = width;
        info.height = height;
        // When the monitor's info cannot be read here, the first monitor in the list is taken as
        // primary.
        info.primary = for_primary ? for_primary->primary : position == 1;
        screens.push_back(std::move(info));
    }
    // The sort is stable, so primary screens come first and the rest keep their list order.
    std::ranges::stable_sort(screens,
                             [](const SourceInfo& a, const SourceInfo& b) { return a.primary > b.primary; });
    return screens;
}

// An unknown count gives 4; a known one is clamped to 2 to 6, so 1 processor gives 2 workers and
// 16 give 6.
size_t thumbnail_workers(std::optional<unsigned> processors) {
    if (!processors)
        return 4;
    return std::clamp<size_t>(*processors, 2, 6);
}

// Example: 10 entries over 4 workers gives chunks of 3, and 0 entries gives 1 rather than 0.
// workers must not be 0.
size_t thumbnail_chunk_size(size_t entries, size_t workers) {
    return std::max<size_t>(1, (entries + workers - 1) / workers);
}

static std::optional<unsigned> usable_processors() {
    // Counts the CPUs the calling thread may run on (pid 0), not all of the machine's; a failed
    // call or an empty set gives nothing.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return std::nullopt;
    int count = CPU_COUNT(&set);
    if (count <= 0)
        return std::nullopt;
    return static_cast<unsigned>(count);
}

// "35.2ms": the duration in the largest unit that keeps it at or above 1, with the digits it needs.
static std::string format_duration(std::chrono::nanoseconds duration) {
    auto count = static_cast<double>(duration.count());
    auto [value, unit] = count >= 1e9   ? std::pair{count / 1e9, "s"}
                         : count >= 1e6 ? std::pair{count / 1e6, "ms"}
                         : count >= 1e3 ? std::pair{count / 1e3, "µs"}
                                        : std::pair{count, "ns"};
    // Six decimals, then trailing zeros and a bare point are cut: 2e9 ns gives "2.000000", then
    // "2", then "2s".
    std::string text = fmt::format("{:.6f}", value);
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text + unit;
}

std::vector<SourceInfo> list_sources(bool with_thumbnails, uint32_t thumbnail_width) {
    auto began = std::chrono::steady_clock::now();
    std::vector<SourceInfo> sources = screen_sources();

    std::vector<std::pair<uint32_t, SourceInfo>> windows;
    if (auto listed = x11::window_list())
        windows = window_sources(*listed);
    // Descending stacking position puts the topmost window first; a window list that cannot be
    // read leaves only the screens.
    std::ranges::stable_sort(windows, [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [position, info] : windows)
        sources.push_back(std::move(info));

    if (with_thumbnails) {
        size_t workers = thumbnail_workers(usable_processors());
        // Chunks split the finished vector, screens included, so the thumbnails are filled only
        // once the list is complete.
        spawn_thumbnail_workers(sources, thumbnail_chunk_size(sources.size(), workers), thumbnail_width);
    }
    TW_DEBUG("tarnwick_capture", "{} capture sources in {}", sources.size(),
             format_duration(std::chrono::steady_clock::now() - began));
    return sources;
}

} // namespace tarnwick::capture
