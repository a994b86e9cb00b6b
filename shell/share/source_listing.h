#pragma once

#include "capture/sources.h"
#include "shell/app/user_event.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The picker's list of capturable sources: its JSON form and the thread that keeps it fresh.
namespace tarnwick::shell {

// {"id","kind","name","app","pid","width","height","primary","thumbnail"} in this order, compact,
// absent values as null. Bytes that are not UTF-8 come out as U+FFFD.
std::string serialize_source_info(const capture::SourceInfo& source);
// A compact JSON array of the entries in list order; "[]" if it cannot be written.
std::string serialize_source_list(const std::vector<capture::SourceInfo>& sources);

using SourceLister = std::function<std::vector<capture::SourceInfo>(bool with_thumbnails, uint32_t width)>;

// The body of thread "capture-sources": sends PickerSources for `picker_request` at once without
// thumbnails, at once again with them, then about every 4 seconds, until `sources_running` is
// cleared (seen within about 100 ms while waiting; a list made meanwhile is not sent).
void source_listing_loop(const EventLoopProxy& proxy, const std::atomic<bool>& sources_running,
                         uint64_t picker_request, const SourceLister& lister = capture::list_sources);

} // namespace tarnwick::shell
