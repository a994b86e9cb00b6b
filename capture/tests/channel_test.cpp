/*
 * Checks the bounded channel's send results, how it closes when either end goes, and how a blocked
 * receiver wakes when another thread sends.
 */
#include "capture/channel.h"

#include <gtest/gtest.h>
#include <thread>

using namespace tarnwick::capture;
using namespace std::chrono_literals;

TEST(Channel, RefusesWhenFullAndClosesWithTheReceiver) {
    auto [sender, receiver] = make_channel<int>(2);
    EXPECT_EQ(sender.try_send(1), SendResult::Sent);
    EXPECT_FALSE(sender.is_full());
    EXPECT_EQ(sender.try_send(2), SendResult::Sent);
    EXPECT_TRUE(sender.is_full());
    EXPECT_EQ(sender.try_send(3), SendResult::Full);
    EXPECT_EQ(receiver.try_recv().value(), 1); // oldest first; the refused value is gone
    EXPECT_EQ(sender.try_send(4), SendResult::Sent);
    EXPECT_EQ(receiver.size(), 2u);
    // Dropping the receiver closes the channel for the sender.
    receiver.reset();
    EXPECT_FALSE(sender.is_full()) << "a closed queue is not full: the send tells it is closed";
    EXPECT_EQ(sender.try_send(5), SendResult::Closed);
}

TEST(Channel, ClosesForTheReceiverOnceEverySenderIsGoneAndItIsDrained) {
    auto [sender, receiver] = make_channel<int>(4);
    // An open, empty channel makes a timed receive end with Timeout, not Closed.
    EXPECT_EQ(receiver.recv_for(5ms).error(), RecvError::Timeout);
    {
        // A copy is a second sender; the channel closes only once both are gone, which happens at
        // the end of this block.
        Sender<int> second = sender;
        second.try_send(7);
        sender.reset();
    }
    EXPECT_EQ(receiver.recv().value(), 7);
    EXPECT_EQ(receiver.recv().error(), RecvError::Closed);
    EXPECT_EQ(receiver.recv_for(1s).error(), RecvError::Closed);
}

TEST(Channel, WakesAWaitingReceiver) {
    auto [sender, receiver] = make_channel<int>(1);
    std::thread producer([sender = std::move(sender)]() mutable {
        std::this_thread::sleep_for(20ms);
        sender.try_send(9);
        std::this_thread::sleep_for(20ms);
    });
    // Blocks for about 20 ms, until the producer's send wakes it.
    EXPECT_EQ(receiver.recv().value(), 9);
    EXPECT_EQ(receiver.recv().error(), RecvError::Closed); // the producer's end goes with it
    producer.join();
}
