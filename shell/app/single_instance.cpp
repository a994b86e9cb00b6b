/*
 * Keeps one running instance per user over a loopback TCP port that doubles as a lock. A start
 * first connects as a client through HandOver, checks that the listening socket belongs to its own
 * effective user, sends one tab-separated request line and waits for the token's "ok" reply; an
 * answer means it should end. A start that gets no answer binds the port and runs
 * instance_listener_loop on a worker thread. That thread polls the listener and its open
 * connections, answers each request line and passes a "show" to the main thread as a ShowWindow
 * event. Client and listener share the port from TARNWICK_INSTANCE_PORT, the token and the 64 KiB
 * line cap, so the client never sends a line the listener would cut off.
 */
#include "shell/app/single_instance.h"

#include "core/env.h"
#include "core/socket_owner.h"
#include "core/text_file.h"
#include "core/utf8.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnwick::shell {

using namespace std::chrono_literals;

// Bounds only the second start's non-blocking connect; a listener that isn't accepting by then
// counts as no instance.
static constexpr auto CONNECT_TIMEOUT = 400ms;
// Used three ways: the client's socket send and receive time-outs, read_line's deadline for the
// reply, and each listener connection's lifetime from accept.
static constexpr auto IO_TIMEOUT = 2s;
static constexpr size_t READ_BLOCK = 8192;
// The cap behind the "64 KiB" texts; both unsendable_link_reason and the listener compare a line's
// size, LF included, against it.
static constexpr size_t MAX_LINE = 65536;
static constexpr int RESTART_LISTENER_ATTEMPTS = 20;
// With RESTART_LISTENER_ATTEMPTS this gives a restarted copy about 10 s (20 × 500 ms) for the old
// copy to let go of the port.
static constexpr auto LISTENER_PAUSE = 500ms;
// How long a start that can't bind the port keeps handing over to the one holding it.
static constexpr auto HANDOVER_RETRY_TIME = 2s;
// Against HANDOVER_RETRY_TIME this allows roughly 40 more hand-over attempts before giving up.
static constexpr auto HANDOVER_RETRY_PAUSE = 50ms;

std::uint16_t parse_instance_port(const char* value) {
    if (!value)
        return DEFAULT_INSTANCE_PORT;
    std::string_view text(value);
    // from_chars takes no sign, so a leading "+" is stripped here; a "-" fails the digit check
    // below and gives the default.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return DEFAULT_INSTANCE_PORT;
    unsigned long port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Digits that overflow unsigned long make from_chars report an error; both that and a value
    // such as 70000 fall back to the default port.
    return error == std::errc() && port <= 65535 ? std::uint16_t(port) : DEFAULT_INSTANCE_PORT;
}

sockaddr_in instance_address() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(parse_instance_port(std::getenv("TARNWICK_INSTANCE_PORT")));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::optional<InstanceRequest> parse_instance_request(std::string_view line) {
    // Trimming first drops the trailing LF (or CR LF), so "TOKEN" alone matches and yields an
    // empty command.
    line = core::trim_end_white_space(line);
    size_t first_tab = line.find('\t');
    if (line.substr(0, first_tab) != INSTANCE_TOKEN)
        return std::nullopt;
    if (first_tab == std::string_view::npos)
        return InstanceRequest{};
    std::string_view rest = line.substr(first_tab + 1);
    size_t second_tab = rest.find('\t');
    // With no second tab the whole rest is the command, so "TOKEN\tshow" gives command "show" and
    // an empty link.
    InstanceRequest request{std::string(rest.substr(0, second_tab)), ""};
    if (second_tab != std::string_view::npos)
        request.link = core::trim_white_space(rest.substr(second_tab + 1));
    return request;
}

std::string instance_request_line(std::string_view command, std::string_view link) {
    return fmt::format("{}\t{}\t{}\n", INSTANCE_TOKEN, command, link);
}

std::string instance_reply_line() {
    return fmt::format("{} ok\n", INSTANCE_TOKEN);
}

std::optional<InstanceRequest> parse_received_request(std::string_view received, bool whole_line) {
    if (whole_line && core::is_utf8(received))
        return parse_instance_request(received);
    // Used for a line over the cap or not UTF-8: only the token and a command closed by a second
    // tab are trusted; the link is never read.
    size_t first_tab = received.find('\t');
    if (first_tab == std::string_view::npos || received.substr(0, first_tab) != INSTANCE_TOKEN)
        return std::nullopt;
    std::string_view rest = received.substr(first_tab + 1);
    size_t second_tab = rest.find('\t');
    if (second_tab == std::string_view::npos)
        return InstanceRequest{}; // the command itself is unreadable: an answer, nothing more
    std::string_view command = rest.substr(0, second_tab);
    // A command that is not UTF-8 becomes empty, so the sender still gets its reply but answer()
    // raises no ShowWindow.
    return InstanceRequest{core::is_utf8(command) ? std::string(command) : "", ""};
}

std::optional<std::string_view> unsendable_link_reason(std::string_view command, std::string_view link) {
    if (!core::is_utf8(link))
        return "it is not valid UTF-8";
    if (link.find('\n') != std::string_view::npos)
        return "it holds a line feed";
    // Measures the whole line as it would be sent, token, tabs and LF included, so the check
    // matches the listener's cap exactly.
    if (instance_request_line(command, link).size() > MAX_LINE)
        return "it is longer than 64 KiB";
    return std::nullopt;
}

bool has_hidden_flag(std::span<const std::string> args) {
    for (const auto& arg : args)
        if (arg == "--hidden")
            return true;
    return false;
}

std::string handover_link(std::span<const std::string> args) {
    for (const auto& arg : args)
        if (arg.starts_with("tarnwick:"))
            return arg;
    return "";
}

static int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped to 0 so a passed deadline makes poll return at once instead of blocking forever on a
    // negative time-out.
    return left.count() > 0 ? int(left.count()) : 0;
}

core::Result<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    // One deadline covers every poll of the loop, so a peer that trickles bytes can't stretch the
    // wait past `timeout`.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    char block[READ_BLOCK];
    for (;;) {
        pollfd poll_fd{fd, POLLIN, 0};
        int ready = ::poll(&poll_fd, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return core::make_error("poll: {}", std::strerror(errno));
        if (ready == 0)
            return core::make_error("no line within the time-out");
        ssize_t got = ::recv(fd, block, sizeof block, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
            return core::make_error("read: {}", std::strerror(errno));
        // End of stream ends the line too; the result may then lack a LF or be empty.
        if (got == 0)
            break;
        std::string_view data(block, size_t(got));
        size_t lf = data.find('\n');
        // Bytes after the first LF in a block are dropped; only one line per connection is
        // expected.
        line.append(data.substr(0, lf == std::string_view::npos ? data.size() : lf + 1));
        if (line.size() > MAX_LINE)
            return core::make_error("line too long");
        if (lf != std::string_view::npos)
            break;
    }
    if (!core::is_utf8(line))
        return core::make_error("not UTF-8");
    return line;
}

static void set_timeout(int fd, int option, std::chrono::seconds timeout) {
    // Only whole seconds reach the socket option.
    timeval value{timeout.count(), 0};
    ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

static UniqueFd connect_with_timeout(const sockaddr_in& address, std::chrono::milliseconds timeout) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return {};
    int result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result < 0 && errno != EINPROGRESS)
        return {};
    // EINPROGRESS: wait for writability, then read SO_ERROR to learn whether the connect
    // succeeded.
    if (result < 0) {
        pollfd poll_fd{fd.get(), POLLOUT, 0};
        if (::poll(&poll_fd, 1, int(timeout.count())) != 1)
            return {};
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0)
            return {};
    }
    // Back to blocking so send_all and read_line rely on the socket time-outs set by the caller.
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The socket that accepted the connection must be one of this user's: another user may have taken
// the port, and a deep link (an invite) must not reach them.
static core::Result<void> check_listener_owner(int connection) {
    // Read again only for the messages; the connection itself was made to instance_address().
    auto port = parse_instance_port(std::getenv("TARNWICK_INSTANCE_PORT"));
    auto owner = core::tcp_peer_owner(connection);
    if (!owner)
        return core::make_error("couldn't tell who holds the single-instance port {}: {}", port,
                                owner.error().message);
    if (*owner != ::geteuid())
        return core::make_error("the single-instance port {} is held by another user (uid {})", port, *owner);
    return {};
}

namespace {

// A start's request to a running instance, made from its arguments once however often it is sent.
class HandOver {
  public:
    // The initializers run in member declaration order, so m_unsendable is computed from the
    // already-set command and link. "--hidden" sends "ping", which gets a reply but shows no
    // window.
    explicit HandOver(std::span<const std::string> args)
        : m_command(has_hidden_flag(args) ? "ping" : "show"), m_link(handover_link(args)),
          m_unsendable(unsendable_link_reason(m_command, m_link)) {
        // The request still goes out, without the link, so the running instance still answers and
        // this start ends.
        if (m_unsendable)
            m_link.clear();
    }

    // One attempt, as forward_to_running_instance tells. A dropped link is told once, at the first
    // attempt that reaches a listener of this user.
    core::Result<bool> attempt() {
        UniqueFd connection = connect_with_timeout(instance_address(), CONNECT_TIMEOUT);
        // Any failed connect is "nobody answered" (false), not an error, so the caller goes on to
        // bind the port.
        if (!connection)
            return false;
        set_timeout(connection.get(), SO_RCVTIMEO, IO_TIMEOUT);
        set_timeout(connection.get(), SO_SNDTIMEO, IO_TIMEOUT);
        // Checked before anything is sent; this is the only path by which attempt() returns an
        // error rather than false.
        TRY(check_listener_owner(connection.get()));
        if (m_unsendable && !m_told) {
            fmt::print(stderr, "tarnwick: the link is not handed over, {}\n", *m_unsendable);
            m_told = true;
        }
        if (!core::send_all(connection.get(), instance_request_line(m_command, m_link)))
            return false;
        auto reply = read_line(connection.get(), IO_TIMEOUT);
        if (!reply)
            return false;
        // Anything but the exact reply, after trimming, counts as no answer.
        return core::trim_white_space(*reply) == fmt::format("{} ok", INSTANCE_TOKEN);
    }

  private:
    std::string m_command;
    std::string m_link;
    std::optional<std::string_view> m_unsendable;
    bool m_told = false;
};

} // namespace

core::Result<bool> forward_to_running_instance(std::span<const std::string> args) {
    if (core::env_is_one("TARNWICK_ALLOW_MULTIPLE"))
        return false;
    return HandOver(args).attempt();
}

// SO_REUSEADDR lets the bind succeed while connections from an earlier holder of the port are
// still in TIME_WAIT.
static UniqueFd bind_listener() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = instance_address();
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(fd.get(), 128) < 0)
        return {};
    return fd;
}

std::optional<core::Worker> start_instance_listener(EventLoopProxy proxy) {
    UniqueFd listener = bind_listener();
    if (!listener)
        return std::nullopt;
    // The descriptor rides in a shared holder captured by the thread's lambda; the thread moves it
    // out when the loop starts.
    auto holder = std::make_shared<UniqueFd>(std::move(listener));
    auto worker = core::Worker::start(
        "single-instance", [holder, proxy = std::move(proxy)](std::stop_token stop) mutable {
            instance_listener_loop(std::move(*holder), std::move(proxy), std::move(stop));
        });
    if (!worker)
        return std::nullopt;
    return std::move(*worker);
}

std::optional<core::Worker> start_instance_listener_with_retries(const EventLoopProxy& proxy,
                                                                 bool restarted) {
    int attempts = restarted ? RESTART_LISTENER_ATTEMPTS : 1;
    for (int i = 0; i < attempts; ++i) {
        if (auto listener = start_instance_listener(proxy.clone()))
            return listener;
        // The pause follows every failure, the last included, so a failed restart takes the full
        // 10 s.
        std::this_thread::sleep_for(LISTENER_PAUSE);
    }
    return std::nullopt;
}

static std::string unguarded(std::string_view why) {
    return fmt::format("{}: running on without the single-instance guard", why);
}

InstanceClaim claim_instance(std::span<const std::string> args, bool restarted, const EventLoopProxy& proxy) {
    auto port = parse_instance_port(std::getenv("TARNWICK_INSTANCE_PORT"));
    // The old copy still holds the port and would answer a hand-over itself.
    if (restarted) {
        // No hand-over here: the old copy would answer it and this start would end instead of
        // replacing it.
        InstanceClaim claim{.listener = start_instance_listener_with_retries(proxy, true)};
        if (!claim.listener)
            claim.warning = unguarded(fmt::format("the single-instance port {} stayed in use", port));
        return claim;
    }
    if (core::env_is_one("TARNWICK_ALLOW_MULTIPLE"))
        return {.listener = start_instance_listener_with_retries(proxy, false)};
    HandOver hand_over(args);
    auto answered = hand_over.attempt();
    // The port is the lock: a start that can't bind it hands over to the start holding it, which
    // may not have been listening at the first attempt.
    auto deadline = std::chrono::steady_clock::now() + HANDOVER_RETRY_TIME;
    // Each turn: an answer ends this start; otherwise try to bind; if both fail, retry until the
    // deadline. An error leaves the loop.
    while (answered) {
        if (*answered)
            return {.handed_over = true};
        // Binding wins over retrying the hand-over: whichever start binds first becomes the
        // instance.
        if (auto listener = start_instance_listener(proxy.clone()))
            return {.listener = std::move(listener)};
        if (std::chrono::steady_clock::now() >= deadline)
            return {.warning = unguarded(fmt::format(
                        "the single-instance port {} is in use and its holder doesn't answer", port))};
        std::this_thread::sleep_for(HANDOVER_RETRY_PAUSE);
        answered = hand_over.attempt();
    }
    // Another user holds the port, or its holder can't be told: no link goes there.
    return {.listener = start_instance_listener_with_retries(proxy, false),
            .warning = unguarded(answered.error().message)};
}

namespace {

// One connection of the listener: what it sent so far and when it must have finished.
struct InstanceConnection {
    // Closed when the entry is dropped from the listener's table.
    UniqueFd fd;
    // Accept time plus IO_TIMEOUT; as every entry gets the same offset, the smallest deadline is
    // also the oldest connection.
    std::chrono::steady_clock::time_point deadline;
    std::string received;
};

// More: nothing to read yet and the connection stays; Failed: a read error, dropped without a
// reply.
enum class ReadState { More, WholeLine, OverCap, Failed };

// Takes what the socket holds now, up to the first LF or past the cap.
ReadState read_available(InstanceConnection& connection) {
    char block[READ_BLOCK];
    for (;;) {
        // MSG_DONTWAIT keeps the single listener thread from blocking on one slow peer; the loop
        // drains what is queued until EAGAIN.
        ssize_t got = ::recv(connection.fd.get(), block, sizeof block, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReadState::More : ReadState::Failed;
        if (got == 0)
            return ReadState::WholeLine; // the end of the stream ends the line
        std::string_view data(block, size_t(got));
        size_t lf = data.find('\n');
        connection.received.append(data.substr(0, lf == std::string_view::npos ? data.size() : lf + 1));
        if (lf != std::string_view::npos)
            return connection.received.size() > MAX_LINE ? ReadState::OverCap : ReadState::WholeLine;
        if (connection.received.size() > MAX_LINE)
            return ReadState::OverCap;
    }
}

void answer(InstanceConnection& connection, bool whole_line, const EventLoopProxy& proxy) {
    auto request = parse_received_request(connection.received, whole_line);
    if (!request)
        return;
    std::string reply = instance_reply_line();
    (void)::send(connection.fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Only "show" reaches the main thread; "ping" and an empty command just get their reply.
    if (request->command != "show")
        return;
    std::optional<std::string> link;
    if (!request->link.empty())
        link = std::move(request->link);
    proxy.send(events::ShowWindow{std::move(link)});
}

bool is_own_user(int fd) {
    auto owner = core::tcp_peer_owner(fd);
    // An owner that can't be told counts as another user's.
    return owner && *owner == ::geteuid();
}

// Takes the waiting connections, at most a table's worth per turn so a flood of them can't starve
// the ones being read. Other users' connections are closed at once, unanswered; when the table
// is full the oldest connection makes room, so idle peers can't keep a real second start out.
void accept_waiting(int listener, std::vector<InstanceConnection>& connections) {
    // `taken` counts every accepted connection, other users' too; EINTR and ECONNABORTED retry
    // without counting.
    for (size_t taken = 0; taken < MAX_INSTANCE_CONNECTIONS;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED))
            continue;
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                std::this_thread::sleep_for(10ms); // e.g. out of descriptors: don't spin
            return;
        }
        ++taken;
        UniqueFd connection(fd);
        if (!is_own_user(connection.get()))
            continue;
        if (connections.size() >= MAX_INSTANCE_CONNECTIONS)
            connections.erase(std::ranges::min_element(connections, {}, &InstanceConnection::deadline));
        connections.push_back({std::move(connection), std::chrono::steady_clock::now() + IO_TIMEOUT, {}});
    }
}

int poll_timeout(const std::vector<InstanceConnection>& connections) {
    if (connections.empty())
        return -1;
    auto earliest = std::ranges::min_element(connections, {}, &InstanceConnection::deadline)->deadline;
    // The extra millisecond makes poll wake after the earliest deadline, not just before it, since
    // remaining_ms rounds down; 1.5 ms left gives 1 + 1 = 2 ms.
    return remaining_ms(earliest) + 1;
}

} // namespace

void instance_listener_loop(UniqueFd listener, EventLoopProxy proxy, std::stop_token stop) {
    // Non-blocking so accept_waiting's loop ends on EAGAIN once the backlog is empty.
    int flags = ::fcntl(listener.get(), F_GETFL);
    ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);
    // shutdown() wakes a poll on a listening socket, which is how a stop gets in.
    std::stop_callback wake(stop, [fd = listener.get()] { ::shutdown(fd, SHUT_RDWR); });
    std::vector<InstanceConnection> connections;
    std::vector<pollfd> poll_fds;
    while (!stop.stop_requested()) {
        // Slot 0 is the listener; slot i + 1 is connections[i], which the loop below relies on.
        poll_fds.assign(1, pollfd{listener.get(), POLLIN, 0});
        for (const auto& connection : connections)
            poll_fds.push_back({connection.fd.get(), POLLIN, 0});
        if (::poll(poll_fds.data(), poll_fds.size(), poll_timeout(connections)) < 0 && errno != EINTR)
            std::this_thread::sleep_for(10ms);
        if (stop.stop_requested())
            break;

        auto now = std::chrono::steady_clock::now();
        std::vector<InstanceConnection> open;
        for (size_t i = 0; i < connections.size(); ++i) {
            auto& connection = connections[i];
            // Any event, hang-up or error included, leads to a read, which then reports end of
            // stream or Failed.
            ReadState state = poll_fds[i + 1].revents ? read_available(connection) : ReadState::More;
            // Answered, Failed and expired connections aren't kept in `open`, so they close when
            // the old vector is replaced.
            if (state == ReadState::WholeLine || state == ReadState::OverCap)
                answer(connection, state == ReadState::WholeLine, proxy);
            else if (state == ReadState::More && now < connection.deadline)
                open.push_back(std::move(connection));
        }
        connections = std::move(open);
        // Accepting only after `connections` is rebuilt keeps new entries out of this round's
        // poll_fds indexing.
        if (poll_fds[0].revents)
            accept_waiting(listener.get(), connections);
    }
}

} // namespace tarnwick::shell
