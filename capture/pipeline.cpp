/*
 * Builds a stream's wire messages and runs its two threads. capture_loop grabs through a
 * CaptureFn, which stream_grabs builds from a shared-memory grabber or from capture_frame, and
 * hands each Image with its time stamp through a one-slot channel to encode_loop. encode_loop
 * fits, hashes, compresses and queues FrameMessages. The threads share only that channel and the
 * clock. Closing the hand-over sender is what ends the encoder, so capture_loop must close it
 * before joining. Neither loop waits on a full queue.
 */
#include "capture/pipeline.h"

#include "capture/stream_encoder.h"
#include "capture/x11/display.h"
#include "core/thread.h"

#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <thread>
#include <utility>

namespace tarnwick::capture {

using std::chrono::microseconds;

// Writes the low `bytes` bytes of `value`, least significant first; e.g. 0x0780 with 4 bytes gives
// 80 07 00 00.
static void put_le(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The 17-byte header sits at fixed offsets (kind at 0, width at 1, height at 5, time stamp at 9)
// with the JPEG right after it; the buffer is sized once, so no write moves it.
FrameMessage make_frame_message(std::uint32_t width, std::uint32_t height, std::uint64_t timestamp_us,
                                std::span<const std::uint8_t> jpeg) {
    FrameMessage message;
    message.bytes.resize(FRAME_HEADER_SIZE + jpeg.size());
    std::uint8_t* out = message.bytes.data();
    out[0] = FRAME_KIND_PICTURE;
    put_le(out + 1, width, 4);
    put_le(out + 5, height, 4);
    put_le(out + 9, timestamp_us, 8);
    // An empty JPEG gives a header-only message; the copy is skipped because an empty span's data
    // pointer may be null.
    if (!jpeg.empty())
        std::memcpy(out + FRAME_HEADER_SIZE, jpeg.data(), jpeg.size());
    return message;
}

// A failed grab is not an error of the source: it becomes nullopt, no picture this time, so
// capture_loop neither counts it as a failure nor stops.
static CaptureResult grabbed(core::Result<Picture> picture) {
    if (!picture)
        return std::nullopt;
    return Image(std::move(*picture));
}

CaptureResult capture_frame(const SourceRef& source) {
    switch (source.kind) {
    case SourceKind::Screen: {
        auto monitors = x11::monitor_list();
        if (!monitors)
            return std::unexpected(std::move(monitors).error());
        // Checked before grabbing, so a monitor that is no longer listed ends the stream as a
        // failure instead of producing endless turns with no picture.
        if (std::find(monitors->begin(), monitors->end(), source.id) == monitors->end())
            return core::make_error("monitor {} is gone", source.id);
        return grabbed(x11::capture_monitor(source.id));
    }
    case SourceKind::Window: {
        // The title tells whether the window still exists.
        if (auto title = x11::window_title(source.id); !title)
            return std::unexpected(std::move(title).error());
        // Only a window confirmed as minimised skips the turn; if its state cannot be read, the
        // grab is tried anyway.
        if (auto minimised = x11::is_minimised(source.id); minimised && *minimised)
            return std::nullopt;
        return grabbed(x11::capture_window(source.id));
    }
    }
    std::unreachable();
}

// The grabber is opened once for the whole stream. std::function needs a copyable body, so the
// move-only grabber goes into a shared_ptr that every copy of the function keeps alive. If opening
// fails for either kind, each call falls back to a full capture_frame.
CaptureFn stream_grabs(const SourceRef& source) {
    if (source.kind == SourceKind::Screen) {
        if (auto grabber = x11::ScreenGrabber::open()) {
            std::shared_ptr<x11::ScreenGrabber> shared = std::move(*grabber);
            return [shared, id = source.id]() -> CaptureResult { return shared->grab(id); };
        }
    }
    if (source.kind == SourceKind::Window) {
        if (auto grabber = x11::WindowGrabber::open(source.id)) {
            std::shared_ptr<x11::WindowGrabber> shared = std::move(*grabber);
            return [shared]() -> CaptureResult { return shared->grab(); };
        }
    }
    return [source] { return capture_frame(source); };
}

const PipelineClock& monotonic_clock() {
    static const PipelineClock clock{
        [] { return MonoClock::now(); },
        [](MonoTime until) { std::this_thread::sleep_until(until); },
    };
    return clock;
}

// Returns zero for any time not after the start, so a clock read taken around the stream's start
// never wraps the unsigned stamp.
static std::uint64_t micros_since(MonoTime started, MonoTime now) {
    if (now <= started)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<microseconds>(now - started).count());
}

void encode_loop(Receiver<CapturedFrame> handover, FrameSender frames, std::uint32_t max_width,
                 std::uint32_t max_height, std::uint8_t quality, const PipelineClock& clock) {
    using namespace std::chrono_literals;
    // Without an encoder the loop returns at once and drops `handover`; capture_loop stops when
    // its hand-over reports Closed.
    auto encoder = StreamEncoder::create();
    if (!encoder)
        return;
    // Ten seconds back, so that the first picture is always due.
    MonoTime last_sent = clock.now() - 10s;
    std::uint64_t last_hash = 0;
    while (auto frame = handover.recv()) {
        const MonoTime now = clock.now();
        const auto fitted = encoder->fit(frame->image, max_width, max_height);
        // Skips a picture whose fitted hash matches the last sent one unless a second has passed.
        // E.g. sent at 0 ms, the same hash at 400 ms is skipped and at 1000 ms it is sent again,
        // so a still picture costs one message a second. A failed fit also skips the picture.
        if (!fitted || (fitted->hash == last_hash && now - last_sent < 1s))
            continue;
        // The page is behind: compressing a picture that could only be dropped is wasted work.
        if (frames.is_full())
            continue;
        auto jpeg = encoder->compress(frame->image, quality);
        if (!jpeg)
            continue;
        const Size size = fitted->size;
        // The message carries the fitted size, not the size of the grab.
        switch (frames.try_send(make_frame_message(size.width, size.height, frame->timestamp_us, *jpeg))) {
        case SendResult::Sent:
            // Only a message that was actually queued moves last_sent and last_hash.
            last_sent = now;
            last_hash = fitted->hash;
            break;
        case SendResult::Full:
            // Dropped: the same picture counts as changed next time.
            break;
        case SendResult::Closed:
            return;
        }
    }
}

void capture_loop(const CaptureFn& capture, const CaptureParams& params, FrameSender frames,
                  const std::atomic<bool>& stop_flag, MonoTime started, const PipelineClock& clock) {
    // A single slot means the encoder has at most one picture waiting, so grabs never pile up
    // behind a slow encoder.
    auto [handover, handover_end] = make_channel<CapturedFrame>(1);
    // std::function wants a copyable body; the receiving end travels in a shared holder, so a thread
    // that cannot start takes it down with it and the first hand-over finds the queue closed.
    auto encoder_end = std::make_shared<Receiver<CapturedFrame>>(std::move(handover_end));
    auto encoder_frames = std::make_shared<FrameSender>(std::move(frames));
    auto encoder =
        core::spawn_thread("capture-encode", [encoder_end, encoder_frames, params, &clock]() mutable {
            encode_loop(std::move(*encoder_end), std::move(*encoder_frames), params.max_width,
                        params.max_height, params.quality, clock);
        });
    // Released here so the thread's lambda holds the only owners; if the thread never ran, the
    // receiver and the sender go with its lambda.
    encoder_end.reset();
    encoder_frames.reset();

    // E.g. fps 30 gives 33333 us; fps 0 is taken as 1, one grab a second.
    const microseconds interval{1'000'000 / std::max<std::uint32_t>(params.fps, 1)};
    MonoTime next = clock.now();
    int failures = 0;
    while (!stop_flag.load()) {
        if (clock.now() < next)
            clock.sleep_until(next);
        next += interval;
        // Never catch up: after a slow grab the next follows at once and the rhythm restarts.
        const MonoTime before = clock.now();
        if (next < before)
            next = before;

        auto grabbed = capture();
        if (!grabbed) {
            // Three failures in a row end the stream. A success or a no-picture turn resets the
            // count, so fail, fail, nullopt, fail keeps going.
            if (++failures >= 3)
                break;
            continue;
        }
        failures = 0;
        if (!*grabbed)
            continue;
        // Stamped after the grab has returned, in microseconds since `started`.
        CapturedFrame frame{std::move(**grabbed), micros_since(started, clock.now())};
        // A Full slot is never waited for, and the next turn grabs a fresh picture; Closed means
        // the encoder has ended.
        if (handover.try_send(std::move(frame)) == SendResult::Closed)
            break;
    }

    // Closing the hand-over first lets encode_loop's recv end; joining before that would wait
    // forever on an encoder blocked in recv.
    handover.reset();
    if (encoder)
        encoder->join();
    // The stream's pictures and buffers went into its threads' malloc arenas: give them back.
    malloc_trim(0);
}

void capture_loop(const SourceRef& source, const CaptureParams& params, FrameSender frames,
                  const std::atomic<bool>& stop_flag, MonoTime started) {
    capture_loop(stream_grabs(source), params, std::move(frames), stop_flag, started);
}

} // namespace tarnwick::capture
