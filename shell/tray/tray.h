#pragma once

#include "core/error.h"
#include "shell/glib_ptr.h"
#include "shell/tray/indicator_library.h"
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

// The status icon and its menu. Owns the indicator (its item leaves the session bus when the
// Tray goes away), the menu and the folder that holds the icon file. Main thread only.
class Tray {
  public:
    using ActionHandler = std::function<void(TrayAction)>;

    // Loads the status-icon library, builds the menu and shows the icon. `on_action` is called
    // on the main thread, from inside GTK's signal emission, for each chosen item that stands
    // for an action; it must not destroy the Tray. The error is the loader's, libpng's, or the
    // icon file's text.
    static core::Result<std::unique_ptr<Tray>> create(const TrayOptions& options, ActionHandler on_action);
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

  private:
    struct MenuItem {
        Tray* tray;
        std::string id;
        GtkWidget* widget;
        gulong activate_handler = 0;
    };

    Tray(IndicatorLibrary library, ActionHandler on_action);
    void build_menu(const std::vector<TrayMenuEntry>& entries);
    void connect_signals();
    core::Result<void> show_icon(const window::Icon& image);
    MenuItem* item(std::string_view id);
    void set_checked(std::string_view id, bool checked);
    static void on_activate(GtkMenuItem*, gpointer item);

    IndicatorLibrary m_library;
    ActionHandler m_on_action;
    GObjectPtr<GtkMenu> m_menu;
    std::vector<std::unique_ptr<MenuItem>> m_items;
    std::filesystem::path m_icon_folder;
    GObjectPtr<IndicatorLibrary::Indicator> m_indicator;
};

// The tray the program shows: the usual libraries (in the test build, TARNWICK_TEST_TRAY_LIBRARY
// names the only one to try; empty, the usual ones), the version in the title.
core::Result<std::unique_ptr<Tray>> build_tray(std::string_view version, bool keep, AutostartItem autostart,
                                               Tray::ActionHandler on_action);

} // namespace tarnwick::shell
