#pragma once

#include <string>
#include <string_view>

// The page the main web view shows in the web app's place while its server can't be reached.
namespace tarnwick::shell {

// The offline page with `buttons` in its bar: the window buttons in overlay mode, "" otherwise.
std::string offline_page_html(std::string_view buttons);

// The minimise, maximise and close buttons of the offline page's bar.
std::string_view offline_window_buttons_html();

} // namespace tarnwick::shell
