/*
 * Delivers the pending reports from a background worker in one delayed pass and decides, for each
 * file, what the server's answer means. start_report_sender tests and sets the Reporter's
 * sender_running flag, so no second thread starts while the flag is set; the thread body clears
 * the flag when its pass ends. send_reports posts files in list order, deleting or keeping each by
 * its outcome.
 */
#include "core/report_sender.h"

#include "core/http.h"
#include "core/text_file.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace tarnwick::core {

using namespace std::chrono_literals;

void start_report_sender(std::shared_ptr<Reporter> reporter) {
    // Testing and setting in one step stops two concurrent callers from both starting a thread.
    if (reporter->sender_running.exchange(true))
        return;
    // The Reporter owns the thread, so the thread borrows the Reporter.
    auto worker = Worker::start("error-reports", [owner = reporter.get()](std::stop_token stop) {
        report_sender_thread(*owner, std::move(stop));
    });
    if (!worker) {
        // A failed start clears the flag, so a later call can try again.
        reporter->sender_running.store(false);
        return;
    }
    std::lock_guard lock(reporter->sender_mutex);
    reporter->sender = std::move(*worker); // joins the previous thread, which has made its pass
}

void report_sender_thread(Reporter& reporter, std::stop_token stop) {
    if (sleep_for(2s, stop))
        send_reports(reporter);
    reporter.sender_running.store(false);
}

enum class Outcome { Delivered, Refused, Stop };

static Outcome classify(const HttpResult<HttpResponse>& answer) {
    if (answer)
        return Outcome::Delivered;
    // A status up to 428 is taken as a refusal of this report, and the report is discarded; 429
    // and above, or any error that is not a status, stops the pass so the file waits for the next
    // one.
    if (answer.error().is_status() && answer.error().status <= 428)
        return Outcome::Refused;
    return Outcome::Stop;
}

std::size_t send_reports(const Reporter& reporter) {
    // A fresh agent each pass, with bounded timeouts, so a stalled server ends the pass instead of
    // holding the thread.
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
