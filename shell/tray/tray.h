#pragma once

#include "core/error.h"
#include "core/log.h"
#include "shell/glib_ptr.h"
#include "shell/one_shot_timer.h"
#include "shell/tray/indicator_library.h"
#include "shell/tray/status_notifier_watch.h"
#include "shell/tray/tray_action.h"
#include "shell/tray/tray_menu.h"
#include "shell/window/window.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::shell {

struct TrayOptions {
    std::string version;
    bool keep = false; // the setting `minimize_to_tray`
    AutostartItem autostart = AutostartItem::Absent;
    // The status-icon libraries to try, in order.
    std::vector<std::string> libraries = default_indicator_libraries();
};

// Where the icon stands, as the session bus tells it.
enum class TrayState {
    Pending,   // not known yet, or the item is being registered with a host present
    Shown,     // a host is registered with the watcher, and the watcher lists the item
    NoHost,    // no watcher, or a watcher without a host: nothing would show the icon
    NotListed, // a host, but the watcher hasn't listed the item within the time allowed
};

// `waited_out`: the time allowed for the item to be listed has passed.
TrayState tray_state(const WatcherView& view, std::string_view unique_name, bool waited_out);

// The reason a state other than Shown gives for having no tray.
std::string_view no_tray_reason(TrayState state);

// How having no tray is logged. A desktop without a host (a default GNOME session) is how that
// desktop is, not a fault: info, so no error report. A host that never listed the icon is one.
core::log::Level no_tray_level(TrayState state);

// Whether a panel shows the icon; the state and the reason when it doesn't.
struct TrayPresence {
    bool shown = false;
    TrayState state = TrayState::Pending;
    std::string reason;
};

// The status icon and its menu. Owns the indicator (its item leaves the session bus when the
// Tray goes away), the menu, the folder that holds the icon file, and the watch of the bus that
// tells whether a panel shows the icon. Main thread only.
class Tray {
  public:
    using ActionHandler = std::function<void(TrayAction)>;
    using PresenceHandler = std::function<void(const TrayPresence&)>;

    // Loads the status-icon library, builds the menu and shows the icon. `on_action` is called
    // on the main thread, from inside GTK's signal emission, for each chosen item that stands
    // for an action; it must not destroy the Tray. The error is the loader's, libpng's, or the
    // icon file's text.
    //
    // `on_presence` (may be empty) is called on the main thread once the bus has told whether a
    // panel shows the icon (within a few seconds of the start), then at each change: a host that
    // comes or goes, a watcher that starts or ends. It must not destroy the Tray.
    static core::Result<std::unique_ptr<Tray>> create(const TrayOptions& options, ActionHandler on_action,
                                                      PresenceHandler on_presence = {});
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The update item's text and whether it can be chosen.
    void set_update_item(std::string_view text, bool enabled);
    // Nothing when the menu has no autostart item.
    void set_autostart_checked(bool checked);
    void set_keep_checked(bool checked);
    // Shown as the item's title; panels of the status-icon protocol show no tooltip.
    void set_tooltip(std::string_view text);

    // The menu-event handler: reports the action of a known id, and nothing for the others.
    void on_tray_menu_event(std::string_view id);

    // Whether a panel shows the icon now.
    bool shown() const { return m_presence.shown; }

  private:
    struct MenuItem {
        Tray* tray;
        std::string id;
        GtkWidget* widget;
        gulong activate_handler = 0;
    };

    Tray(IndicatorLibrary library, GDBusConnection* bus, ActionHandler on_action,
         PresenceHandler on_presence);
    void build_menu();
    void drop_menu();
    void connect_signals();
    core::Result<void> write_icon(const window::Icon& image);
    core::Result<void> show_icon();
    void drop_indicator();
    void register_again();
    void on_bus_change();
    void follow_registration(TrayState state);
    MenuItem* item(std::string_view id);
    TrayMenuEntry* entry(std::string_view id);
    void set_checked(std::string_view id, bool checked);
    static void on_activate(GtkMenuItem*, gpointer item);
    static void on_connection_changed(GObject*, gboolean connected, gpointer tray);

    IndicatorLibrary m_library;
    GObjectPtr<GDBusConnection> m_bus;
    ActionHandler m_on_action;
    PresenceHandler m_on_presence;
    std::vector<TrayMenuEntry> m_entries; // the menu as it stands, to build it again
    GObjectPtr<GtkMenu> m_menu;
    std::vector<std::unique_ptr<MenuItem>> m_items;
    std::filesystem::path m_icon_folder;
    std::string m_tooltip = "Tarnwick";
    GObjectPtr<IndicatorLibrary::Indicator> m_indicator;
    unsigned m_generation = 0; // of the item id; a new one where a dropped item stays exported
    unsigned m_attempts = 0;   // registrations again since the watcher last listed the item
    OneShotTimer m_register_timer;
    OneShotTimer m_wait_timer;
    bool m_waited_out = false;
    bool m_decided = false;
    TrayPresence m_presence;
    std::unique_ptr<StatusNotifierWatch> m_watch;
};

// The tray the program shows: the usual libraries (in the test build, TARNWICK_TEST_TRAY_LIBRARY
// names the only one to try; empty, the usual ones), the version in the title.
core::Result<std::unique_ptr<Tray>> build_tray(std::string_view version, bool keep, AutostartItem autostart,
                                               Tray::ActionHandler on_action,
                                               Tray::PresenceHandler on_presence);

} // namespace tarnwick::shell
