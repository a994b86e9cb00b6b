/*
 * Wraps one GTK toplevel per Window object. create applies the attributes, adds a vertical box for
 * content and connects the GTK signals. Those signals become window events, passed to the loop
 * through the shared LoopCore's deliver_window_event, which drops them while no loop runs.
 * Minimised, maximised and fullscreen state is cached from window-state events, and position and
 * size from configure events, so that only real changes are reported. Move drags are started by
 * polling the pointer on a 10 ms timer, while resize drags start at once. The destructor removes
 * the timer and the signal handlers before destroying the widget.
 */
#include "shell/window/window.h"

#include "core/log.h"
#include "shell/glib_ptr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarnwick::shell::window {

static void pixbuf_free_pixels(guchar* pixels, gpointer) {
    g_free(pixels);
}

static GdkPixbuf* pixbuf_from_icon(const Icon& icon) {
    // The pixbuf gets its own copy of the pixels, freed by pixbuf_free_pixels when the pixbuf
    // goes, so the Icon need not outlive it. The Icon's stride tells the pixbuf how far apart rows
    // are, with alpha and 8 bits per channel.
    auto* copy = static_cast<guchar*>(g_memdup2(icon.rgba.data(), icon.rgba.size()));
    return gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.stride,
                                    pixbuf_free_pixels, nullptr);
}

static int to_int(double logical) {
    // Rounds half away from zero: 99.5 becomes 100 and -0.5 becomes -1.
    return static_cast<int>(std::lround(logical));
}

// A style of this window alone, above the theme's.
static void paint_background(GtkWidget* widget, Rgb colour) {
    auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    char css[96];
    std::snprintf(css, sizeof css, "window { background: #%02x%02x%02x; }", colour.red, colour.green,
                  colour.blue);
    // A length of -1 marks NUL-terminated text; no GError is passed, so a parse error goes
    // unreported.
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    // Application priority puts this rule above the theme's, and the style context keeps the
    // provider alive after this function returns.
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

std::optional<MonitorArea> primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    // A missing display or a display without a primary monitor both yield nullopt.
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor)
        return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // The geometry is in logical pixels and the scale factor is returned beside it, so a monitor
    // 3840 device pixels wide at factor 2 reports width 1920.
    return MonitorArea{{double(area.x), double(area.y)},
                       {double(area.width), double(area.height)},
                       gdk_monitor_get_scale_factor(monitor)};
}

core::Result<std::unique_ptr<Window>> Window::create(const EventLoopTarget& target,
                                                     const WindowAttributes& attributes) {
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!widget)
        return core::make_error("gtk refused to create a window");
    auto* gtk = GTK_WINDOW(widget);
    const auto& core = target.core();
    // Ids come from the counter shared with the loop, starting at 1, so windows made against one
    // loop never share an id.
    std::unique_ptr<Window> window(new Window(core, core->next_window_id++, gtk));

    gtk_window_set_title(gtk, attributes.title.c_str());
    if (attributes.icon) {
        auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(pixbuf_from_icon(*attributes.icon));
        // The window takes its own reference to the icon, so the pixbuf can be released at the end
        // of this block.
        gtk_window_set_icon(gtk, pixbuf.get());
    }
    gtk_window_set_default_size(gtk, to_int(attributes.inner_size.width),
                                to_int(attributes.inner_size.height));
    if (attributes.min_inner_size) {
        GdkGeometry geometry{};
        geometry.min_width = to_int(attributes.min_inner_size->width);
        geometry.min_height = to_int(attributes.min_inner_size->height);
        // Only the minimum-size flag is set, so GTK ignores the other fields of the zeroed
        // geometry.
        gtk_window_set_geometry_hints(gtk, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (attributes.position)
        gtk_window_move(gtk, to_int(attributes.position->x), to_int(attributes.position->y));
    gtk_window_set_decorated(gtk, attributes.decorations);
    gtk_window_set_resizable(gtk, attributes.resizable);
    if (attributes.transient_for)
        gtk_window_set_transient_for(gtk, attributes.transient_for->gtk_window());
    if (attributes.skip_taskbar_and_pager) {
        gtk_window_set_skip_taskbar_hint(gtk, TRUE);
        gtk_window_set_skip_pager_hint(gtk, TRUE);
    }
    // Asked for before the window is shown, maximising takes effect when the window is mapped.
    if (attributes.maximized)
        gtk_window_maximize(gtk);
    if (attributes.background)
        paint_background(widget, *attributes.background);

    // Content such as a web view goes into this box. If it cannot be made, m_vbox is not set and
    // the window is still returned.
    GtkWidget* vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (vbox) {
        gtk_container_add(GTK_CONTAINER(gtk), vbox);
        gtk_widget_show(vbox);
        window->m_vbox = GTK_BOX(vbox);
    }
    // Signals are connected after the attributes are applied but before the window is shown, so
    // its first configure and focus events are caught.
    window->connect_signals();
    if (attributes.visible)
        gtk_widget_show(widget);
    TW_DEBUG(LOG_TARGET, "window {} created", window->m_id);
    return window;
}

Window::Window(std::shared_ptr<detail::LoopCore> core, WindowId id, GtkWindow* window)
    : m_core(std::move(core)), m_id(id), m_window(window) {}

Window::~Window() {
    // The move-poll timer holds a raw pointer to this object, so it must be removed before the
    // object goes.
    if (m_move_watch)
        g_source_remove(m_move_watch);
    // Disconnecting first keeps signals emitted while the widget is torn down, such as a
    // focus-out, from reaching a Window that is being destroyed.
    g_signal_handlers_disconnect_by_data(m_window, this);
    gtk_widget_destroy(GTK_WIDGET(m_window));
}

void Window::connect_signals() {
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this);
}

// Takes what it needs by value: the handler may destroy the window that sent the event.
static void deliver(std::shared_ptr<detail::LoopCore> core, WindowId id, WindowEventKind kind) {
    // While no loop runs, deliver_window_event is empty and the event is dropped.
    if (core->deliver_window_event)
        core->deliver_window_event(WindowEvent{id, kind});
}

void Window::emit(WindowEventKind kind) {
    deliver(m_core, m_id, kind);
}

void Window::request_close() {
    emit(WindowEventKind::CloseRequested);
}

// GTK signals

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Window*>(self)->emit(WindowEventKind::CloseRequested);
    return TRUE; // the handler decides; the window is never destroyed by the close button
}

gboolean Window::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
    auto* window = static_cast<Window*>(self);
    // Configure events also repeat unchanged values, so each is compared with the last pair seen.
    // At 800×600, a move from (10,10) to (30,10) gives Moved alone.
    std::pair position{event->x, event->y};
    std::pair size{event->width, event->height};
    bool moved = window->m_last_position != position;
    bool resized = window->m_last_size != size;
    window->m_last_position = position;
    window->m_last_size = size;
    // The handler may destroy this window on the first event: the second goes out without it.
    auto core = window->m_core;
    WindowId id = window->m_id;
    if (resized)
        deliver(core, id, WindowEventKind::Resized);
    if (moved)
        deliver(core, id, WindowEventKind::Moved);
    // FALSE lets GTK's own configure handling run as well.
    return FALSE;
}

gboolean Window::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Window*>(self)->emit(WindowEventKind::Focused);
    return FALSE;
}

gboolean Window::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Window*>(self)->emit(WindowEventKind::Unfocused);
    return FALSE;
}

gboolean Window::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* window = static_cast<Window*>(self);
    GdkWindowState state = event->new_window_state;
    // focus() checks m_minimized. None of these state changes is delivered as a window event.
    window->m_minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    window->m_maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
    window->m_fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    TW_TRACE(LOG_TARGET, "window {} state {:#x}", window->m_id, static_cast<unsigned>(state));
    return FALSE;
}

// Requests

void Window::set_title(std::string_view title) {
    gtk_window_set_title(m_window, std::string(title).c_str());
}

std::string Window::title() const {
    const char* title = gtk_window_get_title(m_window);
    // GTK returns null when no title was ever set.
    return title ? title : "";
}

void Window::set_visible(bool visible) {
    if (visible)
        gtk_widget_show(GTK_WIDGET(m_window));
    else
        gtk_widget_hide(GTK_WIDGET(m_window));
}

bool Window::is_visible() const {
    return gtk_widget_get_visible(GTK_WIDGET(m_window));
}

void Window::set_minimized(bool minimized) {
    if (minimized)
        gtk_window_iconify(m_window);
    else
        gtk_window_deiconify(m_window);
}

void Window::set_maximized(bool maximized) {
    if (maximized)
        gtk_window_maximize(m_window);
    else
        gtk_window_unmaximize(m_window);
}

void Window::set_fullscreen(bool fullscreen) {
    if (fullscreen)
        gtk_window_fullscreen(m_window);
    else
        gtk_window_unfullscreen(m_window);
}

bool Window::is_focused() const {
    return gtk_window_is_active(m_window);
}

void Window::focus() {
    // Presenting a hidden or minimised window would show or restore it, so only a window already
    // on screen is raised.
    if (!is_visible() || m_minimized)
        return;
    gtk_window_present_with_time(m_window, GDK_CURRENT_TIME);
}

int Window::scale_factor() const {
    return gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
}

LogicalPosition Window::outer_position() const {
    int x = 0, y = 0;
    gtk_window_get_position(m_window, &x, &y);
    return {double(x), double(y)};
}

LogicalSize Window::inner_size() const {
    int width = 0, height = 0;
    gtk_window_get_size(m_window, &width, &height);
    return {double(width), double(height)};
}

LogicalSize Window::outer_size() const {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(m_window));
    // Before the window is realised, or while it is hidden, it has no frame extents, so the inner
    // size is returned instead.
    if (!window || !gtk_widget_get_visible(GTK_WIDGET(m_window)))
        return inner_size();
    GdkRectangle frame{};
    // The frame extents include the decorations the window manager draws, so this is at least the
    // inner size.
    gdk_window_get_frame_extents(window, &frame);
    return {double(frame.width), double(frame.height)};
}

void Window::set_outer_position(LogicalPosition position) {
    gtk_window_move(m_window, to_int(position.x), to_int(position.y));
}

void Window::set_inner_size(LogicalSize size) {
    gtk_window_resize(m_window, to_int(size.width), to_int(size.height));
}

void Window::set_decorations(bool decorations) {
    gtk_window_set_decorated(m_window, decorations);
}

// Reports the pointer's current root position as though button 1 had been pressed there; the real
// button is never read. Fails only when the seat has no pointer.
static bool pointer_press(GdkWindow* window, int& button, int& root_x, int& root_y) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return false;
    gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
    button = 1;
    return true;
}

void Window::begin_move_drag() {
    int button = 0;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
    // The call does nothing if a move is already being watched, the window is not realised, or
    // there is no pointer.
    if (m_move_watch || !gdk || !pointer_press(gdk, button, m_press_x, m_press_y))
        return;
    // Polled, because the press and its motion go to the web view, not to this window.
    m_move_watch = g_timeout_add(10, on_move_watch, this);
}

gboolean Window::on_move_watch(gpointer self) {
    auto& window = *static_cast<Window*>(self);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.m_window));
    GdkSeat* seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkModifierType mask{};
    // Reads the button mask relative to the root window. Without a pointer the mask stays empty
    // and the watch ends.
    if (pointer)
        gdk_device_get_state(pointer, gdk_screen_get_root_window(gdk_window_get_screen(gdk)), nullptr, &mask);
    if (!pointer || !(mask & GDK_BUTTON1_MASK)) {
        window.m_move_watch = 0; // released where it was pressed: a click, not a move
        return G_SOURCE_REMOVE;
    }
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Starts at 8; the toolkit's drag-threshold setting overwrites it when it can be read.
    int threshold = 8;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(window.m_window)), "gtk-dnd-drag-threshold", &threshold,
                 nullptr);
    // The watch keeps waiting only while both axes stay under the threshold. With a threshold of 8
    // and a press at (100,100), a pointer at (107,100) keeps waiting, and at (108,100) the move
    // begins.
    if (std::abs(x - window.m_press_x) < threshold && std::abs(y - window.m_press_y) < threshold)
        return G_SOURCE_CONTINUE;
    // Cleared before the drag starts, so begin_move_drag can start a new watch once this drag has
    // ended.
    window.m_move_watch = 0;
    // From the press, so that the window catches up with the pointer at once.
    gtk_window_begin_move_drag(window.m_window, 1, window.m_press_x, window.m_press_y, GDK_CURRENT_TIME);
    return G_SOURCE_REMOVE;
}

static GdkWindowEdge gdk_edge(ResizeEdge edge) {
    switch (edge) {
    case ResizeEdge::North:
        return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::South:
        return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::East:
        return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::West:
        return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::NorthEast:
        return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::NorthWest:
        return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::SouthEast:
        return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeEdge::SouthWest:
        return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    // Each of the eight edges returns above.
    std::unreachable();
}

void Window::begin_resize_drag(ResizeEdge edge) {
    int button = 0, x = 0, y = 0;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
    // Unlike a move, a resize begins at once, with button 1 at the pointer's position at the time
    // of the call.
    if (gdk && pointer_press(gdk, button, x, y))
        gtk_window_begin_resize_drag(m_window, gdk_edge(edge), button, x, y, GDK_CURRENT_TIME);
}

} // namespace tarnwick::shell::window
