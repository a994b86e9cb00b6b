#include "capture/service.h"

#include "capture/sources.h"
#include "capture/x11/display.h"
#include "core/accept_pause.h"
#include "core/log.h"
#include "core/socket_owner.h"
#include "core/unique_fd.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace tarnwick::capture {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using core::make_error;
using core::Result;

static constexpr const char* log_target = "tarnwick_capture::service";
static constexpr std::chrono::milliseconds stream_read_timeout{2};
// How long a refused or finished page gets to take our last bytes before the socket closes.
static constexpr std::chrono::milliseconds closing_drain{200};
// How often the accept thread looks for streams that have ended, while any run.
static constexpr std::chrono::seconds reap_interval{1};
// An opening request longer than this is no page's.
static constexpr size_t MAX_OPENING_BYTES = 16 * 1024;
static constexpr std::chrono::milliseconds frame_wait{8};
static constexpr uint8_t end_marker[] = {END_MARKER};

// --- tickets ---------------------------------------------------------------------------------

size_t TicketHash::operator()(std::string_view text) const {
    // FNV-1a from a keyed start, then a final mix so that the low bits depend on every byte.
    uint64_t h = key ^ 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<size_t>(h);
}

static Result<void> fill_random(std::span<uint8_t> bytes) {
    size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += static_cast<size_t>(n);
    }
    if (filled == bytes.size())
        return {};
    core::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return make_error("cannot read random bytes: {}", std::strerror(errno));
    filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return make_error("cannot read random bytes: {}", std::strerror(n < 0 ? errno : EIO));
        filled += static_cast<size_t>(n);
    }
    return {};
}

static uint64_t random_key() {
    uint8_t bytes[8] = {};
    if (!fill_random(bytes))
        return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t key;
    std::memcpy(&key, bytes, sizeof key);
    return key;
}

CaptureService::CaptureService(std::string allowed_origin, Clock clock)
    : m_allowed_origin(std::move(allowed_origin)),
      m_clock(clock ? std::move(clock) : Clock([] { return MonoClock::now(); })),
      m_tickets(0, TicketHash{random_key()}) {}

void CaptureService::add_ticket(std::string ticket, StreamRequest request) {
    MonoTime created = now();
    std::lock_guard lock(m_tickets_mutex);
    purge_expired_tickets(m_tickets, created);
    m_tickets.insert_or_assign(std::move(ticket), PendingStream{std::move(request), created});
}

std::optional<PendingStream> CaptureService::take_ticket(const std::string& ticket) {
    std::lock_guard lock(m_tickets_mutex);
    auto node = m_tickets.extract(ticket);
    if (node.empty())
        return std::nullopt;
    return std::move(node.mapped());
}

std::size_t CaptureService::ticket_count() const {
    std::lock_guard lock(m_tickets_mutex);
    return m_tickets.size();
}

bool CaptureService::begin_stream() {
    if (m_active_streams.fetch_add(1) < MAX_STREAMS)
        return true;
    m_active_streams.fetch_sub(1);
    return false;
}

void CaptureService::end_stream() {
    m_active_streams.fetch_sub(1);
}

std::string ticket_hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

static bool expired(const PendingStream& pending, MonoTime now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - pending.created) >= TICKET_LIFETIME;
}

void purge_expired_tickets(TicketTable& tickets, MonoTime now) {
    std::erase_if(tickets, [now](const auto& entry) { return expired(entry.second, now); });
}

Result<std::string> register_stream(CaptureService& service, StreamRequest request) {
    uint8_t bytes[24];
    TRY(fill_random(bytes));
    std::string ticket = ticket_hex(bytes);
    service.add_ticket(ticket, std::move(request));
    return ticket;
}

// --- the opening request ---------------------------------------------------------------------

// A header value that is not all visible ASCII counts as no value.
static std::string_view visible_or_empty(const std::optional<std::string>& value) {
    if (!value)
        return {};
    for (unsigned char c : *value) {
        if (!(c == '\t' || (c >= 32 && c <= 126)))
            return {};
    }
    return *value;
}

// The path of a request target (origin form, or absolute form), without its query.
static std::string_view target_path(std::string_view target) {
    if (!target.starts_with('/')) {
        size_t scheme = target.find("://");
        if (scheme == std::string_view::npos)
            return "/";
        size_t path = target.find_first_of("/?#", scheme + 3);
        target = path == std::string_view::npos ? std::string_view{} : target.substr(path);
    }
    target = target.substr(0, target.find_first_of("?#"));
    return target.empty() || !target.starts_with('/') ? std::string_view{"/"} : target;
}

std::expected<StreamRequest, int> check_stream_request(const OpeningRequest& request, uint16_t port,
                                                       CaptureService& service) {
    constexpr int forbidden = 403;
    constexpr int not_found = 404;
    std::string_view host = visible_or_empty(request.host);
    std::string port_text = std::to_string(port);
    bool host_ok = host == "127.0.0.1:" + port_text || host == "localhost:" + port_text;
    bool origin_ok = visible_or_empty(request.origin) == service.allowed_origin();
    if (!host_ok || !origin_ok)
        return std::unexpected(forbidden);

    constexpr std::string_view prefix = "/stream/";
    std::string_view path = target_path(request.target);
    if (!path.starts_with(prefix))
        return std::unexpected(not_found);
    std::string ticket(path.substr(prefix.size()));

    std::optional<PendingStream> pending = service.take_ticket(ticket);
    if (!pending || expired(*pending, service.now()))
        return std::unexpected(not_found);
    return std::move(pending->request);
}

// --- sound -----------------------------------------------------------------------------------

std::string start_audio_share(bool, uint32_t, FrameSender frames, MonoTime) {
    frames.reset();
    return "sharing sound isn't available on this system";
}

// --- capture thread --------------------------------------------------------------------------

void run_capture(std::string source_id, CaptureParams params, FrameSender frames,
                 std::shared_ptr<std::atomic<bool>> stop, MonoTime started,
                 std::shared_ptr<std::atomic<bool>> finished) {
    auto source = resolve_source(source_id);
    if (!source) {
        frames.reset();
        finished->store(true);
        return;
    }
    SourceRef ref = *source;
    capture_loop(ref, params, std::move(frames), *stop, started);
    finished->store(true);
}

// --- the socket under the WebSocket layer ----------------------------------------------------

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

int ms_until(SteadyTime deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

// Thrown by a read that has waited its whole time-out. It never leaves this file: the connection
// loop catches it around each read, which is how a quiet page costs no error.
struct ReadTimedOut {};

// A TCP socket for the WebSocket layer, blocking as the layer expects, with a receive time-out
// (as SO_RCVTIMEO would give, which the layer's own socket type cannot honour), a deadline for
// sends, and no SIGPIPE on writes.
class TimedSocket {
  public:
    using executor_type = net::io_context::executor_type;

    TimedSocket(int fd, net::io_context& context) : m_fd(fd), m_context(context) {}

    executor_type get_executor() { return m_context.get_executor(); }
    int fd() const { return m_fd; }
    void set_timeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    // Writes from now on fail with timed_out once `deadline` has passed without the bytes leaving.
    void set_send_deadline(SteadyTime deadline) { m_send_deadline = deadline; }

    template <typename Buffers> size_t read_some(const Buffers& buffers) {
        error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

    template <typename Buffers> size_t read_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        std::vector<iovec> vectors = iovecs(buffers);
        if (vectors.empty())
            return 0;
        pollfd wanted{m_fd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&wanted, 1, static_cast<int>(m_timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0)
            throw ReadTimedOut{};
        if (ready < 0) {
            ec.assign(errno, boost::system::system_category());
            return 0;
        }
        ssize_t n;
        do {
            n = ::readv(m_fd, vectors.data(), static_cast<int>(vectors.size()));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            ec.assign(errno, boost::system::system_category());
            return 0;
        }
        if (n == 0)
            ec = net::error::eof;
        return static_cast<size_t>(n);
    }

    template <typename Buffers> size_t write_some(const Buffers& buffers) {
        error_code ec;
        size_t n = write_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

    template <typename Buffers> size_t write_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        std::vector<iovec> vectors = iovecs(buffers);
        if (vectors.empty())
            return 0;
        msghdr message{};
        message.msg_iov = vectors.data();
        message.msg_iovlen = vectors.size();
        for (;;) {
            ssize_t n = ::sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0)
                return static_cast<size_t>(n);
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ec.assign(errno, boost::system::system_category());
                return 0;
            }
            pollfd wanted{m_fd, POLLOUT, 0};
            int ready = ::poll(&wanted, 1, ms_until(m_send_deadline));
            if (ready == 0) {
                ec = net::error::timed_out;
                return 0;
            }
            if (ready < 0 && errno != EINTR) {
                ec.assign(errno, boost::system::system_category());
                return 0;
            }
        }
    }

  private:
    template <typename Buffers> static std::vector<iovec> iovecs(const Buffers& buffers) {
        std::vector<iovec> vectors;
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
            auto buffer = *it;
            if (buffer.size() > 0)
                vectors.push_back(
                    {const_cast<void*>(static_cast<const void*>(buffer.data())), buffer.size()});
        }
        return vectors;
    }

    int m_fd;
    net::io_context& m_context;
    std::chrono::milliseconds m_timeout = stream_read_timeout;
    SteadyTime m_send_deadline = std::chrono::steady_clock::now() + SEND_DEADLINE;
};

// The WebSocket layer's end of a closing handshake: we are done sending.
[[maybe_unused]] void teardown(beast::role_type, TimedSocket& socket, error_code& ec) {
    ::shutdown(socket.fd(), SHUT_WR);
    ec = {};
}

// Owns a stream's socket. Closes it after a short drain of what the page still sends, so that
// the kernel does not answer late bytes with a reset that could discard the last messages on the
// page's side.
class GentleClose {
  public:
    explicit GentleClose(core::UniqueFd fd) : m_fd(std::move(fd)) {}
    GentleClose(const GentleClose&) = delete;
    GentleClose& operator=(const GentleClose&) = delete;
    ~GentleClose() { drain(m_fd.get()); }

  private:
    static void drain(int fd);
    core::UniqueFd m_fd;
};

void GentleClose::drain(int fd) {
    ::shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + closing_drain;
    char scratch[4096];
    for (;;) {
        pollfd wanted{fd, POLLIN, 0};
        if (::poll(&wanted, 1, ms_until(deadline)) <= 0)
            break;
        if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0)
            break;
    }
}

using Request = http::request<http::empty_body>;

// RFC 6455's opening request: GET, HTTP/1.1 or later, the upgrade headers, a key, version 13.
bool is_websocket_opening(const Request& request) {
    return request.method() == http::verb::get && request.version() >= 11 && websocket::is_upgrade(request) &&
           !request[http::field::sec_websocket_key].empty() &&
           request[http::field::sec_websocket_key].size() <= 24 &&
           request[http::field::sec_websocket_version] == "13";
}

std::optional<std::string> first_header(const Request& request, http::field field) {
    auto it = request.find(field);
    if (it == request.end())
        return std::nullopt;
    return std::string(it->value());
}

using Socket = websocket::stream<TimedSocket>;

// Sends one message; a page that has not taken it within SEND_DEADLINE has stopped reading.
bool send_message(Socket& ws, std::span<const uint8_t> bytes) {
    ws.next_layer().set_send_deadline(std::chrono::steady_clock::now() + SEND_DEADLINE);
    error_code ec;
    ws.write(net::buffer(bytes.data(), bytes.size()), ec);
    if (ec == net::error::timed_out)
        TW_INFO(log_target, "dropped a page that stopped reading");
    return !ec;
}

// A Close frame without a status code. The page's answer is not awaited.
void send_close(Socket& ws) {
    ws.next_layer().set_timeout(std::chrono::milliseconds(0));
    ws.next_layer().set_send_deadline(std::chrono::steady_clock::now() + SEND_DEADLINE);
    error_code ec;
    try {
        ws.close(websocket::close_reason{}, ec);
    } catch (const ReadTimedOut&) {
    }
}

void send_end(Socket& ws) {
    ws.binary(true);
    if (send_message(ws, end_marker))
        send_close(ws);
}

// Takes one message from the page if one comes within the read time-out. False when the stream
// is over (a Close, or an error of the socket).
bool read_from_page(Socket& ws, beast::flat_buffer& scratch) {
    try {
        error_code ec;
        ws.read_some(scratch, 64 * 1024, ec);
        scratch.clear();
        return !ec;
    } catch (const ReadTimedOut&) {
        scratch.clear();
        return true;
    }
}

void stream_to_page(Socket& ws, const StreamRequest& request, std::stop_token stop) {
    auto source = resolve_source(request.source_id);
    if (!source) {
        send_end(ws);
        return;
    }
    ws.next_layer().set_timeout(stream_read_timeout);
    auto [frames, receiver] = make_frame_queue();
    auto stop_capture = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    MonoTime started = MonoClock::now();

    if (request.audio) {
        std::optional<uint32_t> pid;
        if (source->kind == SourceKind::Window) {
            if (auto owner = x11::window_pid(source->id))
                pid = *owner;
        }
        auto error =
            start_audio_share(!pid, pid.value_or(static_cast<uint32_t>(::getpid())), frames, started);
        TW_WARN(log_target, "screen share without sound: {}", error);
    }

    CaptureParams params{request.max_width, request.max_height, request.fps, request.quality};
    auto capture_frames = std::make_shared<FrameSender>(std::move(frames));
    // A capture thread that cannot start takes its sending end with it: the queue closes and the
    // stream ends with the end marker.
    auto capture = core::Worker::start("capture", [id = request.source_id, params, capture_frames,
                                                   stop_capture, started, finished](std::stop_token) {
        run_capture(id, params, std::move(*capture_frames), stop_capture, started, finished);
    });
    capture_frames.reset();
    TW_INFO(log_target, "sharing {} at {}p{} (sound: {})", request.source_id, request.max_height, request.fps,
            false);

    beast::flat_buffer scratch;
    ws.binary(true);
    while (!stop.stop_requested()) {
        if (!read_from_page(ws, scratch))
            break;
        auto message = receiver.recv_for(frame_wait);
        if (message) {
            if (!send_message(ws, message->bytes))
                break;
            continue;
        }
        if (message.error() == RecvError::Timeout && !finished->load())
            continue;
        send_end(ws);
        break;
    }
    stop_capture->store(true);
    TW_INFO(log_target, "stopped sharing {}", request.source_id);
    receiver.reset();
    if (capture)
        capture->stop();
}

// Holds one of the MAX_STREAMS places for as long as it lives.
class StreamPlace {
  public:
    explicit StreamPlace(CaptureService& service) : m_service(service), m_taken(service.begin_stream()) {}
    StreamPlace(const StreamPlace&) = delete;
    StreamPlace& operator=(const StreamPlace&) = delete;
    ~StreamPlace() {
        if (m_taken)
            m_service.end_stream();
    }
    explicit operator bool() const { return m_taken; }

  private:
    CaptureService& m_service;
    bool m_taken;
};

// An opening request that passed the checks, on its way to a "capture-client" thread.
struct AcceptedOpening {
    core::UniqueFd fd;
    Request opening;
    StreamRequest request;
};

// The body of a "capture-client" thread: answers the opening request, then streams.
void serve_stream(AcceptedOpening accepted, CaptureService& service, net::io_context& context,
                  std::stop_token stop) {
    int fd = accepted.fd.get();
    GentleClose closer(std::move(accepted.fd));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Wakes whatever the stream waits for when the service stops.
    std::stop_callback wake(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
    try {
        Socket ws(fd, context);
        // One frame per message: a picture leaves in one write instead of many 4 KiB fragments.
        ws.auto_fragment(false);
        error_code ec;
        ws.accept(accepted.opening, ec);
        if (ec)
            return;
        StreamPlace place(service);
        if (!place) {
            send_close(ws);
            return;
        }
        stream_to_page(ws, accepted.request, stop);
    } catch (const ReadTimedOut&) {
    } catch (const std::exception& error) {
        TW_WARN(log_target, "stream ended: {}", error.what());
    }
}

// --- handshakes ------------------------------------------------------------------------------

using OpeningParser = http::request_parser<http::empty_body>;

// Eager, so that a body that came with the head is parsed (and refused) along with it instead of
// waiting in the buffer for bytes that may never come.
std::unique_ptr<OpeningParser> make_opening_parser() {
    auto parser = std::make_unique<OpeningParser>();
    parser->eager(true);
    return parser;
}

// A connection whose opening request is still arriving (or, once refused, whose answer is being
// given time to leave). Read without blocking by the accept thread.
struct Handshake {
    core::UniqueFd fd;
    SteadyTime deadline;
    beast::flat_buffer buffer{MAX_OPENING_BYTES};
    std::unique_ptr<OpeningParser> parser = make_opening_parser();
    bool refused = false;
};

enum class ReadResult { More, Complete, Failed };

// Takes what the socket holds now into the parser.
ReadResult read_opening(Handshake& handshake) {
    for (;;) {
        ssize_t got;
        try {
            auto space = handshake.buffer.prepare(
                std::min<size_t>(4096, handshake.buffer.max_size() - handshake.buffer.size()));
            got = ::recv(handshake.fd.get(), space.data(), space.size(), MSG_DONTWAIT);
        } catch (const std::length_error&) {
            return ReadResult::Failed;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::More : ReadResult::Failed;
        if (got == 0)
            return ReadResult::Failed; // closed before the request was whole
        handshake.buffer.commit(static_cast<size_t>(got));
        error_code ec;
        size_t used = handshake.parser->put(handshake.buffer.data(), ec);
        handshake.buffer.consume(used);
        if (ec && ec != http::error::need_more)
            return ReadResult::Failed;
        if (handshake.parser->is_done())
            return ReadResult::Complete;
        if (handshake.buffer.size() >= handshake.buffer.max_size())
            return ReadResult::Failed;
    }
}

// Throws away what a refused page still sends, one block per turn, so that a page that never
// stops sending can't hold the accept thread past its deadline; false once it has closed or failed.
bool drain_refused(Handshake& handshake) {
    char scratch[4096];
    ssize_t got = ::recv(handshake.fd.get(), scratch, sizeof scratch, MSG_DONTWAIT);
    return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

void send_refusal(int fd, int status, unsigned version) {
    http::response<http::empty_body> refusal{static_cast<http::status>(status), version};
    std::ostringstream text;
    text << refusal;
    std::string bytes = std::move(text).str();
    // A fresh socket's buffer takes these few bytes at once; a page that can't take them loses them.
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
}

// The accept thread's state: the listener, the handshakes under way and the streams.
class Acceptor {
  public:
    Acceptor(int listener, CaptureService& service, uint16_t port, net::io_context& context)
        : m_listener(listener), m_service(service), m_port(port), m_context(context) {}

    void run(std::stop_token stop) {
        // shutdown() wakes a poll on a listening socket, which is how a stop gets in.
        std::stop_callback wake(stop, [this] { ::shutdown(m_listener, SHUT_RDWR); });
        std::vector<pollfd> wanted;
        while (!stop.stop_requested()) {
            bool listening = std::chrono::steady_clock::now() >= m_paused_until;
            wanted.assign(1, pollfd{listening ? m_listener : -1, POLLIN, 0});
            for (const auto& handshake : m_handshakes)
                wanted.push_back({handshake.fd.get(), POLLIN, 0});
            int ready = ::poll(wanted.data(), wanted.size(), poll_timeout(listening));
            if (ready < 0 && errno != EINTR)
                std::this_thread::sleep_for(core::ACCEPT_PAUSE);
            if (stop.stop_requested())
                break;
            advance_handshakes(wanted);
            std::erase_if(m_streams, [](const core::Worker& worker) { return !worker.running(); });
            if (listening && wanted[0].revents)
                accept_waiting();
        }
        // m_streams stop and join as the acceptor goes.
    }

  private:
    int poll_timeout(bool listening) const {
        std::optional<SteadyTime> wake;
        if (!listening)
            wake = m_paused_until;
        for (const auto& handshake : m_handshakes)
            wake = wake ? std::min(*wake, handshake.deadline) : handshake.deadline;
        // Finished streams are reaped on the way, so look in now and then while any run.
        if (!m_streams.empty())
            wake = wake ? std::min(*wake, std::chrono::steady_clock::now() + reap_interval)
                        : std::chrono::steady_clock::now() + reap_interval;
        return wake ? ms_until(*wake) + 1 : -1;
    }

    void advance_handshakes(const std::vector<pollfd>& wanted) {
        auto now = std::chrono::steady_clock::now();
        std::vector<Handshake> open;
        for (size_t i = 0; i < m_handshakes.size(); ++i) {
            Handshake& handshake = m_handshakes[i];
            bool readable = wanted[i + 1].revents != 0;
            if (readable && !advance(handshake))
                continue;
            if (now < handshake.deadline)
                open.push_back(std::move(handshake));
        }
        m_handshakes = std::move(open);
    }

    // False when the handshake is over, one way or another.
    bool advance(Handshake& handshake) {
        if (handshake.refused)
            return drain_refused(handshake);
        switch (read_opening(handshake)) {
        case ReadResult::More:
            return true;
        case ReadResult::Failed:
            return false;
        case ReadResult::Complete:
            return answer(handshake);
        }
        std::unreachable();
    }

    // A refused request stays a moment for its answer to leave; an accepted one leaves for its
    // own thread.
    bool answer(Handshake& handshake) {
        Request opening = handshake.parser->release();
        if (!is_websocket_opening(opening))
            return false;
        auto checked =
            check_stream_request({first_header(opening, http::field::host),
                                  first_header(opening, http::field::origin), std::string(opening.target())},
                                 m_port, m_service);
        if (!checked) {
            send_refusal(handshake.fd.get(), checked.error(), opening.version());
            handshake.refused = true;
            handshake.deadline = std::chrono::steady_clock::now() + closing_drain;
            return true;
        }
        auto accepted = std::make_shared<AcceptedOpening>(
            AcceptedOpening{std::move(handshake.fd), std::move(opening), std::move(*checked)});
        auto worker = core::Worker::start(
            "capture-client", [accepted, &service = m_service, &context = m_context](std::stop_token stop) {
                serve_stream(std::move(*accepted), service, context, stop);
            });
        if (worker)
            m_streams.push_back(std::move(*worker));
        return false;
    }

    // Takes the waiting connections, at most a table's worth per turn. Other users' connections
    // are closed before a byte is read; when the table is full the oldest handshake makes room,
    // so idle connections can't keep a page out.
    void accept_waiting() {
        for (unsigned taken = 0; taken < MAX_PENDING_HANDSHAKES; ++taken) {
            core::UniqueFd fd(::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (core::is_exhaustion(errno)) {
                    m_exhausted.note(errno);
                    m_paused_until = std::chrono::steady_clock::now() + core::ACCEPT_PAUSE;
                }
                return;
            }
            if (!is_own_user(fd.get()))
                continue;
            if (m_handshakes.size() >= MAX_PENDING_HANDSHAKES)
                m_handshakes.erase(std::ranges::min_element(m_handshakes, {}, &Handshake::deadline));
            m_handshakes.push_back({std::move(fd), std::chrono::steady_clock::now() + HANDSHAKE_DEADLINE});
        }
    }

    static bool is_own_user(int fd) {
        auto owner = core::tcp_peer_owner(fd);
        return owner && *owner == ::geteuid();
    }

    int m_listener;
    CaptureService& m_service;
    uint16_t m_port;
    net::io_context& m_context;
    SteadyTime m_paused_until{};
    core::ExhaustionNotice m_exhausted{log_target, "the stream service"};
    std::vector<Handshake> m_handshakes;
    std::vector<core::Worker> m_streams; // last: they stop before what they borrow goes
};

} // namespace

CaptureService::~CaptureService() {
    m_acceptor.stop();
}

Result<StartedService> start_capture_service(std::string allowed_origin, CaptureService::Clock clock) {
    core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener)
        return make_error("cannot open the stream service's socket: {}", std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return make_error("cannot listen on 127.0.0.1: {}", std::strerror(errno));
    uint16_t port = ntohs(address.sin_port);
    auto service = std::make_shared<CaptureService>(std::move(allowed_origin), std::move(clock));
    // One context for every stream: the WebSocket layer wants an executor, and each context costs
    // descriptors of its own.
    std::shared_ptr<net::io_context> context;
    try {
        context = std::make_shared<net::io_context>(1);
    } catch (const std::exception& error) {
        return make_error("cannot start the stream service: {}", error.what());
    }
    auto owned = std::make_shared<core::UniqueFd>(std::move(listener));
    auto worker = core::Worker::start("capture-service",
                                      [owned, context, &state = *service, port](std::stop_token stop) {
                                          Acceptor(owned->get(), state, port, *context).run(std::move(stop));
                                      });
    if (!worker)
        return std::unexpected(worker.error());
    service->own_acceptor(std::move(*worker));
    return StartedService{std::move(service), port};
}

} // namespace tarnwick::capture
