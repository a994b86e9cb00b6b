#include "core/http.h"

#include "core/build_config.h"
#include "core/proxy.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <dlfcn.h>
#include <exception>
#include <memory>

namespace tarnwick::core {

using Clock = std::chrono::steady_clock;

std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name)
            return value;
    }
    return std::nullopt;
}

namespace {

// libcurl is opened when the first agent is made, not at launch: with its TLS, LDAP and SSH
// dependencies it is most of what the loader would otherwise map and relocate before the window.
// The functions the agent calls, each named once for the table's field and its look-up.
// clang-format off
#define TARNWICK_CURL_FUNCTIONS(X)                                                                \
    X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror)   \
    X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform)    \
    X(multi_poll) X(multi_info_read) X(slist_append) X(slist_free_all)
// clang-format on

struct Curl {
#define TARNWICK_CURL_FIELD(name) decltype(&curl_##name) name = nullptr;
    TARNWICK_CURL_FUNCTIONS(TARNWICK_CURL_FIELD)
#undef TARNWICK_CURL_FIELD
};

constexpr const char* CURL_LIBRARY = "libcurl.so.4";

template <typename Function> bool resolve(void* handle, const char* symbol, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, symbol));
    return function != nullptr;
}

Result<Curl> open_curl() {
    // Never closed: curl_global_init has run, and its cleanup isn't safe once other threads exist.
    void* handle = dlopen(CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    Curl curl;
    bool resolved = handle != nullptr;
#define TARNWICK_CURL_RESOLVE(name) resolved = resolved && resolve(handle, "curl_" #name, curl.name);
    TARNWICK_CURL_FUNCTIONS(TARNWICK_CURL_RESOLVE)
#undef TARNWICK_CURL_RESOLVE
    if (!resolved) {
        const char* reason = dlerror();
        return make_error("cannot load {}: {}", CURL_LIBRARY, reason ? reason : "unknown loader error");
    }
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return make_error("cannot initialise {}", CURL_LIBRARY);
    return curl;
}

// Loaded by the first agent, once: curl_global_init must not race with itself or other curl calls.
const Result<Curl>& loaded_curl() {
    static const Result<Curl> loaded = open_curl();
    return loaded;
}

const Curl& lib() {
    return *loaded_curl();
}

} // namespace

HttpAgent::HttpAgent(HttpAgentOptions options) : m_options(options) {
    loaded_curl();
}

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { lib().easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { lib().multi_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { lib().slist_free_all(list); }
};

struct Request {
    std::string url;
    std::optional<std::string_view> body;
    const HttpHeaders* headers = nullptr;
    std::optional<std::uint64_t> range_start;
    const HttpHeadHandler* on_head = nullptr;
    const HttpDataHandler* on_data = nullptr; // null: collect the body
    const HttpTickHandler* on_tick = nullptr;
    bool status_only = false; // stop once the final answer's headers are in
};

// The state the libcurl callbacks share during one transfer.
struct Transfer {
    CURL* handle = nullptr;
    const Request* request = nullptr;
    HttpResponse response;
    bool head_delivered = false;
    bool head_complete = false; // status_only: the final headers are in, the transfer stopped
    bool aborted_by_handler = false;
    std::exception_ptr handler_exception;

    long status() const {
        long code = 0;
        lib().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // Runs a caller's handler; an exception is kept and rethrown once libcurl has returned.
    template <typename Fn> bool call_handler(Fn&& fn) {
        try {
            if (fn())
                return true;
        } catch (...) {
            handler_exception = std::current_exception();
        }
        aborted_by_handler = true;
        return false;
    }

    bool deliver_head() {
        head_delivered = true;
        if (!request->on_head || !*request->on_head)
            return true;
        return call_handler([&] { return (*request->on_head)(status(), response.headers); });
    }
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

extern "C" size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // An interim answer (100 Continue) comes with its own status line: keep the final answer's only.
    if (line.starts_with("HTTP/")) {
        transfer.response.headers.clear();
        return line.size();
    }
    // The blank line ends the headers; for an interim answer (1xx) the final one is still to come.
    if (transfer.request->status_only && trim(line).empty() && transfer.status() >= 200) {
        transfer.head_complete = true;
        return 0;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        transfer.response.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                               std::string(trim(line.substr(colon + 1))));
    return line.size();
}

extern "C" size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view chunk(data, size * count);
    const Request& request = *transfer.request;
    if (!request.on_data) {
        transfer.response.body.append(chunk);
        return chunk.size();
    }
    // The body of an error answer is of no use to a streaming caller.
    if (!*request.on_data || transfer.status() >= 400)
        return chunk.size();
    if (!transfer.head_delivered && !transfer.deliver_head())
        return 0;
    if (!transfer.call_handler([&] { return (*request.on_data)(chunk); }))
        return 0;
    return chunk.size();
}

// Bytes moved so far in either direction, headers included; 0 until the connection stands (for
// https, until the TLS handshake is done: the connect time-out covers it).
curl_off_t progress_mark(CURL* curl, bool tls) {
    curl_off_t connected = 0, handshake_done = 0, down = 0, up = 0;
    long header_bytes = 0;
    lib().easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
    lib().easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &handshake_done);
    if (connected == 0 || (tls && handshake_done == 0))
        return 0;
    lib().easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &down);
    lib().easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &up);
    lib().easy_getinfo(curl, CURLINFO_HEADER_SIZE, &header_bytes);
    return 1 + down + up + header_bytes;
}

// Runs one transfer. libcurl has no read time-out of its own, so the loop measures the time since
// bytes last moved, from the moment the connection stands (before that the connect time-out
// governs).
CURLcode run(CURL* curl, Transfer& transfer, bool tls, std::chrono::milliseconds read_timeout,
             const std::stop_token& stop, bool& read_timed_out) {
    const HttpTickHandler* tick = transfer.request->on_tick;
    std::unique_ptr<CURLM, MultiDeleter> multi(lib().multi_init());
    if (!multi || lib().multi_add_handle(multi.get(), curl) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    auto last_activity = Clock::now();
    curl_off_t last_mark = 0;
    CURLcode result = CURLE_OK;
    for (;;) {
        if (stop.stop_requested()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (lib().multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        if (running == 0) {
            int queued = 0;
            CURLMsg* message = lib().multi_info_read(multi.get(), &queued);
            result = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_RECV_ERROR;
            break;
        }
        auto now = Clock::now();
        curl_off_t mark = progress_mark(curl, tls);
        if (mark == 0 || mark != last_mark) {
            last_mark = mark;
            last_activity = now;
        } else if (read_timeout.count() > 0 && now - last_activity > read_timeout) {
            read_timed_out = true;
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        lib().multi_poll(multi.get(), nullptr, 0, 50, nullptr);
        if (tick && *tick && !transfer.call_handler([&] {
                (*tick)();
                return true;
            })) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
    }
    lib().multi_remove_handle(multi.get(), curl);
    return result;
}

HttpError transport_error(std::string message) {
    return HttpError{HttpError::Kind::Transport, 0, std::move(message)};
}

HttpResult<HttpResponse> perform(const HttpAgentOptions& options, const Request& request) {
    if (const auto& curl = loaded_curl(); !curl)
        return std::unexpected(transport_error(curl.error().message));
    std::unique_ptr<CURL, CurlDeleter> handle(lib().easy_init());
    if (!handle)
        return std::unexpected(transport_error("cannot create an HTTP request"));
    CURL* curl = handle.get();

    Transfer transfer;
    transfer.handle = curl;
    transfer.request = &request;

    curl_slist* raw_list = nullptr;
    auto add_header = [&](const std::string& line) {
        if (auto* next = lib().slist_append(raw_list, line.c_str()))
            raw_list = next;
    };
    if (request.headers) {
        for (const auto& [name, value] : *request.headers)
            add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    if (request.body)
        add_header("Expect:"); // no 100-continue round trip
    std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);

    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string user_agent(build_config::USER_AGENT);
    std::string range;
    if (request.range_start)
        range = std::to_string(*request.range_start) + "-";

    lib().easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    lib().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    lib().easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
    lib().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    lib().easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    lib().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    lib().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    lib().easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    lib().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    lib().easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    lib().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_data);
    lib().easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (!range.empty())
        lib().easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    if (request.body) {
        lib().easy_setopt(curl, CURLOPT_POST, 1L);
        // A null pointer here would make libcurl read the body from standard input.
        lib().easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->empty() ? "" : request.body->data());
        lib().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }

    // Chosen per request, as the web view does: the resolver's answer may differ by URL.
    const ProxyChoice proxy = choose_proxy(desktop_proxy_answers(request.url, options.stop));
    switch (proxy.kind) {
    case ProxyChoice::Kind::Direct:
        // An empty proxy keeps libcurl from taking one from the environment.
        lib().easy_setopt(curl, CURLOPT_PROXY, "");
        break;
    case ProxyChoice::Kind::Proxy:
        lib().easy_setopt(curl, CURLOPT_PROXY, proxy.url.c_str());
        // The resolver has applied the desktop's exceptions; no_proxy must not undo its answer.
        lib().easy_setopt(curl, CURLOPT_NOPROXY, "");
        break;
    case ProxyChoice::Kind::Environment:
        break;
    }

    bool read_timed_out = false;
    const bool tls = lower(std::string_view(request.url).substr(0, 6)) == "https:";
    CURLcode code = run(curl, transfer, tls, options.read_timeout, options.stop, read_timed_out);
    if (transfer.handler_exception)
        std::rethrow_exception(transfer.handler_exception);

    if (code != CURLE_OK && !transfer.head_complete) {
        if (read_timed_out)
            return std::unexpected(transport_error(
                fmt::format("no answer from {} within {} ms", request.url, options.read_timeout.count())));
        if (transfer.aborted_by_handler)
            return std::unexpected(transport_error(fmt::format("download of {} stopped", request.url)));
        const char* reason = error_buffer[0] ? error_buffer : lib().easy_strerror(code);
        return std::unexpected(transport_error(fmt::format("request to {} failed: {}", request.url, reason)));
    }

    transfer.response.status = transfer.status();
    if (transfer.response.status >= 400)
        return std::unexpected(
            HttpError{HttpError::Kind::Status, transfer.response.status,
                      fmt::format("{} answered with status {}", request.url, transfer.response.status)});
    if (request.on_data && !transfer.head_delivered && !transfer.deliver_head()) {
        if (transfer.handler_exception)
            std::rethrow_exception(transfer.handler_exception);
        return std::unexpected(transport_error(fmt::format("download of {} stopped", request.url)));
    }
    return std::move(transfer.response);
}

} // namespace

HttpResult<HttpResponse> HttpAgent::get(std::string_view url, const HttpHeaders& headers) const {
    Request request;
    request.url = std::string(url);
    request.headers = &headers;
    return perform(m_options, request);
}

HttpResult<HttpResponse> HttpAgent::post(std::string_view url, std::string_view body,
                                         const HttpHeaders& headers) const {
    return perform(m_options, {.url = std::string(url), .body = body, .headers = &headers});
}

HttpResult<HttpResponse> HttpAgent::post_for_status(std::string_view url, std::string_view body,
                                                    const HttpHeaders& headers) const {
    return perform(m_options,
                   {.url = std::string(url), .body = body, .headers = &headers, .status_only = true});
}

HttpResult<HttpResponse> HttpAgent::get_stream(std::string_view url, const HttpHeaders& headers,
                                               std::optional<std::uint64_t> range_start,
                                               HttpHeadHandler on_head, HttpDataHandler on_data,
                                               HttpTickHandler on_tick) const {
    Request request;
    request.url = std::string(url);
    request.headers = &headers;
    request.range_start = range_start;
    request.on_head = &on_head;
    request.on_data = &on_data;
    request.on_tick = &on_tick;
    return perform(m_options, request);
}

} // namespace tarnwick::core
