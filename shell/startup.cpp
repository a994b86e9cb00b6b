/*
 * Starts the program. It first tries to hand the arguments to a running instance and exits if that
 * works. Otherwise it loads settings, sets up reporting and logging, creates the event loop and
 * its proxy, builds the main window and web view, starts the background services, and hands an App
 * owning all of these to run_app. Order matters: the hand-over result is logged only after logging
 * is set up, the proxy exists before the instance listener and the view take clones of it, and the
 * App is built only after every part it owns exists. Failing to create the loop, the window, the
 * web context or the view ends the program through core::panic.
 */
#include "shell/startup.h"

#include "core/build_config.h"
#include "core/dirs.h"
#include "core/env.h"
#include "core/file_logger.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/report_sender.h"
#include "core/reports.h"
#include "core/routes.h"
#include "core/settings.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/connectivity.h"
#include "shell/main_window.h"
#include "shell/rich_presence.h"
#include "shell/single_instance.h"
#include "shell/window/glib_log.h"

#include <chrono>
#include <cstdlib>

namespace tarnwick::shell {

// Target name given to every log line written from this file.
static constexpr std::string_view LOG_TARGET = "tarnwick_native";

// The first argument that core::deep_link_url accepts for this origin becomes the start URL. With
// no such argument, the start URL is the origin followed by "/app".
std::string start_url(std::string_view origin, std::span<const std::string> args) {
    for (const auto& arg : args)
        if (auto url = core::deep_link_url(arg, origin))
            return *url;
    return fmt::format("{}/app", origin);
}

int run_program(std::span<const std::string> args) {
    // A process started with TARNWICK_RESTARTED set never tries the hand-over; it takes a plain
    // false, meaning "run here".
    bool restarted = std::getenv("TARNWICK_RESTARTED") != nullptr;
    core::Result<bool> handed_over = restarted ? false : forward_to_running_instance(args);
    // Only a successful hand-over ends this process, with status 0. An error falls through, and
    // the program runs without the guard, warned about once logging is up.
    if (handed_over && *handed_over)
        return 0;

    core::Settings settings = core::load_settings();
    std::string origin = settings.origin;
    auto reporter = core::new_reporter(core::cache_dir(), origin, core::build_config::VERSION);
    // With TARNWICK_DEBUG set to one, logging goes to the console only and the previous run's log
    // file is not checked.
    bool console_only = core::env_is_one("TARNWICK_DEBUG");
    if (!console_only)
        core::check_previous_run(*reporter, core::cache_dir() / "tarnwick.log");
    core::init_logging(core::cache_dir(), reporter,
                       console_only ? core::ConsoleOnly::Yes : core::ConsoleOnly::No);
    window::route_glib_log();
    // Written only now, because nothing could be logged before init_logging.
    if (!handed_over)
        TW_WARN(LOG_TARGET, "{}: running on without the single-instance guard", handed_over.error().message);
    core::install_panic_hook(reporter);
    core::start_report_sender(reporter);

    std::string url = start_url(origin, args);
    // The window starts hidden if either the hidden flag appears in the arguments or the
    // start_minimized setting is on.
    bool start_hidden = has_hidden_flag(args) || settings.start_minimized;

    auto loop = EventLoop::create();
    if (!loop)
        core::panic(fmt::format("the event loop: {}", loop.error().message));
    EventLoopProxy proxy = (*loop)->create_proxy();
    // Takes a proxy clone, so the event loop must already exist.
    start_instance_listener_with_retries(proxy, restarted);

    bool devtools = core::env_is_one("TARNWICK_DEVTOOLS");
    auto window = build_main_window(**loop, settings, start_hidden);
    if (!window)
        core::panic(fmt::format("the window: {}", window.error().message));
    auto context = webview::WebContext::create(core::config_dir() / "webview");
    if (!context)
        core::panic(fmt::format("the web view: {}", context.error().message));
    auto view =
        build_main_webview(**window, *context,
                           build_bridge_script(origin, settings.native_title_bar, settings.noise_suppression),
                           origin, devtools, {proxy.clone(), proxy.clone(), proxy.clone(), proxy.clone()});
    if (!view)
        core::panic(view.error().message);
    // A failed load is only logged, and the program goes on with the view it has.
    if (auto loaded = (*view)->load_url(url); !loaded)
        TW_ERROR(LOG_TARGET, "couldn't load {}: {}", url, loaded.error().message);
    // The saved zoom is applied only when should_apply_zoom accepts it.
    if (should_apply_zoom(settings.zoom))
        (*view)->set_zoom(settings.zoom);

    // The reachability probe, the rich-presence server, the games-list thread and the update
    // thread start here, in that order, each with a copy of the origin and a proxy clone.
    spawn_connectivity_probe(origin, proxy.clone());
    if (auto socket = start_rich_presence(proxy.clone()))
        TW_INFO(LOG_TARGET, "Rich Presence on {}", *socket);
    else
        TW_WARN(LOG_TARGET, "Rich Presence is off: {}", socket.error().message);
    // Starts false, and reaches the App only through this shared pointer.
    auto update_running = std::make_shared<std::atomic<bool>>(false);

    auto app = std::make_unique<App>(App{
        .proxy = proxy,
        .main_window = std::move(*window),
        .window_id = 0,
        .main_webview = std::move(*view),
        .update_running = update_running,
        .initial_url = url,
        .settings = settings,
        .origin = origin,
        .web_context = *context,
        .reporter = reporter,
        .titlebar_mode = settings.native_title_bar ? "native" : "overlay",
        .start_hidden = start_hidden,
    });
    // The designated initializer leaves window_id at 0 because the window has just been moved into
    // the App; the id is read back through the App's own pointer.
    app->window_id = app->main_window->id();
    // run_app takes the loop and ownership of the App, and its result becomes the program's exit
    // status.
    return run_app(**loop, std::move(app));
}

} // namespace tarnwick::shell
