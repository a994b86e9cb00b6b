#pragma once

#include "capture/pipeline.h"
#include "core/error.h"
#include "core/worker.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// The loopback WebSocket service that carries a picked screen or window into the page: the pick
// flow registers a stream and gets a one-time ticket; the page opens
// ws://127.0.0.1:{port}/stream/{ticket} and receives FrameMessages until either side ends.
namespace tarnwick::capture {

struct StreamRequest {
    std::string source_id;
    uint32_t max_width = 0;
    uint32_t max_height = 0;
    uint32_t fps = 30; // at least 1
    uint8_t quality = 85;
    bool audio = false;
};

struct PendingStream {
    StreamRequest request;
    MonoTime created;
};

// Hashes ticket texts with a key drawn when the table is made, so that the bucket of a text
// cannot be told in advance.
struct TicketHash {
    uint64_t key = 0;
    size_t operator()(std::string_view text) const;
};
using TicketTable = std::unordered_map<std::string, PendingStream, TicketHash>;

// A ticket is good for fewer than this many whole seconds after registration.
inline constexpr std::chrono::seconds TICKET_LIFETIME{60};
// Streams that may run at once; a further one is opened and closed at once.
inline constexpr unsigned MAX_STREAMS = 2;
// Connections whose opening request is still arriving; a further one makes the oldest leave.
inline constexpr unsigned MAX_PENDING_HANDSHAKES = 16;
// The opening request as a whole must arrive within this.
inline constexpr std::chrono::seconds HANDSHAKE_DEADLINE{5};
// A page that has not taken a message within this has stopped reading: its stream ends.
inline constexpr std::chrono::seconds SEND_DEADLINE{5};

// State shared by the pick flow, the accept thread and the connection threads. The service
// owns its accept thread, which owns the connection threads: dropping the last reference stops
// and joins them all.
class CaptureService {
  public:
    using Clock = std::function<MonoTime()>;
    explicit CaptureService(std::string allowed_origin, Clock clock);
    ~CaptureService();
    CaptureService(const CaptureService&) = delete;
    CaptureService& operator=(const CaptureService&) = delete;

    const std::string& allowed_origin() const { return m_allowed_origin; }
    MonoTime now() const { return m_clock(); }

    // The ticket table. Each call takes its mutex for the table work alone.
    // Drops the expired tickets, then files `ticket` (replacing one of the same text).
    void add_ticket(std::string ticket, StreamRequest request);
    // Removes the ticket and gives what was filed under it; nothing when it is unknown or used.
    std::optional<PendingStream> take_ticket(const std::string& ticket);
    std::size_t ticket_count() const;

    // The stream limit: true when a stream may start (fewer than MAX_STREAMS run); each true
    // must be followed by one end_stream(). The test reads the count that its own increment
    // gave, so two connections can never both pass as the third.
    bool begin_stream();
    void end_stream();
    unsigned active_streams() const { return m_active_streams.load(); }

    // Takes over the accept thread that start_capture_service started for this service.
    void own_acceptor(core::Worker acceptor) { m_acceptor = std::move(acceptor); }

  private:
    std::string m_allowed_origin;
    Clock m_clock;
    mutable std::mutex m_tickets_mutex;
    TicketTable m_tickets; // guarded by m_tickets_mutex
    std::atomic<unsigned> m_active_streams{0};
    core::Worker m_acceptor; // last: it stops before the state it borrows goes
};

struct StartedService {
    std::shared_ptr<CaptureService> service;
    uint16_t port = 0;
};

// Binds 127.0.0.1 on a port the system picks and starts the service's thread "capture-service".
// It checks that each connection's peer is our own user before reading from it, reads opening
// requests without a thread of their own (at most MAX_PENDING_HANDSHAKES at once, each within
// HANDSHAKE_DEADLINE), and gives each accepted stream a thread "capture-client". `allowed_origin`
// is compared byte for byte with each opening request's Origin. `clock` (the monotonic clock by
// default) dates tickets.
core::Result<StartedService> start_capture_service(std::string allowed_origin,
                                                   CaptureService::Clock clock = {});

// A fresh ticket for `request`: 48 lower-case hex digits of 24 random bytes, good for one opening
// within 60 seconds. Fails only when the system's random source does. Thread-safe.
core::Result<std::string> register_stream(CaptureService& service, StreamRequest request);

// Drops the tickets that are 60 or more whole seconds old. The service calls it with the table's
// mutex held.
void purge_expired_tickets(TicketTable& tickets, MonoTime now);

std::string ticket_hex(std::span<const uint8_t> bytes);

// What the service looks at in a valid WebSocket opening request: the first Host and Origin
// headers (nothing when absent) and the request target.
struct OpeningRequest {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::string target;
};

// Checks Host, Origin, path and ticket, in this order. Acceptance takes the ticket and gives its
// request; a refusal gives the HTTP status to answer with (403 for Host or Origin, which leaves the
// ticket alone; 404 for the path or a ticket that is unknown, used or expired).
std::expected<StreamRequest, int> check_stream_request(const OpeningRequest& request, uint16_t port,
                                                       CaptureService& service);

// Stands for sound capture, which this system lacks: drops `frames` and gives the reason.
std::string start_audio_share(bool whole_system, uint32_t pid, FrameSender frames, MonoTime started);

// The body of thread "capture": resolves the source again and runs its capture loop; sets
// `finished` when that loop has ended or could not begin.
void run_capture(std::string source_id, CaptureParams params, FrameSender frames,
                 std::shared_ptr<std::atomic<bool>> stop, MonoTime started,
                 std::shared_ptr<std::atomic<bool>> finished);

} // namespace tarnwick::capture
