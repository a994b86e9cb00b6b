// The picker's memory on a big screen (this test's desktop is 2560 x 1440) with many windows: what
// the thumbnails take while the picker is open is bounded, and given back once it closes.
#include "capture_memory.h"
#include "picker_steps.h"
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <gtest/gtest.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;

// One screen-sized picture of this desktop, in kB.
static constexpr uint64_t SCREEN_KB = 2560ull * 1440 * 4 / 1024;
// The toolkit's drawing pool: one 32 MiB segment (none of the capture's is that size here).
static constexpr uint64_t TOOLKIT_POOL_KB = 32 * 1024;

TEST(PickerMemory, ThumbnailsOfABigScreenAreGivenBackWhenThePickerCloses) {
    FakeServer server;
    ProgramHome home{server.origin()};
    server.set_file("/app", SHARE_ON_CLICK_PAGE, "text/html; charset=utf-8");
    write_file(home.config_dir() / "settings.json", R"({"window":[200,150,1000,700]})");
    PlainWindows windows;
    for (int i = 0; i < 30; ++i)
        windows.add("Window " + std::to_string(i + 1), static_cast<uint16_t>(320 + 40 * (i % 12)),
                    static_cast<uint16_t>(240 + 30 * (i % 9)), 0x102030u * static_cast<uint32_t>(i % 7 + 1));

    Program program(home, {});
    auto main = x11::wait_for_window("Tarnwick Test Page");
    ASSERT_TRUE(main);
    ASSERT_TRUE(server.wait_for_report("ready"));
    auto log = [&] { return read_file(home.cache_dir() / "tarnwick.log"); };
    // The main window's first paints settle before the level is taken.
    std::this_thread::sleep_for(2s);
    auto before = status_kb(program.pid(), "RssShmem");
    ASSERT_TRUE(before) << "no RssShmem in /proc/" << program.pid() << "/status";
    auto x_before = x_shm_kb(program.pid(), TOOLKIT_POOL_KB);
    ASSERT_TRUE(x_before) << "no /proc/" << program.pid() << "/smaps";

    auto picker = ask_to_share(*main, [&] { return occurrences(log(), "capture sources in"); });
    ASSERT_TRUE(picker) << "no picker window";
    uint64_t peak = *before;
    const auto opened = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - opened < 30s) {
        peak = std::max(peak, status_kb(program.pid(), "RssShmem").value_or(0));
        std::this_thread::sleep_for(100ms);
    }
    const size_t listings = occurrences(log(), "capture sources in");
    // A list at once, then one with thumbnails about every 4 s plus the time a listing takes.
    EXPECT_GE(listings, 5u);

    x11::keys(*picker, "Escape");
    ASSERT_TRUE(server.wait_for_report("refused")) << "the picker did not close";
    // The listing ends within about 100 ms of the picker closing, or after the listing under way.
    // What comes back is weighed without the toolkit's drawing pool.
    uint64_t after = 0;
    const bool returned = eventually(
        [&] {
            after = x_shm_kb(program.pid(), TOOLKIT_POOL_KB).value_or(UINT64_MAX);
            return after <= *x_before + 8 * 1024;
        },
        10s);
    const uint64_t shmem_after = status_kb(program.pid(), "RssShmem").value_or(0);
    EXPECT_TRUE(returned) << "X shared memory " << *x_before << " kB before the picker, " << after
                          << " kB after (RssShmem " << *before << " kB before, " << shmem_after
                          << " kB after)";
    // Six thumbnail workers, each reading at most one screen-sized picture at a time, and the
    // picker's own web view.
    EXPECT_LE(peak, *before + 6 * SCREEN_KB + 16 * 1024)
        << "RssShmem peaked at " << peak << " kB with " << *before << " kB before";
    std::printf("RssShmem: %llu kB before, peak %llu kB open (+%llu), %llu kB after; X shared memory "
                "apart from the toolkit's pool: %llu kB before, %llu kB after; %zu listings\n",
                static_cast<unsigned long long>(*before), static_cast<unsigned long long>(peak),
                static_cast<unsigned long long>(peak - *before), static_cast<unsigned long long>(shmem_after),
                static_cast<unsigned long long>(*x_before), static_cast<unsigned long long>(after), listings);
}
