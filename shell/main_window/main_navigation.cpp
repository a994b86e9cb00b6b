/*
 * Sorts a main-frame navigation: app pages and data: or about: documents load, addresses the
 * system can open go out, everything else is refused.
 */
#include "shell/main_window/main_navigation.h"

#include "core/routes.h"

namespace tarnwick::shell {

MainNavigation main_navigation(std::string_view url, std::string_view origin) {
    if (core::is_app_url(url, origin))
        return MainNavigation::Allow;
    if (url.starts_with("data:") || url.starts_with("about:"))
        return MainNavigation::Allow;
    if (core::can_open_externally(url))
        return MainNavigation::OpenExternally;
    return MainNavigation::Refuse;
}

} // namespace tarnwick::shell
