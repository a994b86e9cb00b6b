#pragma once

#include "core/error.h"
#include "shell/app/user_event.h"
#include "shell/updater/update_view.h"
#include "shell/webview/web_context.h"
#include "shell/webview/web_view.h"
#include "shell/window/window.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The updater's own small window and the web view that shows the updater page. Main thread only.
namespace tarnwick::shell {

inline constexpr std::string_view UPDATER_TITLE = "Tarnwick Updater";
inline constexpr webview::Rgba UPDATER_BACKGROUND{0x1e, 0x1f, 0x22, 0xff};

// What the updater feature does with its open window; UpdaterWindow is the real one.
class UpdaterWindowControl {
  public:
    virtual ~UpdaterWindowControl() = default;
    virtual window::WindowId window_id() const = 0;
    // Starts `script` in the page; a script that can't start is ignored.
    virtual void run_script(const std::string& script) = 0;
    // Moves the window with the pointer from its current press.
    virtual void begin_move_drag() = 0;
};

// Builds a new updater window; the error is the text that follows "the updater window didn't
// open: ".
using UpdaterWindowOpener = std::function<core::Result<std::unique_ptr<UpdaterWindowControl>>()>;

// The updater page with the program's logo in place.
std::string updater_page_html();

// What to centre on, in physical pixels: the main window when it is visible and not minimised,
// else the primary monitor; none without either.
std::optional<PixelRect> updater_area(const window::Window& main_window);

class UpdaterWindow final : public UpdaterWindowControl {
  public:
    // Undecorated, not resizable, in the taskbar, shown and focused once its page is there; the page's
    // messages come back as UserEvent::UpdaterMessage. `scale` turns its logical size into physical pixels.
    static core::Result<std::unique_ptr<UpdaterWindow>> create(const window::EventLoopTarget& target,
                                                               std::shared_ptr<webview::WebContext> context,
                                                               const PixelRect& area, double scale,
                                                               EventLoopProxy proxy);

    // UpdaterWindowControl
    window::WindowId window_id() const override { return m_window->id(); }
    void run_script(const std::string& script) override;
    void begin_move_drag() override;

  private:
    UpdaterWindow(std::unique_ptr<window::Window> window, std::unique_ptr<webview::WebView> view)
        : m_window(std::move(window)), m_view(std::move(view)) {}

    // The web view goes first: it lives inside the window's box.
    std::unique_ptr<window::Window> m_window;
    std::unique_ptr<webview::WebView> m_view;
};

// The opener of the real program: centred on the main window (or the primary monitor), in the
// shared web context. `main_window` and `target` outlive the opener.
UpdaterWindowOpener updater_window_opener(const window::EventLoopTarget& target,
                                          std::shared_ptr<webview::WebContext> context,
                                          const window::Window& main_window, EventLoopProxy proxy);

} // namespace tarnwick::shell
