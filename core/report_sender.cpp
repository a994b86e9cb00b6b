#include "core/report_sender.h"

#include "core/http.h"
#include "core/text_file.h"
#include "core/thread.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace tarnwick::core {

using namespace std::chrono_literals;

void start_report_sender(std::shared_ptr<Reporter> reporter) {
    if (reporter->sender_running.exchange(true))
        return;
    auto thread = spawn_thread("error-reports", [reporter] { report_sender_thread(reporter); });
    if (!thread) {
        reporter->sender_running.store(false);
        return;
    }
    thread->detach();
}

void report_sender_thread(std::shared_ptr<Reporter> reporter) {
    // sleep_for waits on the steady clock and resumes after a signal for the time that is left.
    std::this_thread::sleep_for(2s);
    send_reports(*reporter);
    reporter->sender_running.store(false);
}

enum class Outcome { Delivered, Refused, Stop };

static Outcome classify(const HttpResult<HttpResponse>& answer) {
    if (answer)
        return Outcome::Delivered;
    if (answer.error().is_status() && answer.error().status <= 428)
        return Outcome::Refused;
    return Outcome::Stop;
}

std::size_t send_reports(const Reporter& reporter) {
    const HttpAgent agent(HttpAgentOptions{.connect_timeout = 10s, .read_timeout = 15s});
    const HttpHeaders headers{{"Content-Type", "application/json"}};
    std::size_t sent = 0;
    for (const auto& path : list_reports(reporter)) {
        auto text = read_text_file(path);
        if (!text)
            continue;
        std::error_code ignored;
        // The answer's body is never read: the status decides, and a server can't keep the pass
        // reading.
        switch (classify(agent.post_for_status(reporter.endpoint, *text, headers))) {
        case Outcome::Delivered:
            std::filesystem::remove(path, ignored);
            ++sent;
            break;
        case Outcome::Refused:
            std::filesystem::remove(path, ignored);
            break;
        case Outcome::Stop:
            return sent;
        }
    }
    return sent;
}

} // namespace tarnwick::core
