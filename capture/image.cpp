#include "capture/image.h"

#include "capture/picture_pool.h"

namespace tarnwick::capture {

Image::Image(Picture picture) : width(picture.width), height(picture.height), stride(std::size_t{width} * 4) {
    const bool whole = picture.rgba.size() >= stride * height;
    auto* held = new std::vector<std::uint8_t>(std::move(picture.rgba));
    keep = std::shared_ptr<const void>(held, [](const void* buffer) {
        auto* owned = static_cast<std::vector<std::uint8_t>*>(const_cast<void*>(buffer));
        give_back_picture_buffer(std::move(*owned));
        delete owned;
    });
    // A picture short of its size stays unreadable (valid() is false) rather than read past its end.
    if (whole)
        pixels = held->data();
}

} // namespace tarnwick::capture
