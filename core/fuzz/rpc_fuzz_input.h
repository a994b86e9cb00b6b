#pragma once

// Runs one client byte stream through what a rich-presence connection does with it: the frame
// reader, the protocol and the encoder of replies; every payload is also normalised as an
// activity. Shared by the libFuzzer target and the bounded randomized test.
#include "core/rpc/activity.h"
#include "core/rpc/connection.h"
#include "core/rpc/frame.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <sys/mman.h>
#include <unistd.h>

namespace tarnwick::core::rpc::fuzz {

inline void run_rpc_fuzz_input(std::span<const std::uint8_t> bytes) {
    int fd = ::memfd_create("rpc-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return;
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);

    // Each reading of the clock moves it on by 0.6 seconds, so updates are both refused and accepted.
    auto ticks = std::make_shared<std::int64_t>(0);
    MonotonicClock clock = [ticks] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(600 * ++*ticks));
    };
    auto callback = std::make_shared<const std::function<void(RpcActivity)>>([](RpcActivity update) {
        if (update.activity && !update.activity->is_object())
            __builtin_trap();
    });
    RpcConnection connection("rpc-1", callback, clock);
    while (auto frame = read_frame(fd)) {
        (void)normalize_activity(frame->payload, "12345678901234567");
        Outcome outcome = connection.handle(*frame);
        if (outcome.reply)
            (void)encode_frame(outcome.reply->opcode, outcome.reply->payload);
        if (outcome.end)
            break;
    }
    connection.finish();
    ::close(fd);
}

} // namespace tarnwick::core::rpc::fuzz
