/*
 * Checks that current_thread_name, inside a thread started by spawn_thread, returns the full
 * 20-character name given to it, which is longer than the kernel's 16-byte thread name, and
 * returns "main" on the main thread.
 */
#include "core/thread.h"

#include <gtest/gtest.h>

using namespace tarnwick::core;

TEST(Thread, KeepsTheFullNameBeyondTheKernelLimit) {
    EXPECT_EQ(current_thread_name(), "main");
    std::string seen;
    auto thread = spawn_thread("rich-presence-client", [&] { seen = current_thread_name(); });
    ASSERT_TRUE(thread.has_value()) << thread.error().message;
    thread->join();
    EXPECT_EQ(seen, "rich-presence-client");
}
