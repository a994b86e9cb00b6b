#pragma once

#include <string_view>

// The main web view's rule for its main frame, apart so the web process can apply it too.
namespace tarnwick::shell {

enum class MainNavigation { Allow, OpenExternally, Refuse };

// A navigation of the main web view, against the web app's origin.
MainNavigation main_navigation(std::string_view url, std::string_view origin);

} // namespace tarnwick::shell
