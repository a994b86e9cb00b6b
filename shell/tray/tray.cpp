#include "shell/tray/tray.h"

#include "core/build_config.h"
#include "shell/tray/tray_icon_image.h"

#include <cstdlib>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <system_error>

namespace tarnwick::shell {

// The icon goes to panels as a file: the status-icon protocol names icons by theme name and
// folder. The folder is private to this process and removed with the Tray.
static constexpr const char* ICON_NAME = "tarnwick-tray";
static constexpr const char* TOOLTIP = "Tarnwick";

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

Tray::Tray(IndicatorLibrary library, ActionHandler on_action)
    : m_library(library), m_on_action(std::move(on_action)) {}

core::Result<std::unique_ptr<Tray>> Tray::create(const TrayOptions& options, ActionHandler on_action) {
    auto library = TRY(load_indicator_library(options.libraries));
    auto image = TRY(tray_icon_image());
    std::unique_ptr<Tray> tray(new Tray(library, std::move(on_action)));
    tray->build_menu(tray_menu(options.version, options.keep, options.autostart));
    tray->connect_signals();
    TRY(tray->show_icon(image));
    return tray;
}

Tray::~Tray() {
    m_indicator.reset();
    if (m_menu)
        gtk_widget_destroy(GTK_WIDGET(m_menu.get()));
    m_menu.reset();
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

void Tray::build_menu(const std::vector<TrayMenuEntry>& entries) {
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    m_menu = GObjectPtr<GtkMenu>::adopt(GTK_MENU(menu));
    for (const auto& entry : entries) {
        GtkWidget* widget = make_widget(entry);
        gtk_widget_set_sensitive(widget, entry.enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        if (entry.kind != TrayEntryKind::Separator)
            m_items.push_back(std::make_unique<MenuItem>(MenuItem{this, entry.id, widget}));
    }
    gtk_widget_show_all(menu);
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

core::Result<void> Tray::show_icon(const window::Icon& image) {
    m_icon_folder = TRY(make_icon_folder());
    TRY(write_icon_file(image, m_icon_folder / (std::string(ICON_NAME) + ".png")));
    auto id = std::string(core::build_config::app_id());
    m_indicator = GObjectPtr<IndicatorLibrary::Indicator>::adopt(
        m_library.indicator_new(id.c_str(), ICON_NAME, IndicatorLibrary::ApplicationStatus));
    if (!m_indicator)
        return core::make_error("the status-icon library made no indicator");
    m_library.set_icon_theme_path(m_indicator.get(), m_icon_folder.c_str());
    m_library.set_icon_full(m_indicator.get(), ICON_NAME, TOOLTIP);
    m_library.set_title(m_indicator.get(), TOOLTIP);
    m_library.set_menu(m_indicator.get(), m_menu.get());
    m_library.set_status(m_indicator.get(), IndicatorLibrary::Active);
    return {};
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

void Tray::set_update_item(std::string_view text, bool enabled) {
    MenuItem* update = item("update");
    gtk_menu_item_set_label(GTK_MENU_ITEM(update->widget), std::string(text).c_str());
    gtk_widget_set_sensitive(update->widget, enabled);
}

// Setting a check mark activates the item in GTK; that must not read as a click.
void Tray::set_checked(std::string_view id, bool checked) {
    MenuItem* check = item(id);
    if (!check)
        return;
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
    m_library.set_title(m_indicator.get(), std::string(text).c_str());
}

static std::vector<std::string> tray_libraries() {
    const char* test_library = std::getenv("TARNWICK_TEST_TRAY_LIBRARY");
    if (core::build_config::test_hooks() && test_library && *test_library)
        return {test_library};
    return default_indicator_libraries();
}

core::Result<std::unique_ptr<Tray>> build_tray(std::string_view version, bool keep, AutostartItem autostart,
                                               Tray::ActionHandler on_action) {
    return Tray::create({std::string(version), keep, autostart, tray_libraries()}, std::move(on_action));
}

} // namespace tarnwick::shell
