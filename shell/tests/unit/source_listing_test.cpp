/*
 * Tests how capture sources become JSON for the picker and how the listing loop sends them. A
 * lister callback stands in for the capture backend; the loop posts PickerSources events through
 * an EventLoopProxy into a queue and watches a shared running flag.
 */
#include "shell/share/source_listing.h"

#include <gtest/gtest.h>
#include <thread>

namespace tarnwick::shell {
namespace {

using capture::SourceInfo;
using capture::SourceKind;

TEST(SerializeSourceInfo, WritesEveryKeyInOrderWithoutBlanks) {
    // Keys come in a fixed order with no spaces, absent app, pid and thumbnail become null, quotes
    // are escaped, and the invalid byte 0xFF becomes U+FFFD (EF BF BD).
    const std::pair<SourceInfo, const char*> cases[] = {
        {{"screen:65", SourceKind::Screen, "Screen 1", {}, {}, 1920, 1080, true, {}},
         R"({"id":"screen:65","kind":"screen","name":"Screen 1","app":null,"pid":null,"width":1920,"height":1080,"primary":true,"thumbnail":null})"},
        {{"window:7", SourceKind::Window, "Notes \"draft\"", "Editor", 4242, 640, 480, false,
          "data:image/jpeg;base64,AA=="},
         R"({"id":"window:7","kind":"window","name":"Notes \"draft\"","app":"Editor","pid":4242,"width":640,"height":480,"primary":false,"thumbnail":"data:image/jpeg;base64,AA=="})"},
        {{"window:8", SourceKind::Window, "bad \xff byte", {}, {}, 64, 64, false, {}},
         "{\"id\":\"window:8\",\"kind\":\"window\",\"name\":\"bad \xEF\xBF\xBD "
         "byte\",\"app\":null,\"pid\":null,"
         "\"width\":64,\"height\":64,\"primary\":false,\"thumbnail\":null}"},
    };
    for (const auto& [source, expected] : cases)
        EXPECT_EQ(serialize_source_info(source), expected);
    EXPECT_EQ(serialize_source_list({}), "[]");
    // A list is the items joined by commas inside brackets; an empty list is "[]".
    EXPECT_EQ(serialize_source_list({cases[0].first, cases[1].first}),
              std::string("[") + cases[0].second + "," + cases[1].second + "]");
}

struct Listing {
    std::shared_ptr<window::UserEventQueue<UserEvent>> queue =
        std::make_shared<window::UserEventQueue<UserEvent>>(nullptr);
    EventLoopProxy proxy{queue};
    // Shared with the loop thread; clearing it tells the loop to stop and to drop a list it is
    // still making.
    std::atomic<bool> running{true};

    std::vector<events::PickerSources> sent() {
        std::vector<events::PickerSources> lists;
        // std::get throws on any other event type, which fails the test.
        while (auto event = queue->pop())
            lists.push_back(std::get<events::PickerSources>(*event));
        return lists;
    }
};

TEST(SourceListingLoop, SendsAQuickListThenThumbnailsAndStopsSoonAfterTheFlag) {
    Listing listing;
    std::vector<bool> asked;
    std::mutex mutex;
    // Runs on the loop thread, hence the mutex around asked. Every request must ask for a 320-wide
    // thumbnail.
    auto lister = [&](bool thumbnails, uint32_t width) {
        EXPECT_EQ(width, 320u);
        std::lock_guard lock(mutex);
        asked.push_back(thumbnails);
        return std::vector<SourceInfo>{
            {"screen:1", SourceKind::Screen, "Screen 1", {}, {}, 800, 600, true, {}}};
    };
    std::thread thread([&] { source_listing_loop(listing.proxy, listing.running, 9, lister); });
    // Leaves time for both listings to finish before the flag is cleared.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto began = std::chrono::steady_clock::now();
    listing.running = false;
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(250));
    // Exactly one list without thumbnails and then one with them: the loop does not list again
    // while it waits for the flag.
    EXPECT_EQ(asked, (std::vector<bool>{false, true}));
    auto lists = listing.sent();
    ASSERT_EQ(lists.size(), 2u);
    for (const auto& list : lists) {
        EXPECT_EQ(list.picker_request, 9u);
        EXPECT_TRUE(list.json.starts_with(R"([{"id":"screen:1",)")) << list.json;
    }
}

TEST(SourceListingLoop, DropsAListMadeWhileThePickerClosed) {
    Listing listing;
    // The lister clears the flag while it runs, so the list it returns is discarded.
    source_listing_loop(listing.proxy, listing.running, 1, [&](bool, uint32_t) {
        listing.running = false;
        return std::vector<SourceInfo>{};
    });
    EXPECT_TRUE(listing.sent().empty());

    int calls = 0;
    // The flag is already false, so the loop must end before calling the lister.
    source_listing_loop(listing.proxy, listing.running, 1, [&](bool, uint32_t) {
        ++calls;
        return std::vector<SourceInfo>{};
    });
    EXPECT_EQ(calls, 0) << "a cleared flag ends the thread before it lists";
}

} // namespace
} // namespace tarnwick::shell
