/*
 * Loads a status-icon library at run time with dlopen and fills an IndicatorLibrary with function
 * pointers to its six indicator functions. Names are tried in order, and the first that opens and
 * resolves every symbol is returned. The dlerror text of each failed attempt is collected, so the
 * final error lists them all.
 */
#include "shell/tray/indicator_library.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarnwick::shell {

std::vector<std::string> default_indicator_libraries() {
    return {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
}

// dlerror returns null when no error is pending, so a fixed text keeps the message from being
// empty.
static std::string last_loader_error() {
    const char* text = dlerror();
    return text ? text : "unknown loader error";
}

// The dlsym result is cast to the field's own pointer type; a null result counts as a missing
// symbol.
template <typename Function> static bool resolve(void* handle, const char* symbol, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, symbol));
    return function != nullptr;
}

static core::Result<IndicatorLibrary> resolve_all(void* handle) {
    IndicatorLibrary library{};
    // The && chain stops at the first missing symbol, so the dlerror read below still describes
    // that symbol.
    bool complete = resolve(handle, "app_indicator_new", library.indicator_new) &&
                    resolve(handle, "app_indicator_set_status", library.set_status) &&
                    resolve(handle, "app_indicator_set_menu", library.set_menu) &&
                    resolve(handle, "app_indicator_set_icon_theme_path", library.set_icon_theme_path) &&
                    resolve(handle, "app_indicator_set_icon_full", library.set_icon_full) &&
                    resolve(handle, "app_indicator_set_title", library.set_title);
    if (!complete)
        return std::unexpected(core::Error{last_loader_error()});
    return library;
}

core::Result<IndicatorLibrary> load_indicator_library(std::span<const std::string> names) {
    std::vector<std::string> failures;
    for (const auto& name : names) {
        // RTLD_NOW resolves every reference at open, so a broken dependency fails here and not at
        // a later call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
        void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            failures.push_back(last_loader_error());
            continue;
        }
        auto library = resolve_all(handle);
        if (library)
            return library;
        // Kept open all the same: its initialisers have run, and unloading it gains nothing.
        failures.push_back(std::move(library.error().message));
    }
    // Reached only when names is empty, because every name that is tried adds a failure.
    if (failures.empty())
        return core::make_error("no status-icon library to try");
    return core::make_error("{}", fmt::join(failures, "; "));
}

} // namespace tarnwick::shell
