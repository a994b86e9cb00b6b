#pragma once

#include "core/error.h"
#include "shell/window/event_loop.h"

#include <cstdint>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Top-level windows of the window layer. Sizes and positions are logical pixels, as GTK keeps
// them. Main thread only.
namespace tarnwick::shell::window {

inline constexpr std::string_view LOG_TARGET = "tarnwick_shell::window";

struct LogicalSize {
    double width;
    double height;
};

struct LogicalPosition {
    double x;
    double y;
};

// 8-bit RGBA pixels, rows of `stride` bytes.
struct Icon {
    std::vector<std::uint8_t> rgba;
    int width;
    int height;
    int stride;
};

// A monitor's area in logical pixels, with its scale factor.
struct MonitorArea {
    LogicalPosition position;
    LogicalSize size;
    int scale_factor = 1;
};

// The primary monitor of the default display; none without a display or a primary monitor.
std::optional<MonitorArea> primary_monitor();

struct Rgb {
    std::uint8_t red, green, blue;
};

enum class ResizeEdge { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

struct WindowAttributes {
    std::string title;
    std::optional<Icon> icon;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalPosition> position; // none: the window manager places it
    bool decorations = true;
    bool visible = true;
    bool maximized = false;
    bool resizable = true;
    const class Window* transient_for = nullptr; // the window manager keeps it above that one
    bool skip_taskbar_and_pager = false;
    // Painted behind the content from the first frame, in place of the theme's colour.
    std::optional<Rgb> background;
};

class Window {
  public:
    // Builds the window with its default vertical box, in which the caller puts the content.
    static core::Result<std::unique_ptr<Window>> create(const EventLoopTarget& target,
                                                        const WindowAttributes& attributes);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    WindowId id() const { return m_id; }
    GtkWindow* gtk_window() const { return m_window; }
    // The window's own top-level container; nullptr only if GTK refused to build it.
    GtkBox* default_vbox() const { return m_vbox; }

    void set_title(std::string_view title);
    std::string title() const;

    void set_visible(bool visible);
    bool is_visible() const;
    void set_minimized(bool minimized);
    // As the window manager last reported it.
    bool is_minimized() const { return m_minimized; }
    void set_maximized(bool maximized);
    bool is_maximized() const { return m_maximized; }
    void set_fullscreen(bool fullscreen);
    bool is_fullscreen() const { return m_fullscreen; }
    bool is_focused() const;
    // Raises and focuses the window; ignored while it is hidden or minimised.
    void focus();

    int scale_factor() const;
    LogicalPosition outer_position() const;
    LogicalSize inner_size() const;
    // With the window manager's frame, where there is one (the inner size until it is shown).
    LogicalSize outer_size() const;
    void set_outer_position(LogicalPosition position);
    void set_inner_size(LogicalSize size);
    void set_decorations(bool decorations);

    // Interactive move and resize, started from the pointer's current press. The move waits
    // until the pointer leaves the drag threshold with the button still down, so that a press
    // that turns into a double click is not swallowed by the window manager.
    void begin_move_drag();
    void begin_resize_drag(ResizeEdge edge);

    // A close request as the window manager's close button makes one: the loop's handler gets
    // CloseRequested for this window now, and may destroy it.
    void request_close();

  private:
    Window(std::shared_ptr<detail::LoopCore> core, WindowId id, GtkWindow* window);
    void connect_signals();
    void emit(WindowEventKind kind);

    // GTK signals
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static gboolean on_move_watch(gpointer self);

    std::shared_ptr<detail::LoopCore> m_core;
    WindowId m_id;
    GtkWindow* m_window; // owned by GTK's toplevel list until destroyed in ~Window
    GtkBox* m_vbox = nullptr;
    bool m_minimized = false;
    bool m_maximized = false;
    bool m_fullscreen = false;
    std::optional<std::pair<int, int>> m_last_position;
    std::optional<std::pair<int, int>> m_last_size;
    // A move asked for while the button is down, and the press's root position.
    guint m_move_watch = 0;
    int m_press_x = 0;
    int m_press_y = 0;
};

} // namespace tarnwick::shell::window
