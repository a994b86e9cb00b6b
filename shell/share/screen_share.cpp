/*
 * Runs the screen-share pick flow on the main thread. A page request opens at most one picker.
 * That picker's messages start source listings, save preferences and make the final pick, and each
 * path through a picker's life sends one answer on the "capture" channel. The stream service
 * starts on first need and is kept. Source listings run on workers tied to the picker's running
 * flag and request number, so results meant for a closed or older picker are ignored. Window
 * events for the picker window are consumed here, and changes to the main window move the picker.
 */
#include "shell/share/screen_share.h"

#include "core/json_fields.h"
#include "core/log.h"
#include "core/utf8.h"

#include <algorithm>

namespace tarnwick::shell {

using nlohmann::json;

static constexpr std::string_view LOG_TARGET = "tarnwick_native";

ScreenShare::ScreenShare(ScreenShareParts parts)
    : m_origin(std::move(parts.origin)), m_page(*parts.page), m_host(std::move(parts.host)),
      m_read_preferences(std::move(parts.read_preferences)),
      m_save_preferences(std::move(parts.save_preferences)), m_proxy(std::move(parts.proxy)),
      m_own_picker_usable(std::move(parts.own_picker_usable)),
      m_start_service(std::move(parts.start_service)), m_list_sources(std::move(parts.list_sources)) {}

ScreenShare::~ScreenShare() {
    // The picker's flag is cleared before the workers are dropped, so the listing loops see the
    // stop first.
    close_picker();
    m_listings.clear();
}

void ScreenShare::answer(const json& payload) {
    m_page.send_to_page("capture", payload);
}

void ScreenShare::close_picker() {
    if (!m_picker)
        return;
    // The flag is cleared before reset so the listing threads, which hold their own reference to
    // it, see the stop.
    m_picker->stop_sources();
    m_picker.reset();
}

void ScreenShare::cancel(bool focus_main_window) {
    close_picker();
    if (focus_main_window)
        m_host->focus_main_window();
    // Every cancel sends the same "cancelled" answer, whatever caused it.
    answer(failed_answer("cancelled"));
}

// The service is started the first time a pick needs it and kept for the life of the process;
// a failed start leaves it absent, so the next pick tries again.
bool ScreenShare::ensure_service() {
    if (m_service)
        return true;
    auto started = m_start_service(m_origin);
    if (!started) {
        TW_WARN(LOG_TARGET, "screen share service: {}", started.error().message);
        return false;
    }
    m_service = std::move(started->service);
    // The port is kept with the service because every stream answer announces it.
    m_port = started->port;
    return true;
}

void ScreenShare::on_pick(const page::CapturePick& message) {
    if (m_picker) {
        answer(failed_answer("busy")); // the open picker stays and answers its own request
        return;
    }
    // When the system picker is required or the service can't start, the page is told to fall back
    // instead of being refused.
    if (!m_own_picker_usable() || !ensure_service()) {
        answer(fallback_answer());
        return;
    }
    SharePreferences prefs = initial_preferences(m_read_preferences(), message.quality);
    std::string initial = picker_initial_object(message.devices, prefs, message.audio.value_or(false));
    std::uint64_t request = ++m_picker_requests; // used up even when the opening fails
    // A missing host is turned into an ordinary error, so it takes the same fallback path as a
    // failed opening.
    auto picker = m_host ? m_host->open_picker(initial, request) : core::make_error("no main window");
    if (!picker) {
        TW_WARN(LOG_TARGET, "the screen share picker didn't open: {}", picker.error().message);
        answer(fallback_answer());
        return;
    }
    // No answer is sent yet; a later pick or cancel message from this picker sends it.
    m_picker = std::move(*picker);
}

void ScreenShare::on_cancel() {
    // With no open picker nothing is sent, so a page request never gets a second answer.
    if (m_picker)
        cancel(true);
}

void ScreenShare::on_failed(const page::CaptureFailed& message) {
    TW_WARN(LOG_TARGET, "screen share through the app failed: {}",
            core::first_code_points(message.reason, 200));
}

void ScreenShare::spawn_source_listing() {
    // Finished workers are removed first, so repeated "ready" messages don't make the list grow
    // without limit.
    std::erase_if(m_listings, [](const core::Worker& worker) { return !worker.running(); });
    auto worker = core::Worker::start(
        "capture-sources", [proxy = m_proxy.clone(), running = m_picker->sources_running(),
                            request = m_picker->request(), lister = m_list_sources](std::stop_token) {
            source_listing_loop(proxy, *running, request, lister);
        });
    // A listing that can't start leaves the picker with its placeholders.
    if (worker)
        m_listings.push_back(std::move(*worker));
}

void ScreenShare::pick(const json& message) {
    PickChoice choice = read_pick(message);
    // For every kind, the picker closes and the main window takes focus before any answer is sent.
    close_picker();
    m_host->focus_main_window();
    if (choice.kind == "device") {
        answer(device_answer(choice));
        return;
    }
    // A stream can't be registered without a started service, so a missing service gives the same
    // "unknown" answer as an unknown kind.
    if ((choice.kind != "window" && choice.kind != "screen") || !m_service) {
        answer(failed_answer("unknown"));
        return;
    }
    StreamPick stream = stream_pick(choice);
    auto ticket = capture::register_stream(*m_service, stream.request);
    if (!ticket) {
        answer(failed_answer("unknown"));
        return;
    }
    answer(stream_answer(choice, stream.size, m_port, *ticket));
}

void ScreenShare::on_picker_message(const std::string& body) {
    auto message = parse_page_body(body);
    // A body that doesn't parse, or a message that arrives after the picker has closed, is dropped
    // with no answer.
    if (!message || !m_picker)
        return;
    // A message that isn't an object has no type, so it falls through to the cancel below.
    auto type = message->is_object() ? core::text_member(*message, "type") : std::nullopt;
    if (type == "ready") {
        spawn_source_listing();
        return;
    }
    if (type == "prefs") {
        m_save_preferences(preferences_from_message(*message));
        return;
    }
    if (type == "pick") {
        pick(*message);
        return;
    }
    cancel(true); // "cancel", and anything else
}

void ScreenShare::on_picker_sources(const events::PickerSources& sources) {
    // The request number filters out lists that belong to a listing started by an earlier picker.
    if (m_picker && m_picker->request() == sources.picker_request)
        m_picker->show_sources(sources.json);
}

bool ScreenShare::on_window_event(const window::WindowEvent& event) {
    // Returning false leaves events for other windows to the other handlers.
    if (!m_picker || event.window != m_picker->window_id())
        return false;
    switch (event.kind) {
    case window::WindowEventKind::CloseRequested:
        cancel(false); // the window manager decides where the focus goes
        return true;
    case window::WindowEventKind::Resized:
    case window::WindowEventKind::Moved:
    case window::WindowEventKind::Focused:
    case window::WindowEventKind::Unfocused:
        // The picker's own moves and focus changes are consumed here and do nothing else; its
        // position only follows the main window.
        return true;
    }
    // Reaching this line is undefined behaviour, so every WindowEventKind needs a case above.
    std::unreachable();
}

void ScreenShare::on_main_window_changed() {
    // With no open picker, a change to the main window is ignored.
    if (m_picker)
        m_picker->follow_main_window();
}

} // namespace tarnwick::shell
