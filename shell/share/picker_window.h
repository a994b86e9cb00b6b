#pragma once

#include "shell/app/user_event.h"
#include "shell/share/picker_control.h"
#include "shell/share/picker_geometry.h"
#include "shell/webview/web_context.h"
#include "shell/webview/web_view.h"
#include "shell/window/window.h"

#include <memory>
#include <string>

// The picker window: an undecorated window of our own over the main window, showing the picker
// page in a web view of the shared context. Main thread only.
namespace tarnwick::shell {

inline constexpr std::string_view PICKER_TITLE = "Screen Share";

// The main window's recorded position and size with its scale factor.
MainWindowFrame main_window_frame(const window::Window& main);

// "window.__TARNWICK_PICKER = {...};" with the initial object in place of the braces.
std::string picker_initialization_script(const std::string& initial_object);

class PickerWindow final : public PickerControl {
  public:
    // The error is the window layer's text, "no box", or the web view layer's text; nothing of a
    // failed picker stays open.
    static core::Result<std::unique_ptr<PickerWindow>> open(const window::EventLoopTarget& target,
                                                            const window::Window& main,
                                                            std::shared_ptr<webview::WebContext> context,
                                                            const std::string& initial_object,
                                                            std::uint64_t request, EventLoopProxy proxy);
    ~PickerWindow() override;

    webview::WebView& web_view() { return *m_view; }

    // PickerControl
    window::WindowId window_id() const override { return m_window->id(); }
    void follow_main_window() override;
    void show_sources(const std::string& json) override;

  private:
    PickerWindow(std::uint64_t request, const window::Window& main, std::unique_ptr<window::Window> window,
                 std::unique_ptr<webview::WebView> view)
        : PickerControl(request), m_main(main), m_window(std::move(window)), m_view(std::move(view)) {}

    const window::Window& m_main;
    // The web view goes first: it lives inside the window's box.
    std::unique_ptr<window::Window> m_window;
    std::unique_ptr<webview::WebView> m_view;
};

// Opens pickers over the real main window.
class WindowPickerHost final : public PickerHost {
  public:
    WindowPickerHost(const window::EventLoopTarget& target, window::Window& main,
                     std::shared_ptr<webview::WebContext> context, EventLoopProxy proxy)
        : m_target(target), m_main(main), m_context(std::move(context)), m_proxy(std::move(proxy)) {}

    // PickerHost
    core::Result<std::unique_ptr<PickerControl>> open_picker(const std::string& initial_object,
                                                             std::uint64_t request) override;
    void focus_main_window() override { m_main.focus(); }

  private:
    const window::EventLoopTarget& m_target;
    window::Window& m_main;
    std::shared_ptr<webview::WebContext> m_context;
    EventLoopProxy m_proxy;
};

} // namespace tarnwick::shell
