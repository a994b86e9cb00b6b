/*
 * Tests the capture pipeline: the frame message byte layout, capture_loop's pacing, time stamps,
 * failure counting and dropping of frames, and encode_loop's change detection, fitting and
 * full-queue handling. Most tests pass a PipelineClock of a now function and a sleep function, so
 * time is simulated. FakeClock moves only when the loop sleeps or a grab advances it, and
 * EncoderRun feeds encode_loop a closed hand-over channel preloaded with frames together with a
 * clock whose successive reads set each frame's time. Results are read from the frame queue's
 * receiver with try_recv until it is empty.
 */
#include "capture/pipeline.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <turbojpeg.h>

using namespace tarnwick::capture;
using namespace std::chrono_literals;

// A base well past MonoTime's zero, so T0 - 2ms is still a valid time point.
static const MonoTime T0 = MonoTime{} + 1000s;

// Reads size bytes starting at at as a little-endian unsigned number.
static std::uint64_t read_le(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value |= std::uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

// The time stamp is the 8 bytes from offset 9 onward.
static std::uint64_t timestamp_of(const FrameMessage& message) {
    return read_le(message.bytes, 9, 8);
}

static Picture solid(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
    return {w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, value)};
}

static std::vector<FrameMessage> drain(FrameReceiver& receiver) {
    std::vector<FrameMessage> out;
    while (auto message = receiver.try_recv())
        out.push_back(std::move(*message));
    return out;
}

// Byte 0 is 1, the width sits at bytes 1-4, the height at bytes 5-8, the time stamp at bytes 9-16,
// and the JPEG starts at byte 17.
TEST(FrameMessage, HasTheWireLayout) {
    const std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xd9};
    const auto message = make_frame_message(1280, 720, 0x0102030405060708ULL, jpeg);
    ASSERT_EQ(message.bytes.size(), 17u + jpeg.size());
    EXPECT_EQ(message.bytes[0], 1);
    EXPECT_EQ(read_le(message.bytes, 1, 4), 1280u);
    EXPECT_EQ(read_le(message.bytes, 5, 4), 720u);
    EXPECT_EQ(message.bytes[9], 0x08); // little-endian
    EXPECT_EQ(timestamp_of(message), 0x0102030405060708ULL);
    EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), message.bytes.begin() + 17));
    EXPECT_EQ(END_MARKER, 3);
}

// Time that moves only when the loop sleeps or a grab says it took long.
struct FakeClock {
    // Microseconds since T0. Sleeping sets the counter to the target only when the target is
    // later, so a deadline already past never moves time back.
    std::atomic<std::int64_t> us{0};
    PipelineClock clock{
        [this] { return T0 + std::chrono::microseconds(us.load()); },
        [this](MonoTime until) {
            const auto target = std::chrono::duration_cast<std::chrono::microseconds>(until - T0).count();
            if (target > us.load())
                us.store(target);
        },
    };
    void advance(std::int64_t by) { us += by; }
};

// The third config field is the rate (the interval test shows it), so 50 gives 20 ms. The fourth
// grab starts at 60,000 and returns at 110,000. The grab due at 80,000 then runs at once at
// 110,000, the tick at 100,000 is skipped, and pacing resumes 20 ms later at 130,000.
TEST(CaptureLoop, KeepsItsRhythmAndNeverCatchesUp) {
    FakeClock fake;
    std::vector<std::int64_t> calls;
    std::atomic<bool> stop{false};
    std::uint8_t shade = 0;
    CaptureFn grab = [&]() -> CaptureResult {
        calls.push_back(fake.us.load());
        if (calls.size() == 4)
            fake.advance(50'000); // a grab that takes two and a half intervals
        if (calls.size() == 9)
            stop = true;
        return solid(8, 8, shade++);
    };
    auto [sender, receiver] = make_frame_queue();
    capture_loop(grab, {8, 8, 50, 85}, std::move(sender), stop, T0, fake.clock);

    // 20 ms apart; the late grab is followed at once, the missed ticks are skipped, and the rhythm
    // restarts from the late grab's successor.
    const std::vector<std::int64_t> expected = {0,       20'000,  40'000,  60'000, 110'000,
                                                110'000, 130'000, 150'000, 170'000};
    EXPECT_EQ(calls, expected);

    const auto messages = drain(receiver);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(timestamp_of(messages.front()), 0u);
    for (std::size_t i = 1; i < messages.size(); ++i)
        EXPECT_LE(timestamp_of(messages[i - 1]), timestamp_of(messages[i]));
    // The sender is moved into the loop, so once the loop returns the receiver sees the queue
    // closed.
    EXPECT_EQ(receiver.recv().error(), RecvError::Closed); // the encoder is gone once the loop returns
}

TEST(CaptureLoop, StampsEachFrameWhenItsGrabReturns) {
    // Grabs take 4 ms each and their pictures need fitting, which the encoder does later: every
    // frame carries the instant its grab returned.
    FakeClock fake;
    std::vector<std::uint64_t> returned;
    std::atomic<bool> stop{false};
    // Stamps count from the loop's start, 2 ms before T0, which is why each recorded return time
    // adds 2,000 µs to the fake counter.
    const MonoTime started = T0 - 2ms;
    CaptureFn grab = [&]() -> CaptureResult {
        fake.advance(4'000);
        returned.push_back(static_cast<std::uint64_t>(fake.us.load() + 2'000));
        stop = returned.size() == 6;
        return solid(64, 48, static_cast<std::uint8_t>(returned.size() * 40));
    };
    auto [sender, receiver] = make_frame_queue();
    capture_loop(grab, {32, 24, 50, 85}, std::move(sender), stop, started, fake.clock);
    const auto messages = drain(receiver);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(read_le(messages.front().bytes, 1, 4), 32u); // fitted by the encoder
    for (const auto& message : messages) {
        const std::uint64_t stamp = timestamp_of(message);
        const bool near_a_grab = std::ranges::any_of(
            returned, [&](std::uint64_t at) { return (stamp > at ? stamp - at : at - stamp) <= 1'000; });
        EXPECT_TRUE(near_a_grab) << stamp;
    }
    EXPECT_NEAR(double(timestamp_of(messages.front())), double(returned.front()), 1'000);
}

TEST(CaptureLoop, IntervalIsAWholeDivisionOfASecond) {
    // The interval is 1,000,000 µs divided by the rate, rounded down: 7 gives 142,857 and 60 gives
    // 16,666. A grab that returns no picture neither ends the loop nor shifts the pacing.
    for (auto [fps, interval] : {std::pair{1u, 1'000'000}, {7u, 142'857}, {30u, 33'333}, {60u, 16'666}}) {
        FakeClock fake;
        std::vector<std::int64_t> calls;
        std::atomic<bool> stop{false};
        CaptureFn grab = [&]() -> CaptureResult {
            calls.push_back(fake.us.load());
            stop = calls.size() == 3;
            return std::nullopt;
        };
        capture_loop(grab, {8, 8, fps, 85}, make_frame_queue().first, stop, T0, fake.clock);
        EXPECT_EQ(calls, (std::vector<std::int64_t>{0, interval, 2 * interval})) << fps << " fps";
    }
}

TEST(CaptureLoop, EndsAtTheThirdFailureInARow) {
    // e = failure, n = no picture, p = picture; only an unbroken run of three ends the loop.
    const std::string script = "eeneepeee";
    FakeClock fake;
    std::size_t turn = 0;
    std::atomic<bool> stop{false};
    CaptureFn grab = [&]() -> CaptureResult {
        const char step = turn < script.size() ? script[turn] : 'p';
        ++turn;
        if (step == 'e')
            return tarnwick::core::make_error("window gone");
        if (step == 'n')
            return std::nullopt;
        return solid(4, 4, 1);
    };
    auto [sender, receiver] = make_frame_queue();
    capture_loop(grab, {4, 4, 60, 85}, std::move(sender), stop, T0, fake.clock);
    EXPECT_EQ(turn, script.size());
    EXPECT_EQ(drain(receiver).size(), 1u);
    EXPECT_EQ(receiver.recv().error(), RecvError::Closed);
}

TEST(CaptureLoop, StopsWhenTheConnectionIsGone) {
    std::atomic<bool> stop{false};
    int turns = 0;
    auto [sender, receiver] = make_frame_queue();
    // The receiver is dropped before the loop starts, and the real clock is used here.
    receiver.reset();
    CaptureFn grab = [&]() -> CaptureResult {
        ++turns;
        return solid(4, 4, static_cast<std::uint8_t>(turns));
    };
    capture_loop(grab, {4, 4, 60, 85}, std::move(sender), stop, MonoClock::now());
    // The encoder leaves at its first message; a grab soon after finds the hand-over closed.
    EXPECT_LE(turns, 10);
}

// 100 frames per second with the real clock for about 0.8 s. Nothing reads the queue, so it ends
// exactly full. The upper bound allows one grab per 10 ms elapsed plus two.
TEST(CaptureLoop, DropsFramesWhileThePageStopsReadingAndKeepsItsPace) {
    std::atomic<bool> stop{false};
    std::atomic<int> grabs{0};
    CaptureFn grab = [&]() -> CaptureResult {
        return solid(32, 32, static_cast<std::uint8_t>(++grabs)); // every picture differs
    };
    auto [sender, receiver] = make_frame_queue();
    const auto started = MonoClock::now();
    std::thread capture([&, sender = std::move(sender)]() mutable {
        capture_loop(grab, {32, 32, 100, 85}, std::move(sender), stop, started);
    });
    std::this_thread::sleep_for(800ms);
    stop = true;
    capture.join();
    const auto elapsed = MonoClock::now() - started;
    // 100 per second: well past the 48 that may wait, and never behind the clock by much.
    EXPECT_GE(grabs.load(), 60);
    EXPECT_LE(grabs.load(), elapsed / 10ms + 2);
    EXPECT_EQ(drain(receiver).size(), FRAME_QUEUE_CAPACITY);
}

// The clock read once per frame taken: each frame carries its "now" as an offset from T0, and a
// hook can act just before that frame is encoded.
struct EncoderRun {
    // The second field of each captured frame is its index, which encode_loop places in the time
    // stamp, so each message shows which frame it came from.
    struct Step {
        Picture picture;
        std::int64_t now_ms;
    };
    std::vector<Step> steps;
    std::function<void(std::size_t)> before_frame;

    std::vector<FrameMessage> run(FrameReceiver& receiver, FrameSender sender, std::uint32_t max = 64) {
        // Room for every step, so no try_send here fails. reset closes the sending side, so
        // encode_loop ends after the last frame.
        auto [handover, handover_end] = make_channel<CapturedFrame>(steps.size() + 1);
        for (std::size_t i = 0; i < steps.size(); ++i)
            handover.try_send(CapturedFrame{steps[i].picture, i});
        handover.reset();
        std::size_t reads = 0;
        // The first read returns T0 for the loop's start. Read k then calls the hook for frame k -
        // 1 and returns that frame's time. Sleeping does nothing.
        PipelineClock clock{[&] {
                                const std::size_t read = reads++;
                                if (read == 0)
                                    return T0;
                                if (before_frame)
                                    before_frame(read - 1);
                                return T0 + std::chrono::milliseconds(steps[read - 1].now_ms);
                            },
                            [](MonoTime) {}};
        encode_loop(std::move(handover_end), std::move(sender), max, max, 85, clock);
        return drain(receiver);
    }
};

static std::vector<std::uint64_t> timestamps(const std::vector<FrameMessage>& messages) {
    std::vector<std::uint64_t> out;
    for (const auto& m : messages)
        out.push_back(timestamp_of(m));
    return out;
}

TEST(EncodeLoop, SendsAnUnchangedPictureOnceASecond) {
    const Picture a = solid(16, 16, 10), b = solid(16, 16, 200);
    // Frame 0 is sent at once, and frames 1 and 2 repeat it within the second. Frame 3 at exactly
    // 1000 ms is sent as the once-a-second repeat. b (frame 4) is a change, and a again (frame 5)
    // differs from b. Frame 6 repeats frame 5 after only 100 ms and is skipped.
    EncoderRun run{{{a, 0}, {a, 500}, {a, 999}, {a, 1000}, {b, 1100}, {a, 1200}, {a, 1300}}, {}};
    auto [sender, receiver] = make_frame_queue();
    const auto messages = run.run(receiver, std::move(sender));
    // Frames are numbered by their time stamps: the first is due at once, a repeat after 1 s.
    EXPECT_EQ(timestamps(messages), (std::vector<std::uint64_t>{0, 3, 4, 5}));
}

TEST(EncodeLoop, FitsThePictureAndEncodesAJpegOfThatSize) {
    // 320 x 90 into a 64 box scales by 0.2 to 64 x 18. The header and the JPEG inside must give
    // the same size.
    Picture wide{320, 90, std::vector<std::uint8_t>(320 * 90 * 4)};
    for (std::size_t i = 0; i < wide.rgba.size(); ++i)
        wide.rgba[i] = static_cast<std::uint8_t>(i * 7);
    EncoderRun run{{{wide, 0}}, {}};
    auto [sender, receiver] = make_frame_queue();
    const auto messages = run.run(receiver, std::move(sender), 64);
    ASSERT_EQ(messages.size(), 1u);
    const auto& bytes = messages[0].bytes;
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(read_le(bytes, 1, 4), 64u);
    EXPECT_EQ(read_le(bytes, 5, 4), 18u);
    tjhandle decoder = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    EXPECT_EQ(tjDecompressHeader3(decoder, bytes.data() + 17, bytes.size() - 17, &w, &h, &sub, &space), 0);
    tjDestroy(decoder);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 18);
}

TEST(EncodeLoop, AFullQueueDropsTheMessageAndTheSamePictureCountsAsChanged) {
    EncoderRun run;
    for (int i = 0; i < int(FRAME_QUEUE_CAPACITY); ++i)
        run.steps.push_back({solid(8, 8, static_cast<std::uint8_t>(i)), 0});
    const Picture x = solid(8, 8, 250);
    run.steps.push_back({x, 10}); // the queue is full: dropped
    run.steps.push_back({x, 20}); // the page took one meanwhile: the same picture goes out
    auto [sender, receiver] = make_frame_queue();
    std::vector<FrameMessage> taken;
    // Runs just before frame capacity + 1, the second x, so one slot is free when that frame is
    // encoded. Because the first x was dropped, it was never recorded as sent, and the identical
    // picture counts as new.
    run.before_frame = [&](std::size_t frame) {
        if (frame == FRAME_QUEUE_CAPACITY + 1)
            taken.push_back(std::move(*receiver.try_recv()));
    };
    // A limit of 8 equals the picture size, so nothing is scaled.
    const auto rest = run.run(receiver, std::move(sender), 8);
    ASSERT_EQ(taken.size(), 1u);
    ASSERT_EQ(rest.size(), FRAME_QUEUE_CAPACITY);
    EXPECT_EQ(timestamp_of(rest.back()), FRAME_QUEUE_CAPACITY + 1);
}

TEST(EncodeLoop, EndsWhenTheConnectionIsGoneAndDropsUnreadablePictures) {
    auto [handover, handover_end] = make_channel<CapturedFrame>(4);
    // 10 bytes is far short of 8 x 8 x 4. This picture is dropped without ending the loop, since
    // the frames after it are still read.
    handover.try_send(CapturedFrame{Picture{8, 8, std::vector<std::uint8_t>(10)}, 0}); // too short: dropped
    handover.try_send(CapturedFrame{solid(8, 8, 1), 1});
    handover.try_send(CapturedFrame{solid(8, 8, 2), 2});
    handover.reset();
    auto [sender, receiver] = make_frame_queue();
    std::size_t reads = 0;
    // The receiver is closed on the third clock read, so sending the second good picture fails.
    PipelineClock clock{[&] {
                            if (++reads == 3) // just before the second picture
                                receiver.reset();
                            return T0;
                        },
                        [](MonoTime) {}};
    // Three frames wait; leaving after the second shows that the closed frame queue ended the loop.
    encode_loop(std::move(handover_end), std::move(sender), 8, 8, 85, clock);
    EXPECT_EQ(reads, 3u);
}
