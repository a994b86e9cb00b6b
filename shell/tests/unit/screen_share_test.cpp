/*
 * Drives ScreenShare through fakes. FakePage records what is sent on the page channel, FakeHost
 * opens FakePickers that log into a shared Desktop, and Fixture injects the preference storage, a
 * usability switch, a capture service starter and a source lister. A page pick starts the service
 * once, opens a numbered picker, and is then ended by a picker message, a page cancel or a window
 * close. Each of these sends one answer on "capture". Source lists come back through the event
 * queue and are shown only to the picker with the same number.
 */
#include "shell/share/screen_share.h"

#include <gtest/gtest.h>
#include <thread>

namespace tarnwick::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* ORIGIN = "https://app.example.test";
constexpr window::WindowId PICKER_WINDOW = 77;

struct FakePage final : PageChannel {
    std::vector<std::pair<std::string, json>> sent;
    void send_to_page(std::string_view channel, const json& payload) override {
        sent.emplace_back(std::string(channel), payload);
    }
    void show_page_banner(std::string_view, std::string_view, const json&) override {}
    // The answers on "capture" since the last call.
    std::vector<json> answers() {
        std::vector<json> got;
        for (auto& [channel, payload] : sent) {
            EXPECT_EQ(channel, "capture");
            got.push_back(payload);
        }
        sent.clear();
        return got;
    }
};

// What the fake desktop saw, shared with the pickers it opened.
struct Desktop {
    // openings records each initial object with its request number, shown records each source list
    // given to a picker, and the counters count calls to the host and pickers.
    std::vector<std::pair<std::string, std::uint64_t>> openings; // initial object, number
    std::vector<std::string> shown;                              // source lists given to the page
    int focus_main = 0;
    int follows = 0;
    int closed = 0;
    bool fail_open = false;
    // Shares the last picker's sources_running flag, so it can still be read after that picker is
    // destroyed.
    std::shared_ptr<std::atomic<bool>> last_flag;
};

struct FakePicker final : PickerControl {
    FakePicker(Desktop& desktop, std::uint64_t request) : PickerControl(request), m_desktop(desktop) {}
    ~FakePicker() override {
        // ScreenShare must clear the flag before it destroys the picker.
        EXPECT_FALSE(sources_running()->load()) << "the flag is cleared before the window goes";
        ++m_desktop.closed;
    }
    window::WindowId window_id() const override { return PICKER_WINDOW; }
    void follow_main_window() override { ++m_desktop.follows; }
    void show_sources(const std::string& json) override { m_desktop.shown.push_back(json); }
    Desktop& m_desktop;
};

struct FakeHost final : PickerHost {
    explicit FakeHost(Desktop& desktop) : m_desktop(desktop) {}
    core::Result<std::unique_ptr<PickerControl>> open_picker(const std::string& initial,
                                                             std::uint64_t request) override {
        // The opening is logged before the failure check, so a failed opening still shows which
        // number it took.
        m_desktop.openings.emplace_back(initial, request);
        if (m_desktop.fail_open)
            return core::make_error("no box");
        auto picker = std::make_unique<FakePicker>(m_desktop, request);
        m_desktop.last_flag = picker->sources_running();
        return picker;
    }
    void focus_main_window() override { ++m_desktop.focus_main; }
    Desktop& m_desktop;
};

struct Fixture {
    FakePage page;
    Desktop desktop;
    SharePreferences saved;
    std::vector<SharePreferences> saves;
    bool usable = true;
    int service_starts = 0;
    bool service_fails = false;
    std::shared_ptr<capture::CaptureService> service;
    std::shared_ptr<window::UserEventQueue<UserEvent>> queue =
        std::make_shared<window::UserEventQueue<UserEvent>>(nullptr);
    std::unique_ptr<ScreenShare> share;

    // Preferences live in saved, and each save also goes to saves. The starter counts every
    // attempt and, when it succeeds, reports port 4321. The lister returns one 800x600 screen
    // whose third field records whether thumbnails were asked for.
    Fixture() {
        share = std::make_unique<ScreenShare>(ScreenShareParts{
            .origin = ORIGIN,
            .page = &page,
            .host = std::make_unique<FakeHost>(desktop),
            .read_preferences = [this] { return saved; },
            .save_preferences =
                [this](const SharePreferences& prefs) {
                    saved = prefs;
                    saves.push_back(prefs);
                },
            .proxy = EventLoopProxy(queue),
            .own_picker_usable = [this] { return usable; },
            .start_service = [this](std::string origin) -> core::Result<capture::StartedService> {
                ++service_starts;
                if (service_fails)
                    return core::make_error("cannot listen on 127.0.0.1: no");
                service = std::make_shared<capture::CaptureService>(std::move(origin),
                                                                    capture::CaptureService::Clock{});
                return capture::StartedService{service, 4321};
            },
            .list_sources =
                [](bool thumbnails, std::uint32_t) {
                    return std::vector<capture::SourceInfo>{{"screen:1",
                                                             capture::SourceKind::Screen,
                                                             thumbnails ? "with" : "without",
                                                             {},
                                                             {},
                                                             800,
                                                             600,
                                                             true,
                                                             {}}};
                },
        });
    }

    // Sends the pick through parse_main_page_message, as a real page message would go.
    void pick(json message = json::object()) {
        message["type"] = "capture:pick";
        auto parsed = parse_main_page_message(message);
        ASSERT_TRUE(parsed);
        share->on_pick(std::get<page::CapturePick>(*parsed));
    }
    void picker_says(const json& message) { share->on_picker_message(message.dump()); }
};

const json CANCELLED = {{"ok", false}, {"reason", "cancelled"}};
const json FALLBACK = {{"fallback", true}};

TEST(ScreenShare, APickOpensThePickerAndABusyOneLeavesItOpen) {
    Fixture f;
    f.saved = {1080, 15, false, false};
    // The picker starts from the saved height 1080 and audio false. It takes fps 60 from the page
    // because the saved prefs are not chosen, and requestedAudio reflects the page's audio.
    f.pick({{"audio", true},
            {"quality", {{"fps", 60}}},
            {"devices", json::array({{{"id", "c1"}, {"label", "Cam"}}})}});
    ASSERT_EQ(f.desktop.openings.size(), 1u);
    EXPECT_EQ(f.desktop.openings[0].first,
              R"({"audioSupported":false,"devices":[{"id":"c1","label":"Cam"}],"platform":"linux",)"
              R"("prefs":{"audio":false,"fps":60,"height":1080},"requestedAudio":true})");
    EXPECT_EQ(f.desktop.openings[0].second, 1u);
    EXPECT_TRUE(f.page.answers().empty()) << "the page waits for the picker";
    EXPECT_EQ(f.service_starts, 1);

    // A second pick while a picker is open is answered busy at once, and the open picker is left
    // alone.
    f.pick();
    EXPECT_EQ(f.page.answers(), std::vector<json>{json({{"ok", false}, {"reason", "busy"}})});
    EXPECT_TRUE(f.share->picker_open());
    EXPECT_EQ(f.desktop.openings.size(), 1u);

    f.picker_says({{"type", "cancel"}});
    EXPECT_EQ(f.page.answers(), std::vector<json>{CANCELLED}) << "the first request is answered later";
    EXPECT_EQ(f.desktop.closed, 1);
    EXPECT_EQ(f.desktop.focus_main, 1);

    f.pick();
    EXPECT_EQ(f.desktop.openings.back().second, 2u);
    EXPECT_EQ(f.service_starts, 1) << "the service is kept";
}

// When the picker is unusable, nothing is started. When the service fails to start, no picker
// opens. In both cases, and when the picker fails to open, the page gets a fallback answer.
TEST(ScreenShare, FallsBackWhenThePickerCannotServe) {
    Fixture f;
    f.usable = false;
    f.pick();
    EXPECT_EQ(f.page.answers(), std::vector<json>{FALLBACK});
    EXPECT_EQ(f.service_starts, 0) << "nothing is started";

    f.usable = true;
    f.service_fails = true;
    f.pick();
    EXPECT_EQ(f.page.answers(), std::vector<json>{FALLBACK});
    EXPECT_FALSE(f.share->service_started());
    EXPECT_TRUE(f.desktop.openings.empty());

    f.service_fails = false;
    f.desktop.fail_open = true;
    f.pick();
    EXPECT_EQ(f.service_starts, 2) << "a failed start is tried again";
    EXPECT_EQ(f.page.answers(), std::vector<json>{FALLBACK});
    EXPECT_FALSE(f.share->picker_open());

    f.desktop.fail_open = false;
    f.pick();
    EXPECT_EQ(f.desktop.openings.back().second, 2u) << "the failed opening used up its number";
}

// Any picker message other than ready, prefs or pick counts as a cancel, even one that is not an
// object. Text that is not JSON is ignored, and the picker stays open.
TEST(ScreenShare, PickerMessagesOtherThanReadyPrefsAndPickCancel) {
    for (const json& message : {json{{"type", "cancel"}}, json{{"type", "close"}}, json{{"type", 5}},
                                json::array(), json("text"), json{{"kind", "screen"}}}) {
        Fixture f;
        f.pick();
        f.picker_says(message);
        EXPECT_EQ(f.page.answers(), std::vector<json>{CANCELLED}) << message.dump();
        EXPECT_FALSE(f.share->picker_open()) << message.dump();
        EXPECT_EQ(f.desktop.focus_main, 1) << message.dump();
        EXPECT_FALSE(f.desktop.last_flag->load());
    }
    Fixture f;
    f.pick();
    f.share->on_picker_message("not json {");
    EXPECT_TRUE(f.share->picker_open());
    EXPECT_TRUE(f.page.answers().empty());
}

// With no picker open, messages and cancels are dropped, and a window event is reported as not
// handled.
TEST(ScreenShare, MessagesWithoutAnOpenPickerAreIgnored) {
    Fixture f;
    f.picker_says({{"type", "cancel"}});
    f.picker_says({{"type", "prefs"}, {"height", 1080}});
    f.share->on_cancel();
    EXPECT_FALSE(f.share->on_window_event({PICKER_WINDOW, window::WindowEventKind::CloseRequested}));
    EXPECT_TRUE(f.page.answers().empty());
    EXPECT_TRUE(f.saves.empty());
}

TEST(ScreenShare, PrefsAreSavedAndThenWinOverThePagesQuality) {
    Fixture f;
    f.pick();
    // A prefs message is saved with chosen set and leaves the picker open.
    f.picker_says({{"type", "prefs"}, {"height", 100}, {"fps", 7}});
    ASSERT_EQ(f.saves.size(), 1u);
    EXPECT_EQ(f.saves[0], (SharePreferences{360, 7, false, true}));
    EXPECT_TRUE(f.share->picker_open());
    f.picker_says({{"type", "cancel"}});
    f.page.answers();

    // Saved prefs are now chosen, so the page's 1080/30 is ignored in favour of 360/7.
    f.pick({{"quality", {{"height", 1080}, {"fps", 30}}}});
    EXPECT_NE(f.desktop.openings.back().first.find(R"("prefs":{"audio":false,"fps":7,"height":360})"),
              std::string::npos)
        << f.desktop.openings.back().first;
}

TEST(ScreenShare, AScreenPickRegistersAStreamTheServiceAccepts) {
    Fixture f;
    f.pick();
    // The source is 2560x1440, and height 1080 gives a 1920x1080 box. The audio asked for is still
    // refused.
    f.picker_says({{"type", "pick"},
                   {"kind", "screen"},
                   {"id", "screen:65"},
                   {"name", "Screen 1"},
                   {"height", 1080},
                   {"fps", 30},
                   {"sourceWidth", 2560},
                   {"sourceHeight", 1440},
                   {"audio", true}});
    auto answers = f.page.answers();
    ASSERT_EQ(answers.size(), 1u);
    json answer = answers[0];
    EXPECT_FALSE(f.share->picker_open());
    EXPECT_EQ(f.desktop.focus_main, 1);
    std::string ticket = answer.value("ticket", "");
    EXPECT_EQ(ticket.size(), 48u);
    answer.erase("ticket");
    EXPECT_EQ(answer, json({{"audio", false},
                            {"fps", 30},
                            {"height", 1080},
                            {"kind", "screen"},
                            {"name", "Screen 1"},
                            {"ok", true},
                            {"port", 4321},
                            {"width", 1920}}));

    auto accepted =
        capture::check_stream_request({"127.0.0.1:4321", ORIGIN, "/stream/" + ticket}, 4321, *f.service);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->source_id, "screen:65");
    EXPECT_EQ(accepted->max_width, 1920u);
    EXPECT_EQ(accepted->max_height, 1080u);
    EXPECT_EQ(accepted->quality, 85);
    EXPECT_FALSE(accepted->audio);
}

// A device pick gets a device answer, and an unknown or missing kind is answered as unknown. None
// of these register a ticket.
TEST(ScreenShare, OtherPicksAnswerOnceEach) {
    const std::pair<json, json> cases[] = {
        {{{"type", "pick"}, {"kind", "device"}, {"id", "cam"}, {"height", 1440}, {"fps", 60}},
         {{"device", "cam"}, {"fps", 60}, {"height", 1440}, {"ok", true}}},
        {{{"type", "pick"}, {"kind", "camera"}, {"id", "cam"}}, {{"ok", false}, {"reason", "unknown"}}},
        {{{"type", "pick"}, {"id", "screen:1"}}, {{"ok", false}, {"reason", "unknown"}}},
    };
    for (const auto& [message, expected] : cases) {
        Fixture f;
        f.pick();
        f.picker_says(message);
        EXPECT_EQ(f.page.answers(), std::vector<json>{expected}) << message.dump();
        EXPECT_FALSE(f.share->picker_open());
        EXPECT_EQ(f.service->ticket_count(), 0u) << "nothing registered";
    }
}

TEST(ScreenShare, CancelFromThePageAndCloseFromTheWindowManager) {
    Fixture f;
    f.pick();
    f.share->on_cancel();
    EXPECT_EQ(f.page.answers(), std::vector<json>{CANCELLED});
    EXPECT_EQ(f.desktop.focus_main, 1);
    f.share->on_cancel();
    EXPECT_TRUE(f.page.answers().empty()) << "no picker, no answer";

    f.pick();
    // Every event for the picker's window is reported as handled. A move leaves the picker open,
    // and an event for any other window id is not handled.
    EXPECT_TRUE(f.share->on_window_event({PICKER_WINDOW, window::WindowEventKind::Moved}));
    EXPECT_TRUE(f.share->picker_open());
    EXPECT_FALSE(f.share->on_window_event({1, window::WindowEventKind::CloseRequested}))
        << "the main window's";
    // A close from the window manager answers cancelled but, unlike a cancel from the page, does
    // not focus the main window.
    EXPECT_TRUE(f.share->on_window_event({PICKER_WINDOW, window::WindowEventKind::CloseRequested}));
    EXPECT_EQ(f.page.answers(), std::vector<json>{CANCELLED});
    EXPECT_EQ(f.desktop.focus_main, 1) << "the focus is left alone";
}

TEST(ScreenShare, FollowsTheMainWindowOnlyWhileOpen) {
    Fixture f;
    // Before any pick there is no picker to follow, so only the two calls made while it is open
    // count.
    f.share->on_main_window_changed();
    f.pick();
    f.share->on_main_window_changed();
    f.share->on_main_window_changed();
    EXPECT_EQ(f.desktop.follows, 2);
}

TEST(ScreenShare, EachReadyStartsAListingWhoseListsReachOnlyItsOpening) {
    Fixture f;
    f.pick();
    // Each ready starts a listing thread that posts a quick list and then a list with thumbnails,
    // so two readies give four events.
    f.picker_says({{"type", "ready"}});
    f.picker_says({{"type", "ready"}});
    std::vector<events::PickerSources> lists;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The lists arrive from other threads, so the queue is polled for up to five seconds.
    while (lists.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        while (auto event = f.queue->pop())
            lists.push_back(std::get<events::PickerSources>(*event));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(lists.size(), 4u) << "two threads, a quick list and a list with thumbnails each";
    for (const auto& list : lists) {
        EXPECT_EQ(list.picker_request, 1u);
        f.share->on_picker_sources(list);
    }
    EXPECT_EQ(f.desktop.shown.size(), 4u);
    EXPECT_NE(f.desktop.shown[0].find(R"("id":"screen:1")"), std::string::npos);

    f.picker_says({{"type", "cancel"}});
    // The new opening is number 2, so a list tagged 1 is dropped and a list tagged 2 is shown.
    f.pick();
    f.share->on_picker_sources(lists[0]);
    EXPECT_EQ(f.desktop.shown.size(), 4u) << "a list of the earlier opening is dropped";
    f.share->on_picker_sources({"[]", 2});
    EXPECT_EQ(f.desktop.shown.size(), 5u);
}

} // namespace
} // namespace tarnwick::shell
