#include "capture/picture_pool.h"

#include <mutex>

namespace tarnwick::capture {

// A stream circulates three pictures: one being captured, one waiting, one being encoded.
static constexpr std::size_t KEPT = 4;

struct KeptBuffers {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> buffers;
};

// Never destroyed: detached capture and encoder threads may still hand buffers back while the
// exit handlers run.
static KeptBuffers& kept() {
    static auto* kept = new KeptBuffers;
    return *kept;
}

std::vector<std::uint8_t> take_picture_buffer(std::size_t bytes) {
    std::vector<std::uint8_t> buffer;
    {
        auto& pool = kept();
        std::lock_guard lock(pool.mutex);
        for (auto it = pool.buffers.begin(); it != pool.buffers.end(); ++it)
            if (it->size() == bytes) {
                buffer = std::move(*it);
                pool.buffers.erase(it);
                return buffer;
            }
    }
    buffer.resize(bytes);
    return buffer;
}

void give_back_picture_buffer(std::vector<std::uint8_t> buffer) {
    if (buffer.empty())
        return;
    auto& pool = kept();
    std::lock_guard lock(pool.mutex);
    if (pool.buffers.size() >= KEPT)
        pool.buffers.erase(pool.buffers.begin()); // the oldest size is the least likely to come back
    pool.buffers.push_back(std::move(buffer));
}

} // namespace tarnwick::capture
