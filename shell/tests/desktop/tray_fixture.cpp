// Shows one Tray in a GTK main loop of its own, for the tray's desktop tests: one indicator per
// process, as in the program. Arguments: --keep 0|1, --autostart absent|off|on, --toggles (the
// switches act as in the program), --library NAME (repeatable). Prints "ready" or
// "error <text>", then "action <number>" for each action. Reads commands, one a line:
// "update 0|1 <text>", "keep 0|1", "autostart 0|1", "drop" (answers "dropped").
#include "core/settings.h"
#include "shell/tray/tray.h"
#include "shell/tray/tray_toggles.h"

#include <cstdio>
#include <gtk/gtk.h>
#include <iostream>
#include <string>
#include <string_view>

using namespace tarnwick;
using namespace tarnwick::shell;

namespace {

std::unique_ptr<Tray> tray;
core::Settings settings;

void say(const std::string& line) {
    std::cout << line << std::endl;
}

void run_command(std::string_view line) {
    auto word_end = line.find(' ');
    std::string_view command = line.substr(0, word_end);
    std::string_view rest = word_end == std::string_view::npos ? "" : line.substr(word_end + 1);
    if (command == "drop") {
        tray.reset();
        say("dropped");
    } else if (!tray) {
        return;
    } else if (command == "update" && rest.size() >= 2) {
        tray->set_update_item(rest.substr(2), rest[0] == '1');
    } else if (command == "keep") {
        tray->set_keep_checked(rest == "1");
    } else if (command == "autostart") {
        tray->set_autostart_checked(rest == "1");
    }
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* text = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit(); // the test went away
        return G_SOURCE_REMOVE;
    }
    std::string line(text, length);
    g_free(text);
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    run_command(line);
    return G_SOURCE_CONTINUE;
}

AutostartItem autostart_of(std::string_view text) {
    if (text == "on")
        return AutostartItem::Checked;
    if (text == "off")
        return AutostartItem::Unchecked;
    return AutostartItem::Absent;
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    TrayOptions options{"3.0.0", false, AutostartItem::Absent, {}};
    bool toggles = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--toggles")
            toggles = true;
        else if (arg == "--keep" && i + 1 < argc)
            options.keep = std::string_view(argv[++i]) == "1";
        else if (arg == "--autostart" && i + 1 < argc)
            options.autostart = autostart_of(argv[++i]);
        else if (arg == "--library" && i + 1 < argc)
            options.libraries.push_back(argv[++i]);
    }
    if (options.libraries.empty())
        options.libraries = default_indicator_libraries();
    settings.minimize_to_tray = options.keep;

    auto built = Tray::create(options, [toggles](TrayAction action) {
        if (toggles)
            handle_tray_toggle(action, settings, tray.get());
        say("action " + std::to_string(int(action)));
    });
    if (!built) {
        say("error " + built.error().message);
        return 1;
    }
    tray = std::move(*built);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
    say("ready");
    gtk_main();
    tray.reset();
    g_io_channel_unref(input);
    return 0;
}
