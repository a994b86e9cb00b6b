#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

// The one way features reach the main web view's page. Main thread only.
namespace tarnwick::shell {

class PageChannel {
  public:
    virtual ~PageChannel() = default;

    // Pushes `payload` to the page's listeners of `channel` without waiting; an event that reaches
    // a page without the bridge is lost.
    virtual void send_to_page(std::string_view channel, const nlohmann::json& payload) = 0;

    // The in-page banner: `label`, a button that posts `action`, and a close button. Replaces a
    // banner that is already shown.
    virtual void show_page_banner(std::string_view label, std::string_view button,
                                  const nlohmann::json& action) = 0;
};

} // namespace tarnwick::shell
