/*
 * Raises the process's soft descriptor limit towards its hard limit, capped by the kernel's
 * nr_open read from procfs, and never lowers it.
 */
#include "core/descriptor_limit.h"

#include "core/text_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace tarnwick::core {

// The kernel's own default for nr_open.
static constexpr rlim_t DEFAULT_NR_OPEN = 1024 * 1024;

rlim_t raised_soft_limit(const rlimit& current, rlim_t ceiling) {
    // Example: hard 524288 with nr_open 1048576 gives 524288, and an infinite hard limit takes the
    // ceiling; the max with rlim_cur keeps a soft limit that is already higher.
    rlim_t wanted = current.rlim_max == RLIM_INFINITY ? ceiling : std::min(current.rlim_max, ceiling);
    return std::max(wanted, current.rlim_cur);
}

static rlim_t nr_open() {
    auto text = read_file("/proc/sys/fs/nr_open", 64);
    if (!text)
        return DEFAULT_NR_OPEN;
    rlim_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // An unreadable file, text that does not parse, or zero falls back to the default; from_chars
    // stops at the trailing newline.
    return error == std::errc() && value > 0 ? value : DEFAULT_NR_OPEN;
}

Result<rlim_t> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return make_error("cannot read the descriptor limit: {}", std::strerror(errno));
    rlim_t wanted = raised_soft_limit(limit, nr_open());
    if (wanted == limit.rlim_cur)
        return limit.rlim_cur;
    rlimit raised{wanted, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
        return make_error("cannot raise the descriptor limit to {}: {}", wanted, std::strerror(errno));
    return wanted;
}

} // namespace tarnwick::core
