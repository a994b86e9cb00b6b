#pragma once

#include "core/error.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one HTTP client of the program's own requests (reports, update files, games list, reachability
// probe). Every request carries the program's user agent, follows no redirect (a 3xx answer is the
// answer), and counts a status of 400 or more as an error. Only http and https are spoken; https
// needs TLS 1.2 or later and checks the peer against the system's root certificates.
namespace tarnwick::core {

// Header names and values as sent or received; received names are lower-cased.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;
    std::string body; // empty for streamed requests

    // The first header of that name (give it lower-cased), or nothing.
    std::optional<std::string_view> header(std::string_view lower_name) const;
};

struct HttpError {
    enum class Kind {
        Status,    // the server answered with a status of 400 or more
        Transport, // no answer: connection, name resolution, TLS, time-out, aborted by the caller
    };
    Kind kind;
    long status = 0; // set for Kind::Status
    std::string message;

    bool is_status() const { return kind == Kind::Status; }
    Error to_error() const { return Error{message}; }
};

template <typename T> using HttpResult = std::expected<T, HttpError>;

struct HttpAgentOptions {
    // Time allowed to connect (TCP and TLS).
    std::chrono::milliseconds connect_timeout{10'000};
    // Longest wait for the next bytes of the answer once connected; zero means no limit.
    std::chrono::milliseconds read_timeout{15'000};
    // A request in flight ends as a transport error within 50 ms of a stop, so that the thread
    // that waits for it can be joined.
    std::stop_token stop;
};

// Called once the status line and headers of a streamed answer below 400 are in; false aborts.
using HttpHeadHandler = std::function<bool(long status, const HttpHeaders& headers)>;
// Called with each piece of a streamed body; false aborts the transfer (a transport error).
using HttpDataHandler = std::function<bool(std::string_view chunk)>;
// Called after each wait of a streamed request in flight, on the calling thread: at least every
// 50 ms whether bytes come or not, so that what must follow the last bytes late (a progress
// report held back) need not wait for more.
using HttpTickHandler = std::function<void()>;

// Holds the settings only: each request opens its own connection, so one agent may be used from
// several threads at once.
class HttpAgent {
  public:
    explicit HttpAgent(HttpAgentOptions options = {});

    HttpResult<HttpResponse> get(std::string_view url, const HttpHeaders& headers = {}) const;
    HttpResult<HttpResponse> post(std::string_view url, std::string_view body,
                                  const HttpHeaders& headers = {}) const;
    // POST whose answer is read up to the end of its headers: the status decides, and the body,
    // however long, is never read. The returned response has an empty body.
    HttpResult<HttpResponse> post_for_status(std::string_view url, std::string_view body,
                                             const HttpHeaders& headers = {}) const;

    // GET whose body goes to `on_data` as it arrives. With `range_start`, asks for the bytes from
    // that offset on ("Range: bytes=N-"); the caller tells a 206 from a 200 in `on_head` or in the
    // returned status. The returned response has an empty body. Bodies of error answers are not
    // handed to the handlers. `on_tick`, when given, is called as HttpTickHandler says.
    HttpResult<HttpResponse> get_stream(std::string_view url, const HttpHeaders& headers,
                                        std::optional<std::uint64_t> range_start, HttpHeadHandler on_head,
                                        HttpDataHandler on_data, HttpTickHandler on_tick = {}) const;

    const HttpAgentOptions& options() const { return m_options; }

  private:
    HttpAgentOptions m_options;
};

} // namespace tarnwick::core
