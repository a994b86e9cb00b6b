#include "capture/service.h"

#include "capture/sources.h"
#include "capture/x11/display.h"
#include "core/log.h"
#include "core/thread.h"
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
static constexpr std::chrono::milliseconds handshake_timeout{5000};
static constexpr std::chrono::milliseconds stream_read_timeout{2};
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

// Thrown by a read that has waited its whole time-out. It never leaves this file: the connection
// loop catches it around each read, which is how a quiet page costs no error.
struct ReadTimedOut {};

// A blocking TCP socket for the WebSocket layer, with a receive time-out (as SO_RCVTIMEO would
// give, which the layer's own socket type cannot honour) and no SIGPIPE on writes.
class TimedSocket {
  public:
    using executor_type = net::io_context::executor_type;

    TimedSocket(int fd, net::io_context& context) : m_fd(fd), m_context(context) {}

    executor_type get_executor() { return m_context.get_executor(); }
    int fd() const { return m_fd; }
    void set_timeout(std::chrono::milliseconds timeout) {
        m_timeout = timeout;
        m_deadline.reset();
    }
    // Reads end at `deadline` however the bytes trickle in: the opening request as a whole
    // must arrive by then.
    void set_deadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }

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
            ready = ::poll(&wanted, 1, wait_ms());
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
        ssize_t n;
        do {
            n = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            ec.assign(errno, boost::system::system_category());
            return 0;
        }
        return static_cast<size_t>(n);
    }

  private:
    int wait_ms() const {
        if (!m_deadline)
            return static_cast<int>(m_timeout.count());
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*m_deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<int64_t>(left.count(), 0, m_timeout.count()));
    }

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
    std::chrono::milliseconds m_timeout = handshake_timeout;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
};

// The WebSocket layer's end of a closing handshake: we are done sending.
[[maybe_unused]] void teardown(beast::role_type, TimedSocket& socket, error_code& ec) {
    ::shutdown(socket.fd(), SHUT_WR);
    ec = {};
}

// Owns a connection's socket. Closes it after a short drain of what the page still sends, so
// that the kernel does not answer late bytes with a reset that could discard the last messages
// on the page's side.
class GentleClose {
  public:
    explicit GentleClose(int fd) : m_fd(fd) {}
    GentleClose(const GentleClose&) = delete;
    GentleClose& operator=(const GentleClose&) = delete;
    ~GentleClose() { drain(m_fd.get()); }

  private:
    static void drain(int fd);
    core::UniqueFd m_fd;
};

void GentleClose::drain(int fd) {
    ::shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    char scratch[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd wanted{fd, POLLIN, 0};
        if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0)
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

// A Close frame without a status code. The page's answer is not awaited.
void send_close(Socket& ws) {
    ws.next_layer().set_timeout(std::chrono::milliseconds(0));
    error_code ec;
    try {
        ws.close(websocket::close_reason{}, ec);
    } catch (const ReadTimedOut&) {
    }
}

void send_end(Socket& ws) {
    error_code ec;
    ws.binary(true);
    ws.write(net::buffer(end_marker), ec);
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

void stream_to_page(Socket& ws, const StreamRequest& request) {
    auto source = resolve_source(request.source_id);
    if (!source) {
        send_end(ws);
        return;
    }
    ws.next_layer().set_timeout(stream_read_timeout);
    auto [frames, receiver] = make_frame_queue();
    auto stop = std::make_shared<std::atomic<bool>>(false);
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
    auto capture = core::spawn_thread("capture", [id = request.source_id, params, frames = std::move(frames),
                                                  stop, started, finished]() mutable {
        run_capture(std::move(id), params, std::move(frames), stop, started, finished);
    });
    if (capture)
        capture->detach();
    TW_INFO(log_target, "sharing {} at {}p{} (sound: {})", request.source_id, request.max_height, request.fps,
            false);

    beast::flat_buffer scratch;
    ws.binary(true);
    for (;;) {
        if (!read_from_page(ws, scratch))
            break;
        auto message = receiver.recv_for(frame_wait);
        if (message) {
            error_code ec;
            ws.write(net::buffer(message->bytes), ec);
            if (ec)
                break;
            continue;
        }
        if (message.error() == RecvError::Timeout && !finished->load())
            continue;
        send_end(ws);
        break;
    }
    stop->store(true);
    TW_INFO(log_target, "stopped sharing {}", request.source_id);
    receiver.reset();
}

void serve_connection(int fd, std::shared_ptr<CaptureService> service, uint16_t port) {
    GentleClose closer(fd);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    net::io_context context;
    Socket ws(fd, context);
    // One frame per message: a picture leaves in one write instead of many 4 KiB fragments.
    ws.auto_fragment(false);
    std::optional<StreamRequest> request;
    ws.next_layer().set_deadline(std::chrono::steady_clock::now() + handshake_timeout);
    try {
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        error_code ec;
        http::read(ws.next_layer(), buffer, parser, ec);
        if (ec || !is_websocket_opening(parser.get()))
            return;
        const Request& opening = parser.get();
        auto checked =
            check_stream_request({first_header(opening, http::field::host),
                                  first_header(opening, http::field::origin), std::string(opening.target())},
                                 port, *service);
        if (!checked) {
            http::response<http::empty_body> refusal{static_cast<http::status>(checked.error()),
                                                     opening.version()};
            http::write(ws.next_layer(), refusal, ec);
            return;
        }
        request = std::move(*checked);
        ws.accept(opening, ec);
        if (ec)
            return;
    } catch (const ReadTimedOut&) {
        return;
    }

    if (!service->begin_stream()) {
        send_close(ws);
        return;
    }
    stream_to_page(ws, *request);
    service->end_stream();
}

[[noreturn]] void accept_loop(int listener, std::shared_ptr<CaptureService> service, uint16_t port) {
    for (;;) {
        core::UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            // Out of descriptors or memory: give the system a moment instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        int fd = connection.get();
        auto client = core::spawn_thread("capture-client",
                                         [fd, service, port] { serve_connection(fd, service, port); });
        if (!client)
            continue;
        connection.release(); // serve_connection owns it now
        client->detach();
    }
}

} // namespace

Result<StartedService> start_capture_service(std::string allowed_origin, CaptureService::Clock clock) {
    core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
    int fd = listener.get();
    auto thread =
        core::spawn_thread("capture-service", [fd, service, port] { accept_loop(fd, service, port); });
    if (!thread)
        return std::unexpected(thread.error());
    listener.release(); // open for the life of the process
    thread->detach();
    return StartedService{std::move(service), port};
}

} // namespace tarnwick::capture
