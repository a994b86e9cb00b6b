#pragma once

#include "capture/service.h"
#include "core/worker.h"
#include "shell/app/user_event.h"
#include "shell/page/page_channel.h"
#include "shell/page/page_messages.h"
#include "shell/share/pick_rules.h"
#include "shell/share/picker_control.h"
#include "shell/share/source_listing.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Screen sharing through the program's own picker: the page's "capture:*" messages, the picker
// window and its messages, the source-listing threads and the stream service. Every "capture:pick"
// gets exactly one answer on the page channel "capture". Main thread only.
namespace tarnwick::shell {

struct ScreenShareParts {
    std::string origin; // what the stream service compares each Origin header with
    PageChannel* page = nullptr;
    std::unique_ptr<PickerHost> host; // none: every pick falls back to the web view's own capture
    // The router owns the settings: it reads the share fields, and saves them when asked to.
    std::function<SharePreferences()> read_preferences;
    std::function<void(const SharePreferences&)> save_preferences;
    EventLoopProxy proxy;
    // What the real program uses; tests put stand-ins here.
    std::function<bool()> own_picker_usable = [] { return use_own_picker(); };
    std::function<core::Result<capture::StartedService>(std::string origin)> start_service =
        [](std::string origin) { return capture::start_capture_service(std::move(origin)); };
    SourceLister list_sources = capture::list_sources;
};

class ScreenShare {
  public:
    explicit ScreenShare(ScreenShareParts parts);
    // Closes an open picker (its listing threads end), then waits for the listing threads.
    ~ScreenShare();
    ScreenShare(const ScreenShare&) = delete;
    ScreenShare& operator=(const ScreenShare&) = delete;

    // Main-page messages.
    void on_pick(const page::CapturePick& message);
    void on_cancel();
    void on_failed(const page::CaptureFailed& message);

    // The picker page's messages and the listing threads' lists.
    void on_picker_message(const std::string& body);
    void on_picker_sources(const events::PickerSources& sources);

    // True for events of the open picker's window; those are handled here.
    bool on_window_event(const window::WindowEvent& event);
    // The main window moved, was resized, or gained or lost focus.
    void on_main_window_changed();

    bool picker_open() const { return m_picker != nullptr; }
    bool service_started() const { return m_service != nullptr; }

  private:
    void answer(const nlohmann::json& payload);
    // Clears the listing flag, then closes the window (no answer of its own).
    void close_picker();
    void cancel(bool focus_main_window);
    void pick(const nlohmann::json& message);
    bool ensure_service();
    void spawn_source_listing();

    std::string m_origin;
    PageChannel& m_page;
    std::unique_ptr<PickerHost> m_host;
    std::function<SharePreferences()> m_read_preferences;
    std::function<void(const SharePreferences&)> m_save_preferences;
    EventLoopProxy m_proxy;
    std::function<bool()> m_own_picker_usable;
    std::function<core::Result<capture::StartedService>(std::string)> m_start_service;
    SourceLister m_list_sources;

    std::shared_ptr<capture::CaptureService> m_service; // kept once started
    std::uint16_t m_port = 0;
    std::uint64_t m_picker_requests = 0;
    // Declared before the picker: the threads are joined after its flag is cleared.
    std::vector<core::Worker> m_listings;
    std::unique_ptr<PickerControl> m_picker;
};

} // namespace tarnwick::shell
