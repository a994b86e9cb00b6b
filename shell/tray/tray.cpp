#include "shell/tray/tray.h"

#include "core/build_config.h"
#include "core/log.h"
#include "shell/tray/tray_icon_image.h"

#include <algorithm>
#include <cstdlib>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <system_error>

namespace tarnwick::shell {

// The icon goes to panels as a file: the status-icon protocol names icons by theme name and
// folder. The folder is private to this process and removed with the Tray.
static constexpr const char* ICON_NAME = "tarnwick-tray";
static constexpr std::string_view LOG_TARGET = "tarnwick_native";

static core::Result<std::filesystem::path> make_icon_folder() {
    GError* error = nullptr;
    char* folder = g_dir_make_tmp("tarnwick-tray-XXXXXX", &error);
    if (!folder) {
        auto failure = core::make_error("cannot create the tray icon folder: {}", error->message);
        g_error_free(error);
        return failure;
    }
    std::filesystem::path path(folder);
    g_free(folder);
    return path;
}

static core::Result<void> write_icon_file(const window::Icon& image, const std::filesystem::path& file) {
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.stride));
    g_bytes_unref(bytes);
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr)) {
        auto failure = core::make_error("cannot write the tray icon {}: {}", file.string(), error->message);
        g_error_free(error);
        return failure;
    }
    return {};
}

// How long the item may take to be listed where a host runs before the program goes on without
// a tray, and how often it is registered again meanwhile and afterwards.
static constexpr guint WAIT_LIMIT_MS = 2500;
static constexpr guint FIRST_RETRY_MS = 500;
static constexpr guint LAST_RETRY_MS = 6400;
static constexpr unsigned MAX_ATTEMPTS = 6;

TrayState tray_state(const WatcherView& view, std::string_view unique_name, bool waited_out) {
    if (!view.answered)
        return waited_out ? TrayState::NoHost : TrayState::Pending;
    if (!view.watcher || !view.host)
        return TrayState::NoHost;
    if (lists_item(view.items, unique_name))
        return TrayState::Shown;
    return waited_out ? TrayState::NotListed : TrayState::Pending;
}

std::string_view no_tray_reason(TrayState state) {
    switch (state) {
    case TrayState::Pending:
    case TrayState::Shown:
        return "";
    case TrayState::NoHost:
        return "no status-notifier host on this desktop";
    case TrayState::NotListed:
        return "the status-notifier watcher didn't list the icon";
    }
    std::unreachable();
}

core::log::Level no_tray_level(TrayState state) {
    switch (state) {
    case TrayState::Pending:
    case TrayState::Shown:
    case TrayState::NoHost:
        return core::log::Level::Info;
    case TrayState::NotListed:
        return core::log::Level::Warn;
    }
    std::unreachable();
}

static core::Result<GObjectPtr<GDBusConnection>> session_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        auto failure = core::make_error("no session bus: {}", error->message);
        g_error_free(error);
        return failure;
    }
    return GObjectPtr<GDBusConnection>::adopt(bus);
}

Tray::Tray(IndicatorLibrary library, GDBusConnection* bus, ActionHandler on_action,
           PresenceHandler on_presence)
    : m_library(library), m_bus(GObjectPtr<GDBusConnection>::ref(bus)), m_on_action(std::move(on_action)),
      m_on_presence(std::move(on_presence)) {}

core::Result<std::unique_ptr<Tray>> Tray::create(const TrayOptions& options, ActionHandler on_action,
                                                 PresenceHandler on_presence) {
    auto library = TRY(load_indicator_library(options.libraries));
    auto image = TRY(tray_icon_image());
    // The library asks for the session bus and watches the watcher's name, both on its own; when
    // the name's answer came first, it built its watcher proxy on the connection it didn't have
    // yet and never registered. With the bus connected beforehand the connection comes first;
    // following the bus (on_bus_change) registers again where anything else stalls.
    auto bus = TRY(session_bus());
    std::unique_ptr<Tray> tray(new Tray(library, bus.get(), std::move(on_action), std::move(on_presence)));
    tray->m_entries = tray_menu(options.version, options.keep, options.autostart);
    tray->build_menu();
    TRY(tray->write_icon(image));
    TRY(tray->show_icon());
    Tray* self = tray.get();
    tray->m_watch = std::make_unique<StatusNotifierWatch>(bus.get(), [self] { self->on_bus_change(); });
    tray->m_wait_timer.start(WAIT_LIMIT_MS, [self] {
        self->m_waited_out = true;
        self->on_bus_change();
    });
    return tray;
}

Tray::~Tray() {
    m_watch.reset();
    drop_indicator();
    drop_menu();
    if (!m_icon_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_icon_folder, ignored);
    }
}

static GtkWidget* make_widget(const TrayMenuEntry& entry) {
    switch (entry.kind) {
    case TrayEntryKind::Separator:
        return gtk_separator_menu_item_new();
    case TrayEntryKind::Item:
        return gtk_menu_item_new_with_label(entry.text.c_str());
    case TrayEntryKind::CheckItem: {
        GtkWidget* widget = gtk_check_menu_item_new_with_label(entry.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
        return widget;
    }
    }
    std::unreachable();
}

void Tray::build_menu() {
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    m_menu = GObjectPtr<GtkMenu>::adopt(GTK_MENU(menu));
    for (const auto& entry : m_entries) {
        GtkWidget* widget = make_widget(entry);
        gtk_widget_set_sensitive(widget, entry.enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        if (entry.kind != TrayEntryKind::Separator)
            m_items.push_back(std::make_unique<MenuItem>(MenuItem{this, entry.id, widget}));
    }
    gtk_widget_show_all(menu);
    connect_signals();
}

// A stalled indicator may still serve the old menu to a panel: its clicks must not reach us.
void Tray::drop_menu() {
    for (auto& item : m_items)
        g_signal_handler_disconnect(item->widget, item->activate_handler);
    m_items.clear();
    if (m_menu)
        gtk_widget_destroy(GTK_WIDGET(m_menu.get()));
    m_menu.reset();
}

// GTK menu items (the status-icon library turns a panel's click into "activate").
void Tray::connect_signals() {
    for (auto& item : m_items)
        item->activate_handler =
            g_signal_connect(item->widget, "activate", G_CALLBACK(on_activate), item.get());
}

void Tray::on_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<MenuItem*>(data);
    item->tray->on_tray_menu_event(item->id);
}

core::Result<void> Tray::write_icon(const window::Icon& image) {
    m_icon_folder = TRY(make_icon_folder());
    TRY(write_icon_file(image, m_icon_folder / (std::string(ICON_NAME) + ".png")));
    // Where no watcher takes the item, the library falls back to a status icon and looks for the
    // folder in the icon theme's search path, reading past the path's end when it isn't there.
    // There it is.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), m_icon_folder.c_str());
    return {};
}

// The item's id names its object path; a later generation gets a path of its own.
static std::string item_id(unsigned generation) {
    auto id = std::string(core::build_config::app_id());
    return generation == 0 ? id : fmt::format("{}-{}", id, generation);
}

core::Result<void> Tray::show_icon() {
    m_indicator = GObjectPtr<IndicatorLibrary::Indicator>::adopt(m_library.indicator_new(
        item_id(m_generation).c_str(), ICON_NAME, IndicatorLibrary::ApplicationStatus));
    if (!m_indicator)
        return core::make_error("the status-icon library made no indicator");
    g_signal_connect(m_indicator.get(), "connection-changed", G_CALLBACK(on_connection_changed), this);
    m_library.set_icon_theme_path(m_indicator.get(), m_icon_folder.c_str());
    m_library.set_icon_full(m_indicator.get(), ICON_NAME, m_tooltip.c_str());
    m_library.set_title(m_indicator.get(), m_tooltip.c_str());
    m_library.set_menu(m_indicator.get(), m_menu.get());
    m_library.set_status(m_indicator.get(), IndicatorLibrary::Active);
    return {};
}

// An indicator whose registration stalled keeps a reference of the library's own and so stays
// exported at its path: the next one then takes a new id.
void Tray::drop_indicator() {
    if (!m_indicator)
        return;
    GObject* dropped = m_indicator.get();
    g_signal_handlers_disconnect_by_data(dropped, this);
    // Should it register after all, once a watcher comes again, panels leave it out.
    m_library.set_status(dropped, IndicatorLibrary::Passive);
    g_object_add_weak_pointer(dropped, reinterpret_cast<gpointer*>(&dropped));
    m_indicator.reset();
    if (!dropped)
        return;
    g_object_remove_weak_pointer(dropped, reinterpret_cast<gpointer*>(&dropped));
    ++m_generation;
}

// The library's own news: it registered, or lost the watcher. The bus has the last word.
void Tray::on_connection_changed(GObject*, gboolean, gpointer data) {
    if (auto* tray = static_cast<Tray*>(data); tray->m_watch)
        tray->m_watch->refresh();
}

void Tray::register_again() {
    ++m_attempts;
    drop_indicator();
    // A fresh menu too: the stalled indicator may still hold the old one.
    drop_menu();
    build_menu();
    if (auto shown = show_icon(); !shown)
        TW_DEBUG(LOG_TARGET, "tray icon: {}", shown.error().message);
}

void Tray::on_bus_change() {
    const WatcherView& view = m_watch->view();
    const char* unique_name = g_dbus_connection_get_unique_name(m_bus.get());
    TrayState state = tray_state(view, unique_name ? unique_name : "", m_waited_out);
    follow_registration(state);
    if (state == TrayState::Pending)
        return;
    TrayPresence presence{state == TrayState::Shown, state, std::string(no_tray_reason(state))};
    bool changed = !m_decided || presence.shown != m_presence.shown;
    m_decided = true;
    m_presence = presence;
    if (state == TrayState::Shown)
        m_wait_timer.stop();
    if (changed && m_on_presence)
        m_on_presence(m_presence);
}

// While a watcher runs and doesn't list the item, the item registers again, less and less often.
void Tray::follow_registration(TrayState state) {
    const WatcherView& view = m_watch->view();
    const char* unique_name = g_dbus_connection_get_unique_name(m_bus.get());
    bool listed = state == TrayState::Shown || lists_item(view.items, unique_name ? unique_name : "");
    if (!view.watcher || listed) {
        m_register_timer.stop();
        m_attempts = 0;
        return;
    }
    if (m_register_timer.pending() || m_attempts >= MAX_ATTEMPTS)
        return;
    guint delay = std::min(LAST_RETRY_MS, FIRST_RETRY_MS << m_attempts);
    m_register_timer.start(delay, [this] {
        register_again();
        m_watch->refresh();
    });
}

void Tray::on_tray_menu_event(std::string_view id) {
    if (auto action = tray_action_for(id); action && m_on_action)
        m_on_action(*action);
}

Tray::MenuItem* Tray::item(std::string_view id) {
    for (auto& item : m_items)
        if (item->id == id)
            return item.get();
    return nullptr;
}

TrayMenuEntry* Tray::entry(std::string_view id) {
    for (auto& entry : m_entries)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

void Tray::set_update_item(std::string_view text, bool enabled) {
    if (TrayMenuEntry* update = entry("update")) {
        update->text = text;
        update->enabled = enabled;
    }
    MenuItem* update = item("update");
    gtk_menu_item_set_label(GTK_MENU_ITEM(update->widget), std::string(text).c_str());
    gtk_widget_set_sensitive(update->widget, enabled);
}

// Setting a check mark activates the item in GTK; that must not read as a click.
void Tray::set_checked(std::string_view id, bool checked) {
    MenuItem* check = item(id);
    if (!check)
        return;
    entry(id)->checked = checked;
    g_signal_handler_block(check->widget, check->activate_handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(check->widget), checked);
    g_signal_handler_unblock(check->widget, check->activate_handler);
}

void Tray::set_autostart_checked(bool checked) {
    set_checked("autostart", checked);
}

void Tray::set_keep_checked(bool checked) {
    set_checked("keep", checked);
}

void Tray::set_tooltip(std::string_view text) {
    m_tooltip = text;
    if (m_indicator)
        m_library.set_title(m_indicator.get(), m_tooltip.c_str());
}

static std::vector<std::string> tray_libraries() {
    const char* test_library = std::getenv("TARNWICK_TEST_TRAY_LIBRARY");
    if (core::build_config::test_hooks() && test_library && *test_library)
        return {test_library};
    return default_indicator_libraries();
}

core::Result<std::unique_ptr<Tray>> build_tray(std::string_view version, bool keep, AutostartItem autostart,
                                               Tray::ActionHandler on_action,
                                               Tray::PresenceHandler on_presence) {
    return Tray::create({std::string(version), keep, autostart, tray_libraries()}, std::move(on_action),
                        std::move(on_presence));
}

} // namespace tarnwick::shell
