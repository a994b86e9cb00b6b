/*
 * Load tests for the RPC server run against an in-process Server fixture. One test answers five
 * hundred clients that connect in parallel; the other sends a thousand connections that break the
 * protocol, then checks that a correct client is still served. Replies are checked directly, and
 * the callback's calls are checked through server.recorder. Each test records the process's thread
 * count first and, at the end, waits for the count to fall back, since connection threads end with
 * their connections.
 */
#include "core/rpc/server.h"
#include "core/tests/rpc/rpc_client.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/resource.h>
#include <thread>

using namespace rpc_test;

// Counts the entries of /proc/self/task, one per thread, skipping "." and ".."; it returns 0 if
// the directory can't be opened.
static int thread_count() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// Connection threads end with their connections: waits until at most `limit` threads are left.
static bool threads_settle_to(int limit) {
    // Polls every 10 ms until TIMEOUT has passed, and returns false if the count never drops to
    // limit.
    for (auto deadline = std::chrono::steady_clock::now() + TIMEOUT;
         std::chrono::steady_clock::now() < deadline;) {
        if (thread_count() <= limit)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class RpcLoad : public testing::Test {
  protected:
    // Raises the soft descriptor limit to 8192, or to the hard limit if that is lower, and never
    // lowers it. Five hundred connections with both ends open take a thousand descriptors.
    void SetUp() override {
        // Both ends of every connection live in this process.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 8192));
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    Server server;
};

TEST_F(RpcLoad, FiveHundredClientsAtOnceAreAllAnswered) {
    constexpr int WORKERS = 20;
    constexpr int PER_WORKER = 25;
    // The baseline is taken before any client exists, so the final settle check needs every
    // connection thread to have ended.
    int baseline = thread_count();
    std::atomic<int> connected = 0;
    std::atomic<int> ready = 0;
    std::atomic<int> answered = 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
        // Each worker opens 25 clients. connected counts only the connects that succeeded.
        workers.emplace_back([&, w] {
            std::vector<Client> clients;
            for (int i = 0; i < PER_WORKER; ++i) {
                clients.push_back(server.connect());
                connected += clients.back().connected();
            }
            // Every client is connected before any of them speaks.
            while (connected < WORKERS * PER_WORKER)
                std::this_thread::yield();
            for (auto& client : clients) {
                auto reply = client.handshake();
                // ready counts READY replies. The pid w*25+i is different for each of the 500
                // clients (0..499).
                ready += reply && reply->value()["evt"] == "READY";
            }
            for (int i = 0; i < PER_WORKER; ++i) {
                auto reply =
                    clients[i].set_activity({{"pid", w * PER_WORKER + i}, {"activity", {{"state", "x"}}}});
                // answered counts the replies whose echoed data carries the state "x".
                answered += reply && reply->value()["data"]["state"] == "x";
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(ready, WORKERS * PER_WORKER);
    EXPECT_EQ(answered, WORKERS * PER_WORKER);

    // Each update and then each disconnect reached the callback once.
    ASSERT_TRUE(server.recorder.wait_for(2 * WORKERS * PER_WORKER));
    // The updates must name 500 different socket ids: one per connection, with none lost or
    // merged.
    std::set<std::string> ids;
    for (const auto& update : server.recorder.updates())
        ids.insert(update.socket_id);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(WORKERS * PER_WORKER));
    EXPECT_TRUE(threads_settle_to(baseline));
}

// One misbehaving client, chosen by `kind`.
static void misbehave(const std::string& path, int kind, std::mt19937& random) {
    Client client(path);
    std::uniform_int_distribution<int> byte(0, 255);
    auto garbage = [&](int size) {
        std::string bytes;
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<char>(byte(random)));
        return bytes;
    };
    switch (kind) {
    case 0: // random bytes
        client.send_raw(garbage(1 + static_cast<int>(random() % 200)));
        break;
    case 1: // half a header
        // random() % 7 gives a prefix of 1..7 bytes of a header.
        client.send_raw(header(0, 40).substr(0, 1 + random() % 7));
        break;
    case 2: // closing in the middle of a payload
        // The header announces 100 bytes, but only these 18 follow.
        client.send_raw(header(0, 100) + std::string(R"({"v":1,"client_id")"));
        break;
    case 3: // too long
        // The largest 32-bit length, far above the 65536-byte frame that rpc_server_test shows is
        // read.
        client.send_raw(header(1, 0xFFFFFFFF));
        break;
    case 4: // invalid JSON after a valid handshake
        client.handshake();
        // The body starts like a JSON command and goes on with 20 random bytes.
        client.send_text(1, "{\"cmd\":" + garbage(20));
        break;
    case 5: // a command before the handshake
        client.send(1, {{"cmd", "SET_ACTIVITY"}});
        break;
    case 6: // handshake, then a frame cut short
        client.handshake();
        client.send_raw(header(1, 500) + R"({"cmd":"SET_ACTIVITY","args":{"activity")");
        break;
    default: // connect and leave
        break;
    }
}

TEST_F(RpcLoad, MisbehavingConnectionsLeaveTheServerServing) {
    // Connections are dealt round-robin: worker w takes i = w, w+8, ..., and i % 8 always equals
    // w. Each worker therefore repeats a single kind 125 times, and all eight kinds run at once.
    constexpr int CONNECTIONS = 1000;
    constexpr int WORKERS = 8;
    int baseline = thread_count();
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
        workers.emplace_back([&, w] {
            // Seeding by worker index keeps each worker's garbage the same from run to run.
            std::mt19937 random(static_cast<unsigned>(w));
            for (int i = w; i < CONNECTIONS; i += WORKERS)
                misbehave(server.path, i % 8, random);
        });
    }
    for (auto& worker : workers)
        worker.join();

    // After the misbehaving connections, a well-behaved client must still complete the handshake
    // and an update.
    Client client = server.connect();
    auto ready = client.handshake();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->value()["evt"], "READY");
    auto reply = client.set_activity({{"activity", {{"name", "after"}}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value()["data"]["name"], "after");
    ASSERT_EQ(server.recorder.updates().size(), 1u) << "no misbehaving connection reached the callback";
    client.close();
    // The threads of all 1001 connections must have ended.
    EXPECT_TRUE(threads_settle_to(baseline));
}
