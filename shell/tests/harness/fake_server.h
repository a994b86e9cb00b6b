/*
 * Runs an httplib server on a free loopback port in its own thread, answering fixed routes, the
 * files tests register, and a generated page for app routes. Each request is noted twice: the
 * pre-routing hook logs its path and arrival time before any handler runs, and the logger records
 * the full request once it has been answered. The file table, held paths, sent counts and both
 * request lists share one mutex. One condition variable wakes waiters on every arrival, every
 * recording and every release, and tests read results through wait_for, count and arrivals. Tests
 * register files before the program asks for them.
 */
#pragma once

// A loopback stand-in for the web app's server, for tests of the whole program. It serves the
// test page on every app route, "/api/ping", the report endpoint, a "/report" endpoint on which
// the test page reports back, and whatever files a test adds (discovery document, games list,
// update files). Every request is recorded with the time it arrived.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <httplib.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

// `at` is when the request was recorded after its answer, not when it arrived; tests compare it
// with a time taken before their action.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query; // "a=1&b=2", decoded parameters are in `params`
    std::multimap<std::string, std::string> params;
    std::string body;
    std::chrono::steady_clock::time_point at;
};

class FakeServer {
  public:
    FakeServer() {
        // A kept-alive connection is closed after 100 requests.
        m_server.set_keep_alive_max_count(100);
        // The status is read under the lock because set_ping_status may change it from the test
        // thread at any time.
        m_server.Get("/api/ping", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            response.status = m_ping_status;
        });
        m_server.Post("/api/v9/app-errors", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            response.status = m_report_status;
        });
        // The body needs no handling here; the logger records it for wait_for_report.
        m_server.Post("/report",
                      [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
        // The catch-all GET is registered after the specific routes, so httplib tries "/api/ping"
        // first and everything else lands in serve_file.
        m_server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            serve_file(request, response);
        });
        // Runs before routing, so even a request whose handler stalls or sleeps is visible to
        // arrivals() at once; Unhandled lets normal routing go on.
        m_server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            {
                std::lock_guard lock(m_mutex);
                m_arrivals.emplace_back(request.path, std::chrono::steady_clock::now());
            }
            m_changed.notify_all();
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // The logger runs after the handler, so m_requests holds only answered requests.
        m_server.set_logger(
            [this](const httplib::Request& request, const httplib::Response&) { record(request); });
        // The port is bound before the thread starts, so origin() is valid as soon as the
        // constructor returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    // Clearing the holds and waking waiters first lets a provider stalled on a held path finish,
    // so stop() and join() are not left waiting on it.
    ~FakeServer() {
        {
            std::lock_guard lock(m_mutex);
            m_held.clear();
        }
        m_changed.notify_all();
        m_server.stop();
        m_thread.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // Serves `body` at about `bytes_per_second`, a tenth of that every 100 ms, as a slow line
    // would; "Range: bytes=N-" gets a 206 with the rest. sent_bytes() counts what it handed over.
    void set_throttled_file(std::string path, std::string body, std::string type, size_t bytes_per_second) {
        std::lock_guard lock(m_mutex);
        // The 200 stored here is replaced by serve_throttled, which answers 200 or 206 depending
        // on the Range header.
        m_files[std::move(path)] = File{std::move(body), std::move(type), {}, 200, {}, {}, bytes_per_second};
    }
    // A path never served throttled counts 0.
    size_t sent_bytes(const std::string& path) const {
        std::lock_guard lock(m_mutex);
        auto found = m_sent.find(path);
        return found == m_sent.end() ? 0 : found->second;
    }

    // A page (or any file) served at exactly `path`; app routes without one get the test page.
    void set_file(std::string path, std::string body, std::string type = "text/html",
                  std::map<std::string, std::string> headers = {}, std::chrono::milliseconds delay = {}) {
        std::lock_guard lock(m_mutex);
        // Replaces whatever was registered at the path, including a failure, redirect or throttled
        // file.
        m_files[std::move(path)] = File{std::move(body), std::move(type), std::move(headers), 200, delay};
    }
    // A file sent in eight pieces with `pause` before each, as a slow download arrives.
    void set_slow_file(std::string path, std::string body, std::string type,
                       std::chrono::milliseconds pause) {
        std::lock_guard lock(m_mutex);
        m_files[std::move(path)] = File{std::move(body), std::move(type), {}, 200, {}, pause};
    }
    // The second half of the slow file at `path` waits until `release(path)`: a download that
    // stalls half way.
    void hold(std::string path) {
        // Only files served in pieces check the holds, and only for pieces starting at or past
        // half the body.
        std::lock_guard lock(m_mutex);
        m_held.insert(std::move(path));
    }
    void release(const std::string& path) {
        {
            std::lock_guard lock(m_mutex);
            // The path is erased under the lock and waiters are woken after it, so a stalled
            // provider sees the change when it wakes.
            m_held.erase(path);
        }
        m_changed.notify_all();
    }
    // An empty answer with `status` at exactly `path`.
    void set_failure(std::string path, int status) {
        std::lock_guard lock(m_mutex);
        m_files[std::move(path)] = File{"", "text/plain", {}, status};
    }
    // A "302 Found" to `location` at exactly `path`.
    void set_redirect(std::string path, std::string location) {
        std::lock_guard lock(m_mutex);
        m_files[std::move(path)] = File{"", "text/plain", {{"Location", std::move(location)}}, 302};
    }
    // What the test page does after loading, unless its query names a scenario itself.
    void set_scenario(std::string scenario) {
        // The name is put into the test page at each serve, so a change affects only later loads.
        std::lock_guard lock(m_mutex);
        m_scenario = std::move(scenario);
    }
    void set_ping_status(int status) {
        std::lock_guard lock(m_mutex);
        m_ping_status = status;
    }

    // A copy, taken under the lock, so the caller may iterate while requests keep arriving.
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // Waits until a recorded request satisfies `match`; gives the first that does.
    std::optional<RecordedRequest>
    wait_for(const std::function<bool(const RecordedRequest&)>& match,
             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(m_mutex);
        std::optional<RecordedRequest> found;
        // Each wake rescans every recorded request, including those from before the call, so an
        // old match returns at once; callers filter on `at` to see only new ones. `match` runs
        // with the mutex held, so it must not call other FakeServer methods.
        m_changed.wait_for(lock, timeout, [&] {
            for (const auto& request : m_requests)
                if (match(request)) {
                    found = request;
                    return true;
                }
            return false;
        });
        return found;
    }

    std::optional<RecordedRequest>
    wait_for_path(const std::string& method, const std::string& path,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return wait_for([&](const RecordedRequest& r) { return r.method == method && r.path == path; },
                        timeout);
    }

    // What the test page reported with the given "event" (a POST to /report of a JSON object).
    std::optional<nlohmann::json>
    wait_for_report(const std::string& event,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        auto request = wait_for(
            [&](const RecordedRequest& r) {
                if (r.path != "/report")
                    return false;
                // Parsing without exceptions turns a body that is not JSON into a discarded value,
                // which fails is_object().
                auto body = nlohmann::json::parse(r.body, nullptr, false);
                return body.is_object() && body.value("event", "") == event;
            },
            timeout);
        if (!request)
            return std::nullopt;
        // Parsing again cannot fail: this body already passed the check above.
        return nlohmann::json::parse(request->body);
    }

    // Requests for `path` that arrived after `since`, answered or not (the others are recorded
    // once answered).
    size_t arrivals(const std::string& path, std::chrono::steady_clock::time_point since) const {
        std::lock_guard lock(m_mutex);
        // Counts arrivals rather than answers, so a request still waiting on a delay or hold
        // already counts.
        return std::ranges::count_if(
            m_arrivals, [&](const auto& arrival) { return arrival.first == path && arrival.second > since; });
    }
    bool wait_for_arrival(const std::string& path, std::chrono::steady_clock::time_point since,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            return std::ranges::any_of(m_arrivals, [&](const auto& arrival) {
                return arrival.first == path && arrival.second > since;
            });
        });
    }

    // A snapshot with no waiting; requests not yet answered are not counted.
    size_t count(const std::function<bool(const RecordedRequest&)>& match) const {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (const auto& request : m_requests)
            n += match(request) ? 1 : 0;
        return n;
    }

  private:
    // serve_file picks the mode in order: a nonzero rate means throttled, else a nonzero pause
    // means eight pieces, else the whole body at once.
    struct File {
        std::string body;
        std::string type;
        std::map<std::string, std::string> headers;
        int status = 200;
        std::chrono::milliseconds delay{}; // before the answer, as a slow server would
        std::chrono::milliseconds pause{}; // before each of eight pieces of the body
        size_t rate = 0;                   // bytes per second, when throttled
    };

    void record(const httplib::Request& request) {
        RecordedRequest recorded{
            request.method, request.path, "", {}, request.body, std::chrono::steady_clock::now()};
        for (const auto& [key, value] : request.params) {
            recorded.params.emplace(key, value);
            // The query is rebuilt from httplib's decoded params, a multimap ordered by key, so
            // "?b=2&a=1" is recorded as "a=1&b=2".
            recorded.query += (recorded.query.empty() ? "" : "&") + key + "=" + value;
        }
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(std::move(recorded));
        }
        m_changed.notify_all();
    }

    void serve_file(const httplib::Request& request, httplib::Response& response);
    void serve_throttled(const httplib::Request& request, httplib::Response& response, const File& file);

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<RecordedRequest> m_requests;
    // Pairs of path and arrival time, filled by the pre-routing hook.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> m_arrivals;
    std::map<std::string, File> m_files;
    std::set<std::string> m_held;
    // Bytes handed over per path by throttled serving only.
    std::map<std::string, size_t> m_sent;
    std::string m_scenario;
    // Default answers: 204 for the ping, 200 for error reports.
    int m_ping_status = 204;
    int m_report_status = 200;
};

// The page served on every app route that has no file of its own: it reports its address, its
// title and what it sees of the desktop program, then runs the scenario named in its query.
inline constexpr const char* TEST_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarnwick Test Page</title></head>
<body><p>test page</p>
<script>
function report(event, data) {
  return fetch("/report", {method: "POST", body: JSON.stringify(Object.assign({event: event}, data || {}))});
}
const params = new URLSearchParams(location.search);
const scenario = params.has("scenario") ? params.get("scenario") : "__SCENARIO__";
report("loaded", {href: location.href, title: document.title, ipc: typeof window.ipc,
                  desktop: typeof window.TarnwickDesktop, scenario: scenario,
                  handlers: typeof (window.webkit && window.webkit.messageHandlers)});
const scenarios = {
  external() {
    location.href = "https://elsewhere.example/some/page?x=1";
    setTimeout(() => report("still-here", {href: location.href}), 1000);
  },
  cookie() {
    report("cookie", {cookie: document.cookie, stored: localStorage.getItem("kept")});
    document.cookie = "session=kept; max-age=86400; path=/";
    localStorage.setItem("kept", "yes");
  },
  "window-open"() { window.open(location.origin + "/channels/1/2?scenario=none"); },
  "window-open-external"() {
    window.open("https://elsewhere.example/popup");
    setTimeout(() => report("still-here", {href: location.href}), 1000);
  },
  // "open" messages whose text is not a clean URL; the opener must get only the serialisations.
  "open-raw"() {
    for (const url of ["  https://x.example/", "https://x.example/\nfile:///etc/passwd", "file:///etc/passwd"])
      window.ipc.postMessage(JSON.stringify({type: "open", url: url}));
    setTimeout(() => report("opened"), 500);
  },
  download() {
    const link = document.createElement("a");
    link.href = "/app/files/report.pdf";
    link.download = "report.pdf";
    document.body.appendChild(link);
    link.click();
  },
  // Notifications and media need a user's click: the test clicks the button that fills the page.
  permissions() {
    const button = document.createElement("button");
    button.style.cssText = "position:fixed;inset:0;width:100%;height:100%";
    button.textContent = "allow";
    document.body.appendChild(button);
    button.onclick = () => scenarios["permission-requests"]();
    report("ready");
  },
  // When the page first painted content, on the wall clock (ms since the epoch), for start-up
  // figures; the entry is buffered, so it is found even after the paint.
  painted() {
    new PerformanceObserver((list, observer) => {
      const paint = list.getEntries().find((entry) => entry.name === "first-contentful-paint");
      if (!paint) return;
      observer.disconnect();
      report("painted", {at: performance.timeOrigin + paint.startTime});
    }).observe({type: "paint", buffered: true});
  },
  "permission-requests"() {
    const results = {};
    const done = () => { if (Object.keys(results).length === 3) report("permissions", results); };
    navigator.geolocation.getCurrentPosition(
      () => { results.geolocation = "granted"; done(); },
      (error) => { results.geolocation = error.code === 1 ? "denied" : "error " + error.code; done(); });
    navigator.mediaDevices.getUserMedia({audio: true, video: true}).then(
      (stream) => { stream.getTracks().forEach((t) => t.stop()); results.media = "granted"; done(); },
      (error) => { results.media = error.name; done(); });
    Notification.requestPermission().then((answer) => { results.notifications = answer; done(); });
  },
};
if (scenarios[scenario]) setTimeout(scenarios[scenario], 100);
</script></body></html>
)";

inline bool is_app_route(const std::string& path) {
    // A prefix matches only whole segments: "/app" and "/app/files/x" are app routes, "/apps" is
    // not.
    for (const char* prefix : {"/app", "/channels", "/invite", "/login", "/settings"})
        if (path == prefix || path.starts_with(std::string(prefix) + "/"))
            return true;
    return path == "/";
}

// The server library cuts a 206 to the asked range and hands the provider offsets in the whole body.
inline void FakeServer::serve_throttled(const httplib::Request& request, httplib::Response& response,
                                        const File& file) {
    response.status = request.has_header("Range") ? 206 : 200;
    // A tenth of the rate per 100 ms tick, at least one byte; at 5000 bytes/s each piece is 500
    // bytes.
    size_t piece_size = std::max<size_t>(1, file.rate / 10);
    // The body is copied into the provider, so a test replacing the file later does not change a
    // response in flight.
    auto provide = [this, path = request.path, body = file.body, piece_size](size_t offset, size_t length,
                                                                             httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // For a 206, `length` is what remains of the range, so the last piece may be shorter than
        // piece_size.
        size_t piece = std::min({length, piece_size, body.size() - offset});
        // A failed write, such as a closed connection, ends the response, and those bytes are not
        // added to m_sent.
        if (!sink.write(body.data() + offset, piece))
            return false;
        std::lock_guard lock(m_mutex);
        m_sent[path] += piece;
        return true;
    };
    response.set_content_provider(file.body.size(), file.type, std::move(provide));
}

inline void FakeServer::serve_file(const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(m_mutex);
    // While sleeping out the delay the lock is released, so other requests and test calls are not
    // blocked.
    if (auto file = m_files.find(request.path); file != m_files.end() && file->second.delay.count() > 0) {
        auto delay = file->second.delay;
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
    }
    // The file is looked up again after the sleep because a test may have replaced or removed it
    // meanwhile.
    if (auto file = m_files.find(request.path); file != m_files.end()) {
        // Headers are set before the body, so a redirect's Location goes out with its empty
        // answer.
        for (const auto& [name, value] : file->second.headers)
            response.set_header(name, value);
        response.status = file->second.status;
        if (file->second.rate > 0) {
            serve_throttled(request, response, file->second);
            return;
        }
        if (file->second.pause.count() == 0) {
            response.set_content(file->second.body, file->second.type);
            return;
        }
        response.set_content_provider(
            file->second.body.size(), file->second.type,
            [this, path = request.path, body = file->second.body,
             pause = file->second.pause](size_t offset, size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(pause);
                // For a 100-byte body, pieces start at 0, 13, 26 and 39, and the one at 52 waits
                // here until the path is released.
                if (offset >= body.size() / 2) {
                    std::unique_lock held(m_mutex);
                    m_changed.wait(held, [&] { return !m_held.contains(path); });
                }
                // Pieces are a ceiling eighth of the body: 100 bytes go as seven pieces of 13 and
                // a last one of 9.
                size_t piece = std::min(body.size() - offset, (body.size() + 7) / 8);
                return sink.write(body.data() + offset, piece);
            });
        return;
    }
    if (!is_app_route(request.path)) {
        // Paths that are neither registered nor app routes, such as "/favicon.ico", get an empty
        // 404.
        response.status = 404;
        return;
    }
    // no-store makes every reload reach the server, so each one is recorded and counted.
    response.set_header("Cache-Control", "no-store");
    std::string page = TEST_PAGE;
    // 12 is the length of "__SCENARIO__"; m_scenario is read while the lock from above is still
    // held.
    page.replace(page.find("__SCENARIO__"), 12, m_scenario);
    response.set_content(page, "text/html; charset=utf-8");
}

} // namespace tarnwick::testing
