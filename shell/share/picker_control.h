#pragma once

#include "core/error.h"
#include "shell/window/event_loop.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// What the pick flow does with the picker window and the desktop around it. PickerWindow and
// WindowPickerHost are the real ones; tests give the pick flow fakes. Main thread only.
namespace tarnwick::shell {

// One open picker. Dropping it closes it: the source-listing threads' flag is cleared first, then
// the window and its web view go.
class PickerControl {
  public:
    explicit PickerControl(std::uint64_t request)
        : m_request(request), m_sources_running(std::make_shared<std::atomic<bool>>(true)) {}
    virtual ~PickerControl() { stop_sources(); }
    PickerControl(const PickerControl&) = delete;
    PickerControl& operator=(const PickerControl&) = delete;

    // The number of this opening.
    std::uint64_t request() const { return m_request; }
    // True from the opening until the close; shared with the source-listing threads.
    const std::shared_ptr<std::atomic<bool>>& sources_running() const { return m_sources_running; }
    void stop_sources() { m_sources_running->store(false); }

    // The id of the window events that belong to the picker window.
    virtual window::WindowId window_id() const = 0;
    // Moves and resizes the picker to the geometry the main window gives now.
    virtual void follow_main_window() = 0;
    // Hands a source list (a JSON array) to the picker page; errors are ignored.
    virtual void show_sources(const std::string& json) = 0;

  private:
    std::uint64_t m_request;
    std::shared_ptr<std::atomic<bool>> m_sources_running;
};

class PickerHost {
  public:
    virtual ~PickerHost() = default;
    // Opens the picker over the main window with the page's initial object (compact JSON).
    virtual core::Result<std::unique_ptr<PickerControl>> open_picker(const std::string& initial_object,
                                                                     std::uint64_t request) = 0;
    virtual void focus_main_window() = 0;
};

} // namespace tarnwick::shell
