#include "shell/main_window/external_links.h"

#include "core/log.h"
#include "core/routes.h"

#include <glib.h>

namespace tarnwick::shell {

void open_external(const std::string& text) {
    auto url = core::external_url(text);
    if (!url)
        return;
    // An argument vector, never a shell; GLib's intermediate child leaves nothing to reap. The
    // opener gets the URL that was checked, as it serialises, never the page's text.
    const char* argv[] = {"xdg-open", url->c_str(), nullptr};
    g_autoptr(GError) error = nullptr;
    auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                             G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, nullptr, &error))
        TW_WARN("tarnwick_native", "couldn't open {}: {}", *url, error->message);
}

} // namespace tarnwick::shell
