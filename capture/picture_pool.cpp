#include "capture/picture_pool.h"

#include <mutex>

namespace tarnwick::capture {

// A stream circulates three pictures: one being captured, one waiting, one being encoded.
static constexpr std::size_t KEPT = 4;

static std::mutex g_mutex;
static std::vector<std::vector<std::uint8_t>> g_kept;

std::vector<std::uint8_t> take_picture_buffer(std::size_t bytes) {
    std::vector<std::uint8_t> buffer;
    {
        std::lock_guard lock(g_mutex);
        for (auto it = g_kept.begin(); it != g_kept.end(); ++it)
            if (it->size() == bytes) {
                buffer = std::move(*it);
                g_kept.erase(it);
                return buffer;
            }
    }
    buffer.resize(bytes);
    return buffer;
}

void give_back_picture_buffer(std::vector<std::uint8_t> buffer) {
    if (buffer.empty())
        return;
    std::lock_guard lock(g_mutex);
    if (g_kept.size() >= KEPT)
        g_kept.erase(g_kept.begin()); // the oldest size is the least likely to come back
    g_kept.push_back(std::move(buffer));
}

} // namespace tarnwick::capture
