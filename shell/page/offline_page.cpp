/*
 * Fills each "__BUTTONS__" marker of the bundled offline HTML with `buttons`; the window buttons
 * are another bundled text.
 */
#include "shell/page/offline_page.h"

#include "shell_resources.h"

namespace tarnwick::shell {

std::string offline_page_html(std::string_view buttons) {
    static constexpr std::string_view marker = "__BUTTONS__";
    std::string page(resources::offline_html_text());
    // Searching on past the inserted text stops markers inside `buttons` from being replaced
    // again.
    for (auto at = page.find(marker); at != std::string::npos; at = page.find(marker, at + buttons.size()))
        page.replace(at, marker.size(), buttons);
    return page;
}

std::string_view offline_window_buttons_html() {
    return resources::offline_buttons_html_text();
}

} // namespace tarnwick::shell
