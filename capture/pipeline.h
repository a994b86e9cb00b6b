#pragma once

#include "capture/channel.h"
#include "capture/frames.h"
#include "capture/image.h"
#include "capture/sources.h"
#include "core/error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// The capture and encode pipeline of one stream: the capture thread grabs pictures at the stream's
// rate and hands them over as they came to its encoder thread ("capture-encode"), which fits,
// hashes and encodes them and queues FrameMessages for the connection thread.
namespace tarnwick::capture {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// One binary WebSocket message, little-endian: kind 1 (u8), width (u32), height (u32), time stamp in
// microseconds (u64), then the JPEG data.
struct FrameMessage {
    std::vector<std::uint8_t> bytes;
};

inline constexpr std::uint8_t FRAME_KIND_PICTURE = 1;
inline constexpr std::size_t FRAME_HEADER_SIZE = 17;
// Sent by the connection as one binary message when the capture has ended.
inline constexpr std::uint8_t END_MARKER = 3;
// At most this many encoded messages wait for the connection; more are dropped.
inline constexpr std::size_t FRAME_QUEUE_CAPACITY = 48;

FrameMessage make_frame_message(std::uint32_t width, std::uint32_t height, std::uint64_t timestamp_us,
                                std::span<const std::uint8_t> jpeg);

using FrameSender = Sender<FrameMessage>;
using FrameReceiver = Receiver<FrameMessage>;

// The stream's frame queue (48 messages): the encoder sends, the connection receives.
inline std::pair<FrameSender, FrameReceiver> make_frame_queue() {
    return make_channel<FrameMessage>(FRAME_QUEUE_CAPACITY);
}

// A grab and its capture time: microseconds from the stream's start to the moment the grab
// returned. Fitting comes later, on the encoder thread, so the stamp is the grab's own.
struct CapturedFrame {
    Image image;
    std::uint64_t timestamp_us = 0;
};

struct CaptureParams {
    std::uint32_t max_width = 0;
    std::uint32_t max_height = 0;
    std::uint32_t fps = 30; // at least 1
    std::uint8_t quality = 85;
};

// A grab, no picture this time (nullopt), or a failure (the source is gone).
using CaptureResult = core::Result<std::optional<Image>>;
using CaptureFn = std::function<CaptureResult()>;

// One grab of a screen or window from the X11 capture layer. A screen no longer listed, or a window
// that no longer exists, is a failure; a failed grab or a minimised window is no picture this time.
CaptureResult capture_frame(const SourceRef& source);
// The grabs of one stream, read in place from the server's shared memory by a grabber of the
// stream's own: a screen, or a window's own picture kept whole by Composite. capture_frame when
// that cannot start (a window on a server without Composite is then read off the screen).
CaptureFn stream_grabs(const SourceRef& source);

// Time as the loops see it; tests put a fake clock here. Both functions must be thread-safe.
struct PipelineClock {
    std::function<MonoTime()> now;
    std::function<void(MonoTime)> sleep_until;
};
const PipelineClock& monotonic_clock();

// The body of thread "capture": grabs at params.fps, never catching up on missed frames, through a
// one-slot hand-over queue to thread "capture-encode" (encode_loop), which alone holds `frames`.
// Ends when `stop_flag` is set (read once per turn), at the third failed grab in a row, or when the
// encoder is gone; returns after the encoder thread has ended.
void capture_loop(const CaptureFn& capture, const CaptureParams& params, FrameSender frames,
                  const std::atomic<bool>& stop_flag, MonoTime started,
                  const PipelineClock& clock = monotonic_clock());
// The same for a screen or window, grabbed with stream_grabs(source).
void capture_loop(const SourceRef& source, const CaptureParams& params, FrameSender frames,
                  const std::atomic<bool>& stop_flag, MonoTime started);

// The body of thread "capture-encode". Unchanged pictures are sent once a second; a full `frames`
// queue drops the message. Ends when `handover` is closed and empty, or `frames` is closed. Reads
// the clock once on entry and once per frame taken, as the frame's time of encoding.
void encode_loop(Receiver<CapturedFrame> handover, FrameSender frames, std::uint32_t max_width,
                 std::uint32_t max_height, std::uint8_t quality,
                 const PipelineClock& clock = monotonic_clock());

} // namespace tarnwick::capture
