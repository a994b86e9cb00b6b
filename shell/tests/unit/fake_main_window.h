/*
 * Implements MainWindowControl and PageChannel by recording what is asked of them. Page messages
 * and banners go into FakePage's vectors. Window requests either change public flags or append a
 * short text to calls. Tests set the flags directly to stage a state, then read the flags and
 * vectors afterwards. push_titlebar_state goes through fake_page, so its message shows up in sent
 * like any other.
 */
#pragma once

#include "shell/main_window/main_window_control.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

// A main window without a display: it records what the features asked of it and of its page.
namespace tarnwick::shell::test {

struct SentEvent {
    std::string channel;
    nlohmann::json payload;
    // Defaulted equality lets tests compare whole vectors of sent events.
    bool operator==(const SentEvent&) const = default;
};

class FakePage : public PageChannel {
  public:
    void send_to_page(std::string_view channel, const nlohmann::json& payload) override {
        sent.push_back({std::string(channel), payload});
    }
    void show_page_banner(std::string_view label, std::string_view button,
                          const nlohmann::json& action) override {
        banners.push_back({std::string(label), std::string(button), action});
    }

    struct Banner {
        std::string label, button;
        nlohmann::json action;
    };
    std::vector<SentEvent> sent;
    std::vector<Banner> banners;
};

class FakeMainWindow : public MainWindowControl {
  public:
    // Fixed id 7. Window events carrying any other id are not this window's.
    window::WindowId window_id() const override { return 7; }
    PageChannel& page() override { return fake_page; }
    // Showing also clears minimized, just as bring_forward does.
    void show() override {
        visible = true;
        minimized = false;
        calls.push_back("show");
    }
    void bring_forward() override {
        minimized = false;
        calls.push_back("bring_forward");
    }
    void hide() override {
        visible = false;
        calls.push_back("hide");
    }
    bool is_visible() const override { return visible; }
    bool is_minimized() const override { return minimized; }
    void load_url(const std::string& url) override { calls.push_back("load_url " + url); }
    void load_html(std::string_view) override { calls.push_back("load_html"); }
    void set_page_title(std::string_view title) override { calls.push_back("title " + std::string(title)); }
    // Zoom, minimize, maximize and fullscreen only change flags and add nothing to calls.
    void set_zoom(double value) override { zoom = value; }
    void begin_move_drag() override { calls.push_back("move"); }
    void begin_resize_drag(window::ResizeEdge) override { calls.push_back("resize"); }
    void minimize() override { minimized = true; }
    void toggle_maximized() override { maximized = !maximized; }
    void toggle_fullscreen() override { fullscreen = !fullscreen; }
    void push_titlebar_state() override {
        // focused is always false here.
        fake_page.send_to_page("titlebar",
                               {{"focused", false}, {"fullscreen", fullscreen}, {"maximized", maximized}});
    }
    void save_geometry(core::Settings& settings) const override { settings.maximized = maximized; }
    // Saves the geometry first, then hides only when may_hide is true. The return value is true
    // exactly when the window was not hidden.
    bool close(core::Settings& settings, bool may_hide) override {
        save_geometry(settings);
        closes.push_back(may_hide);
        if (may_hide)
            hide();
        return !may_hide;
    }

    FakePage fake_page;
    std::vector<std::string> calls;
    std::vector<bool> closes;
    bool visible = true, minimized = false, maximized = false, fullscreen = false;
    double zoom = 1.0;
};

} // namespace tarnwick::shell::test
