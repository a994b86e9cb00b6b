/*
 * Runs the capture service end to end on a live X display. The suite starts one service on a local
 * port and registers stream tickets. It then launches a Node WebSocket client whose JSON report
 * the tests check: status, open and close times, pongs, and each message's kind, size and
 * timestamp. The service's clock is MonoClock plus a shared offset, so tests can age tickets
 * without waiting. Its log goes to a recording sink searched for exact lines. Frame timestamps are
 * in microseconds and client times in milliseconds.
 */
#include "capture/service.h"
#include "capture/x11/display.h"
#include "core/log.h"
#include "desktop_harness.h"

#include <cstdio>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <turbojpeg.h>

namespace tarnwick::capture {
namespace {

using nlohmann::json;
using testing::TestDisplay;
using testing::TestWindow;

// The origin the service is started with, which clients must send as their Origin.
constexpr const char* origin = "https://app.example.test";

// The mutex serialises write and has, since a test may search the log while the service is still
// logging.
class RecordingSink : public core::log::Sink {
  public:
    void write(const core::log::Record& record) override {
        std::lock_guard lock(m_mutex);
        // Each line is the record's target, a space and the message, the form the tests build for
        // has.
        m_lines.push_back(fmt::format("{} {}", record.target, record.message));
    }
    bool has(const std::string& line) {
        std::lock_guard lock(m_mutex);
        return std::ranges::find(m_lines, line) != m_lines.end();
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Runs the independent WebSocket client and gives what it saw.
json run_client(const std::string& arguments) {
    std::string client = std::string(TARNWICK_SOURCE_DIR) + "/tests/node/stream_client.mjs";
    // Merging stderr into the pipe puts a client crash or usage error into the output, and so into
    // "failed" below.
    std::string command = "node " + client + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return json{{"failed", "popen"}};
    std::string output;
    char chunk[4096];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        output.append(chunk, n);
    ::pclose(pipe);
    try {
        return json::parse(output);
    } catch (const json::exception&) {
        // Output that isn't JSON is kept whole, so a failing assertion's dump shows what the
        // client printed.
        return json{{"failed", output}};
    }
}

std::vector<json> pictures_of(const json& result) {
    std::vector<json> pictures;
    // A result without "messages" gives none. Kind 1 marks a picture, as against the end marker,
    // kind 3.
    for (const json& message : result.value("messages", json::array()))
        if (message.value("kind", 0) == 1)
            pictures.push_back(message);
    return pictures;
}

class ServiceDesktop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A fatal assertion here stops the suite before the service starts, because the client
        // needs the ws package.
        ASSERT_TRUE(std::filesystem::exists(std::string(TARNWICK_SOURCE_DIR) + "/tests/node/node_modules/ws"))
            << "run scripts/install-deps for the test client";
        sink = std::make_shared<RecordingSink>();
        core::log::set_sink(sink, core::log::Level::Debug);
        // The service reads time through this lambda, so setting clock_offset shifts its clock for
        // tickets and streams alike.
        auto started = start_capture_service(origin, [] { return MonoClock::now() + clock_offset.load(); });
        ASSERT_TRUE(started) << started.error().message;
        service = started->service;
        port = started->port;
    }

    static std::string screen_id() {
        auto monitors = x11::monitor_list();
        return monitors && !monitors->empty() ? "screen:" + std::to_string(monitors->front()) : "screen:0";
    }

    static std::string ticket_for(std::string source, uint32_t fps = 10, uint32_t max_width = 640,
                                  uint32_t max_height = 360, uint8_t quality = 85, bool audio = false) {
        // The request fields run source, max width, max height, fps, quality, audio, unlike this
        // function's parameter order; a failed registration yields an empty ticket.
        auto ticket =
            register_stream(*service, {std::move(source), max_width, max_height, fps, quality, audio});
        return ticket.value_or("");
    }

    static std::string url(const std::string& ticket, const std::string& rest = "") {
        // rest follows the ticket directly, for example "?page=1" as a query.
        return "--url ws://127.0.0.1:" + std::to_string(port) + "/stream/" + ticket + rest;
    }

    static std::string from_origin() { return std::string(" --origin ") + origin; }

    static inline std::shared_ptr<RecordingSink> sink;
    static inline std::shared_ptr<CaptureService> service;
    static inline uint16_t port = 0;
    // Atomic so the service can read the offset while a test changes it.
    static inline std::atomic<std::chrono::seconds> clock_offset{std::chrono::seconds(0)};
    // Per test, so each test has its own connection for the windows it makes.
    TestDisplay display;
};

TEST_F(ServiceDesktop, RefusesWrongHostOriginPathOrTicket) {
    std::string ticket = ticket_for(screen_id());
    struct Case {
        const char* name;
        std::string arguments;
        int status;
    };
    // A foreign Host or Origin, or no Origin, must give 403. A wrong path or a 48-character ticket
    // never registered must give 404, each with an empty body.
    const Case cases[] = {
        {"host", url(ticket) + from_origin() + " --host 127.0.0.2:" + std::to_string(port), 403},
        {"origin", url(ticket) + " --origin https://elsewhere.example.test", 403},
        {"no origin", url(ticket), 403},
        {"path", "--url ws://127.0.0.1:" + std::to_string(port) + "/other/" + ticket + from_origin(), 404},
        {"ticket", url(std::string(48, 'a')) + from_origin(), 404},
    };
    for (const auto& c : cases) {
        json result = run_client(c.arguments + " --duration 500");
        EXPECT_EQ(result.value("status", 0), c.status) << c.name << ": " << result.dump();
        EXPECT_EQ(result.value("body", "?"), "") << c.name;
    }
    // The refusals left the ticket alone; it works from localhost, once.
    json opened = run_client(url(ticket) + from_origin() + " --host localhost:" + std::to_string(port) +
                             " --duration 300");
    EXPECT_TRUE(opened.value("opened", false)) << opened.dump();
    // A used ticket is gone: opening it again gives 404, like an unknown one.
    json again = run_client(url(ticket) + from_origin() + " --duration 300");
    EXPECT_EQ(again.value("status", 0), 404) << again.dump();
}

TEST_F(ServiceDesktop, TicketExpiresAfterSixtySeconds) {
    std::string ticket = ticket_for(screen_id());
    // With the offset the service sees the ticket as at least 60 s old. The offset is cleared
    // right after the run, so the next tests see the real clock.
    clock_offset = std::chrono::seconds(60);
    json late = run_client(url(ticket) + from_origin() + " --duration 300");
    clock_offset = std::chrono::seconds(0);
    EXPECT_EQ(late.value("status", 0), 404) << late.dump();
}

TEST_F(ServiceDesktop, SendsFittedJpegFramesAndLogsTheStream) {
    // Named by process id so that concurrent runs don't mix their saved frames.
    auto folder = std::filesystem::temp_directory_path() / ("frames-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string source = screen_id();
    // Audio is asked for, but the log checks below expect "(sound: false)" and a notice that sound
    // sharing isn't available.
    std::string ticket = ticket_for(source, 10, 640, 360, 85, true);
    // The page's pings and texts are answered or ignored; they do not end the stream.
    json result = run_client(url(ticket, "?page=1") + from_origin() +
                             " --duration 1500 --ping-every 40 --save " + folder.string());
    auto pictures = pictures_of(result);
    ASSERT_FALSE(pictures.empty()) << result.dump();
    // One ping per 40 ms over 1.5 s is about 37 pings; more than 20 pongs shows the service
    // answered them while streaming.
    EXPECT_GT(result["pongs"].get<int>(), 20) << result.dump();
    EXPECT_FALSE(result["end"].get<bool>());
    EXPECT_GE(result.value("closedAt", 0), 1300) << "the client, not the service, ended the stream";
    // A still screen is sent about once a second, so a picture after 900 ms shows that repeat
    // arriving.
    EXPECT_GT(pictures.back()["at"].get<int>(), 900) << "the once-a-second frame still came";
    uint64_t previous = 0;
    for (const json& picture : pictures) {
        // 640x360 is the largest size the ticket allows, and every frame must be fitted to exactly
        // that.
        EXPECT_EQ(picture["width"], 640);
        EXPECT_EQ(picture["height"], 360);
        EXPECT_GT(picture["length"].get<int>(), 17);
        EXPECT_GE(picture["ts"].get<uint64_t>(), previous);
        previous = picture["ts"].get<uint64_t>();
    }
    // Timestamps never go backwards and start under 0.5 s, near the stream's start.
    EXPECT_LT(pictures.front()["ts"].get<uint64_t>(), 500'000u);

    // Each saved file is decoded in full, so a corrupt JPEG fails in its header or body, and its
    // size must be 640x360.
    tjhandle decoder = tjInitDecompress();
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::vector<unsigned char> jpeg(std::filesystem::file_size(entry.path()));
        FILE* file = std::fopen(entry.path().c_str(), "rb");
        ASSERT_EQ(std::fread(jpeg.data(), 1, jpeg.size(), file), jpeg.size());
        std::fclose(file);
        int width = 0, height = 0, subsampling = 0, colourspace = 0;
        ASSERT_EQ(tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                                      &colourspace),
                  0);
        std::vector<unsigned char> rgb(size_t(width) * height * 3);
        EXPECT_EQ(tjDecompress2(decoder, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0),
                  0);
        EXPECT_EQ(std::pair(width, height), std::pair(640, 360));
    }
    tjDestroy(decoder);
    std::filesystem::remove_all(folder);

    const std::string service_target = "tarnwick_capture::service ";
    // "360p10" is the ticket's height and fps.
    EXPECT_TRUE(sink->has(service_target + "sharing " + source + " at 360p10 (sound: false)"));
    EXPECT_TRUE(sink->has(service_target +
                          "screen share without sound: sharing sound isn't available on this system"));
    // The stop line comes after the client leaves, so it is polled for up to a second.
    EXPECT_TRUE(testing::wait_until([&] { return sink->has(service_target + "stopped sharing " + source); },
                                    std::chrono::seconds(1)));
}

TEST_F(ServiceDesktop, StaticScreenSendsAboutOneFrameASecond) {
    // 30 fps is asked for, yet an unchanging screen must give about one frame a second: 3 to 5 in
    // 3.5 s, the first within 300 ms.
    json result = run_client(url(ticket_for(screen_id(), 30)) + from_origin() + " --duration 3500");
    auto pictures = pictures_of(result);
    ASSERT_FALSE(pictures.empty()) << result.dump();
    EXPECT_LT(pictures.front()["at"].get<int>(), 300);
    EXPECT_GE(pictures.size(), 3u);
    EXPECT_LE(pictures.size(), 5u);
}

TEST_F(ServiceDesktop, ClosedWindowEndsTheStream) {
    // Held by unique_ptr so the async task can destroy it mid-session. destroy waits for the
    // window manager, and the later destructor then does nothing.
    auto window = std::make_unique<TestWindow>(display, testing::WindowSpec{"Closing", 4242, "", 320, 200});
    std::string ticket = ticket_for("window:" + std::to_string(window->id()));
    // The window goes 1 s into a 5 s session, so only the service can end it early.
    auto closer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        window->destroy();
    });
    json result = run_client(url(ticket) + from_origin() + " --duration 5000");
    closer.wait();
    ASSERT_TRUE(result.value("opened", false)) << result.dump();
    EXPECT_FALSE(pictures_of(result).empty());
    ASSERT_TRUE(result.value("end", false)) << result.dump();
    EXPECT_EQ(result["messages"].back()["kind"], 3) << "the end marker comes last";
    // 1005 is what a WebSocket client reports for a Close frame carrying no status code.
    EXPECT_EQ(result.value("closeCode", 0), 1005) << "a Close without a status code";
    // Closing before 3 s, well short of the client's 5 s, shows the service ended the stream after
    // the window went.
    EXPECT_LT(result.value("closedAt", 99999), 3000);
}

TEST_F(ServiceDesktop, WindowGoneBeforeOpeningGetsTheEndMarkerAtOnce) {
    auto window = std::make_unique<TestWindow>(display, testing::WindowSpec{"Brief", 4242, "", 320, 200});
    std::string ticket = ticket_for("window:" + std::to_string(window->id()));
    // The window is destroyed before the client connects, so the end marker is its only message.
    window.reset();
    json result = run_client(url(ticket) + from_origin() + " --duration 3000");
    EXPECT_TRUE(result.value("opened", false)) << result.dump();
    ASSERT_EQ(result["messages"].size(), 1u) << result.dump();
    EXPECT_EQ(result["messages"][0]["kind"], 3);
    EXPECT_EQ(result.value("closeCode", 0), 1005);
    EXPECT_LT(result.value("closedAt", 99999), 1000);
}

TEST_F(ServiceDesktop, ThirdStreamIsClosedAtOnce) {
    std::string source = screen_id();
    // Two background streams share the screen; active_streams reaching 2 means both are open
    // before the third connects.
    auto first = std::async(std::launch::async, [&] {
        return run_client(url(ticket_for(source)) + from_origin() + " --duration 2500");
    });
    auto second = std::async(std::launch::async, [&] {
        return run_client(url(ticket_for(source)) + from_origin() + " --duration 2500");
    });
    ASSERT_TRUE(testing::wait_until([] { return service->active_streams() == 2; }));
    // The third is accepted as a WebSocket, then closed within a second with no message, while the
    // first two keep getting pictures.
    json third = run_client(url(ticket_for(source)) + from_origin() + " --duration 2000");
    EXPECT_TRUE(third.value("opened", false)) << third.dump();
    EXPECT_TRUE(third["messages"].empty()) << third.dump();
    EXPECT_EQ(third.value("closeCode", 0), 1005);
    EXPECT_LT(third.value("closedAt", 99999), 1000);
    EXPECT_FALSE(pictures_of(first.get()).empty());
    EXPECT_FALSE(pictures_of(second.get()).empty());
    // Once both have ended their slots are free, and a new stream gets pictures again.
    ASSERT_TRUE(testing::wait_until([] { return service->active_streams() == 0; }));
    json later = run_client(url(ticket_for(source)) + from_origin() + " --duration 500");
    EXPECT_FALSE(pictures_of(later).empty()) << later.dump();
}

// Paints noise (large JPEGs) and keeps a corner changing, so that every captured frame is sent.
class BusyScreen {
  public:
    BusyScreen() {
        TestDisplay& d = m_display;
        // A fixed seed paints the same noise every run; noise makes every frame a large JPEG.
        std::mt19937 random(7);
        const uint16_t width = d.screen()->width_in_pixels;
        const uint16_t rows = 16;
        std::vector<uint32_t> noise(size_t(width) * rows);
        xcb_gcontext_t gc = xcb_generate_id(d.connection());
        xcb_create_gc(d.connection(), gc, d.screen()->root, 0, nullptr);
        // Noise goes up 16 rows per PutImage to keep each request small; each pixel is a 32-bit
        // word with random low 24 bits.
        for (uint16_t y = 0; y < d.screen()->height_in_pixels; y += rows) {
            for (auto& pixel : noise)
                pixel = random() & 0xffffff;
            xcb_put_image(d.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, d.screen()->root, gc, width, rows, 0,
                          static_cast<int16_t>(y), 0, d.screen()->root_depth, noise.size() * 4,
                          reinterpret_cast<const uint8_t*>(noise.data()));
        }
        xcb_free_gc(d.connection(), gc);
        d.sync();
        // The corner is refilled every 10 ms with a new colour, so consecutive captures differ.
        m_painter = std::thread([this] {
            for (uint32_t i = 0; !m_stop; ++i) {
                m_display.fill(m_display.screen()->root, 0, 0, 64, 64, (i * 0x101010u) & 0xffffff);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~BusyScreen() {
        // The loop ends and is joined before m_display, declared first and so destroyed last, goes
        // away.
        m_stop = true;
        m_painter.join();
    }

  private:
    // A connection of its own, so the painter thread never uses the test's.
    TestDisplay m_display;
    std::atomic<bool> m_stop = false;
    std::thread m_painter;
};

TEST_F(ServiceDesktop, ReaderThatStopsMakesFramesDropWhileCaptureKeepsPace) {
    BusyScreen busy;
    // Quality 100 at 1280x720 keeps frames large. The client stops reading from 300 ms until 4.3 s
    // of a 6 s session.
    json result = run_client(url(ticket_for(screen_id(), 30, 1280, 720, 100)) + from_origin() +
                             " --pause-at 300 --pause-for 4000 --duration 6000");
    auto pictures = pictures_of(result);
    ASSERT_GT(pictures.size(), 10u) << result.dump();
    // Widest gap between consecutive frame timestamps, in microseconds.
    uint64_t widest_gap = 0;
    for (size_t i = 1; i < pictures.size(); ++i)
        widest_gap =
            std::max(widest_gap, pictures[i]["ts"].get<uint64_t>() - pictures[i - 1]["ts"].get<uint64_t>());
    // Frames went missing while the page did not read...
    EXPECT_GT(widest_gap, 500'000u);
    // ...while the capture went on: the newest frames are from well after the pause (4.3 s).
    EXPECT_GT(pictures.back()["ts"].get<uint64_t>(), 4'800'000u);
}

} // namespace
} // namespace tarnwick::capture
