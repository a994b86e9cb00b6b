#pragma once

#include "core/settings.h"
#include "shell/page/page_channel.h"
#include "shell/window/window.h"

#include <string>
#include <string_view>

// What the features may do with the main window and its web view. MainWindow is the real one;
// tests give the router a fake. Main thread only.
namespace tarnwick::shell {

class MainWindowControl {
  public:
    virtual ~MainWindowControl() = default;

    // The id of the window events that belong to this window.
    virtual window::WindowId window_id() const = 0;
    // The page the web view shows.
    virtual PageChannel& page() = 0;

    // Visible, then not minimised, then focused.
    virtual void show() = 0;
    // Not minimised, then focused only when visible: a window hidden in the tray stays hidden.
    virtual void bring_forward() = 0;
    virtual void hide() = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;

    // Failures are logged here; the window keeps what it showed.
    virtual void load_url(const std::string& url) = 0;
    virtual void load_html(std::string_view html) = 0;
    // The page's title became `page_title`; the window's title follows.
    virtual void set_page_title(std::string_view page_title) = 0;
    virtual void set_zoom(double zoom) = 0;

    // What the page's own title bar asks for. Requests the window manager refuses are ignored.
    virtual void begin_move_drag() = 0;
    virtual void begin_resize_drag(window::ResizeEdge edge) = 0;
    virtual void minimize() = 0;
    virtual void toggle_maximized() = 0;
    virtual void toggle_fullscreen() = 0;
    // Pushes {"focused","fullscreen","maximized"} on the page channel "titlebar".
    virtual void push_titlebar_state() = 0;

    // Writes the window's state into `settings` (not the file).
    virtual void save_geometry(core::Settings& settings) const = 0;
    // A close request: saves the window's state and the settings, then hides the window when
    // `may_hide`. True when the program must quit.
    virtual bool close(core::Settings& settings, bool may_hide) = 0;
};

} // namespace tarnwick::shell
