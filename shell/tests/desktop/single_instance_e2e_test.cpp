// Starts of the whole program that race for one single-instance port: whichever binds it is the
// instance and the others hand over to it; a holder that never answers leaves a second instance
// with one warning. Each start points at a server of its own, so a link counts only where the
// surviving instance loaded it.
#include "shell/tests/harness/fake_server.h"
#include "shell/tests/harness/program.h"

#include <atomic>
#include <deque>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

using namespace tarnwick::testing;
using namespace std::chrono_literals;

static constexpr const char* PAGE_TITLE = "Tarnwick Test Page";
// How soon a start that hands over must have ended.
static constexpr auto HANDED_OVER_WITHIN = 3s;

static std::string channel(int round, int start) {
    return "/channels/" + std::to_string(round) + "/" + std::to_string(start);
}

class SingleInstance : public ::testing::Test {
  protected:
    static constexpr int SERVERS = 5;

    SingleInstance() {
        for (int i = 0; i < SERVERS; ++i)
            m_servers.push_back(std::make_unique<FakeServer>());
    }

    void TearDown() override {
        if (HasFailure())
            for (auto* program : m_started)
                std::fprintf(stderr, "--- program log\n%s\n", program->log().c_str());
    }

    // A start of the program on `home` with the deep link to `path`, pointed at server `server`.
    std::unique_ptr<Program> start(const ProgramHome& home, const std::string& path, int server) {
        auto program = std::make_unique<Program>(
            home, std::vector<std::string>{"tarnwick:/" + path},
            std::map<std::string, std::string>{{"TARNWICK_TEST_ORIGIN", m_servers[server]->origin()}});
        m_started.push_back(program.get());
        return program;
    }

    size_t loads_of(int server, const std::string& path) const {
        return m_servers[server]->count(
            [&](const RecordedRequest& r) { return r.method == "GET" && r.path == path; });
    }

    // Waits for all but one of `programs` to end, at most HANDED_OVER_WITHIN after the last start;
    // gives the one still running, when exactly one is and the others ended with status 0.
    static std::optional<size_t> survivor_of(std::vector<std::unique_ptr<Program>>& programs) {
        auto running = [&] { return std::ranges::count_if(programs, [](auto& p) { return p->running(); }); };
        auto deadline = programs.back()->started_at + HANDED_OVER_WITHIN;
        while (running() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (running() > 1) { // late, or a second instance? The failure says which.
            std::vector<bool> late;
            for (auto& p : programs)
                late.push_back(p->running());
            eventually([&] { return running() <= 1; }, 15s);
            for (size_t i = 0; i < programs.size(); ++i) {
                if (!late[i] || (programs[i]->running() && running() == 1))
                    continue;
                auto status = programs[i]->wait_exit(0ms);
                ADD_FAILURE() << "start " << i << " still ran after " << HANDED_OVER_WITHIN.count() << " s; "
                              << (status ? "it ended later with " + std::to_string(*status)
                                         : std::string("it still runs 15 s later"));
            }
            return std::nullopt;
        }
        std::optional<size_t> survivor;
        for (size_t i = 0; i < programs.size(); ++i) {
            if (programs[i]->running()) {
                EXPECT_FALSE(survivor) << "starts " << *survivor << " and " << i << " both run";
                survivor = i;
                continue;
            }
            EXPECT_EQ(programs[i]->wait_exit(0ms), 0) << "start " << i;
        }
        EXPECT_TRUE(survivor) << "no start runs";
        return running() == 1 && !::testing::Test::HasFailure() ? survivor : std::nullopt;
    }

    // The survivor's server saw every path of the round; no other server saw any.
    void expect_loaded_by(int survivor, const std::vector<std::string>& paths) const {
        for (const auto& path : paths) {
            EXPECT_TRUE(m_servers[survivor]->wait_for_path("GET", path, 20s)) << path << " never loaded";
            for (int other = 0; other < SERVERS; ++other)
                EXPECT_EQ(other == survivor ? 0u : loads_of(other, path), 0u)
                    << path << " loaded by start " << other;
        }
    }

    std::vector<std::unique_ptr<FakeServer>> m_servers;
    std::vector<Program*> m_started;
};

// None running, five starts at once on one port, each with its own link. A round's instance count
// is final once the four have ended and the survivor has loaded the links; it is still checked
// when the round is 10 s old, while the next rounds run on ports and homes of their own.
TEST_F(SingleInstance, FiveStartsAtOnceLeaveOneInstanceThatLoadsAllFiveLinks) {
    struct Round {
        int number;
        std::unique_ptr<ProgramHome> home;
        std::vector<std::unique_ptr<Program>> programs;
        size_t survivor;
    };
    std::deque<Round> settled;
    // One instance in the round once it is 10 s old; then it quits as from its tray.
    auto retire = [&](Round& round) {
        auto due = round.programs.front()->started_at + 10s;
        std::this_thread::sleep_until(due);
        for (size_t i = 0; i < round.programs.size(); ++i)
            EXPECT_EQ(round.programs[i]->running(), i == round.survivor)
                << "round " << round.number << ", start " << i;
        auto& survivor = *round.programs[round.survivor];
        survivor.kill(SIGTERM);
        EXPECT_EQ(survivor.wait_exit(10s), 0) << "round " << round.number;
    };

    for (int number = 0; number < 10; ++number) {
        SCOPED_TRACE("round " + std::to_string(number));
        Round round{number, std::make_unique<ProgramHome>(m_servers[0]->origin()), {}, 0};
        std::vector<std::string> paths;
        for (int i = 0; i < SERVERS; ++i)
            paths.push_back(channel(number, i));
        for (int i = 0; i < SERVERS; ++i)
            round.programs.push_back(start(*round.home, paths[i], i));

        auto survivor = survivor_of(round.programs);
        ASSERT_TRUE(survivor);
        round.survivor = *survivor;
        expect_loaded_by(int(*survivor), paths);
        ASSERT_FALSE(HasFailure());
        settled.push_back(std::move(round));
        while (!settled.empty() &&
               std::chrono::steady_clock::now() >= settled.front().programs.front()->started_at + 10s) {
            retire(settled.front());
            settled.pop_front();
        }
    }
    for (auto& round : settled)
        retire(round);
}

// The second start comes while the first may be binding the port or starting its listener: one
// of them runs, and it loads both links.
TEST_F(SingleInstance, TwoStartsApartLeaveOneInstanceThatLoadsBothLinks) {
    for (auto gap : {50ms, 100ms}) {
        SCOPED_TRACE(std::to_string(gap.count()) + " ms apart");
        ProgramHome home(m_servers[0]->origin());
        int number = 100 + int(gap.count());
        std::vector<std::unique_ptr<Program>> programs;
        programs.push_back(start(home, channel(number, 0), 0));
        std::this_thread::sleep_for(gap);
        programs.push_back(start(home, channel(number, 1), 1));

        auto survivor = survivor_of(programs);
        ASSERT_TRUE(survivor);
        expect_loaded_by(int(*survivor), {channel(number, 0), channel(number, 1)});
    }
}

// Accepts every connection on the port and never answers, as a hung instance would.
class MuteHolder {
  public:
    explicit MuteHolder(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_listening = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(m_fd, 16) == 0;
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd wanted{m_fd, POLLIN, 0};
                if (::poll(&wanted, 1, 50) == 1)
                    if (int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); connection >= 0)
                        m_connections.push_back(connection);
            }
        });
    }
    ~MuteHolder() {
        m_stop = true;
        m_thread.join();
        for (int fd : m_connections)
            ::close(fd);
        ::close(m_fd);
    }
    bool listening() const { return m_listening; }

  private:
    int m_fd;
    bool m_listening = false;
    std::atomic<bool> m_stop = false;
    std::vector<int> m_connections; // the thread's only
    std::thread m_thread;
};

TEST_F(SingleInstance, AHolderThatNeverAnswersLeavesASecondInstanceWithOneWarning) {
    ProgramHome home(m_servers[0]->origin());
    MuteHolder holder(home.instance_port());
    ASSERT_TRUE(holder.listening());

    auto program = start(home, channel(200, 0), 0);
    auto loaded = m_servers[0]->wait_for_path("GET", channel(200, 0), 30s);
    ASSERT_TRUE(loaded) << "the start never ran as an instance";
    // Only after the hand-over's time-out.
    EXPECT_GE(loaded->at - program->started_at, 2s);
    EXPECT_TRUE(x11::wait_for_window(PAGE_TITLE));
    EXPECT_TRUE(program->running());
    auto warning = "the single-instance port " + std::to_string(home.instance_port()) +
                   " is in use and its holder doesn't answer";
    auto log = [&] { return read_file(home.cache_dir() / "tarnwick.log"); };
    EXPECT_TRUE(eventually([&] { return log().find(warning) != std::string::npos; }, 5s)) << log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(occurrences(log(), warning), 1u) << log();
}
