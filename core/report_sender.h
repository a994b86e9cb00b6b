#pragma once

#include "core/reports.h"

#include <cstddef>
#include <memory>
#include <stop_token>

// Posts the pending reports to the web app's server from a short-lived "error-reports" thread.
namespace tarnwick::core {

// Starts the sender thread unless one is running (the Reporter's sender_running flag); safe from
// any thread but the sender's own, never fails. The thread waits 2 seconds, makes one pass and
// ends; the Reporter keeps it.
void start_report_sender(std::shared_ptr<Reporter> reporter);

// The thread's body: the wait, one pass, then clears sender_running. A stop during the wait
// skips the pass.
void report_sender_thread(Reporter& reporter, std::stop_token stop);

// One pass over the pending reports, oldest first: an answer below 400 (redirects included)
// deletes and counts the file, 400 to 428 deletes it uncounted, and 429 and up or a transport
// error stops the pass with this file and the later ones kept. Unreadable files are skipped.
// Returns the number delivered.
std::size_t send_reports(const Reporter& reporter);

} // namespace tarnwick::core
