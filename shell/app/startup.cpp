#include "shell/app/startup.h"

#include "core/build_config.h"
#include "core/descriptor_limit.h"
#include "core/dirs.h"
#include "core/env.h"
#include "core/file_logger.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/report_sender.h"
#include "core/reports.h"
#include "core/routes.h"
#include "core/settings.h"
#include "shell/app/app.h"
#include "shell/app/single_instance.h"
#include "shell/main_window/main_window.h"
#include "shell/page/bridge.h"
#include "shell/rich_presence/rich_presence.h"
#include "shell/share/picker_window.h"
#include "shell/updater/updater_window.h"
#include "shell/webview/web_process_env.h"
#include "shell/window/glib_log.h"

#include <chrono>
#include <cstdlib>

namespace tarnwick::shell {

static constexpr std::string_view LOG_TARGET = "tarnwick_native";
// The desktop entry's StartupWMClass.
static constexpr const char* WINDOW_CLASS = "Tarnwick";
// When the first load hangs, the probe must still find out and show the offline page.
static constexpr std::chrono::seconds SERVICES_AT_THE_LATEST{3};

std::string start_url(std::string_view origin, std::span<const std::string> args) {
    for (const auto& arg : args)
        if (auto url = core::deep_link_url(arg, origin))
            return *url;
    return fmt::format("{}/app", origin);
}

int run_program(std::span<const std::string> args) {
    webview::prepare_web_process_environment();
    bool restarted = std::getenv("TARNWICK_RESTARTED") != nullptr;
    // The listener takes second starts from here on; their requests wait in the loop's queue.
    auto events = EventLoop::create_queue();
    auto instance = claim_instance(args, restarted, EventLoopProxy(events));
    if (instance.handed_over)
        return 0;
    // Stopped and joined once the loop has ended.
    auto instance_listener = std::move(instance.listener);

    // Why a settings file was not used waits for the logger.
    auto loaded_settings = core::load_settings_file();
    core::Settings settings = std::move(loaded_settings.settings);
    std::string origin = settings.origin;
    auto reporter = core::new_reporter(core::cache_dir(), origin, core::build_config::VERSION);
    bool console_only = core::env_is_one("TARNWICK_DEBUG");
    if (!console_only)
        core::check_previous_run(*reporter, core::cache_dir() / "tarnwick.log");
    core::init_logging(core::cache_dir(), reporter,
                       console_only ? core::ConsoleOnly::Yes : core::ConsoleOnly::No);
    window::route_glib_log();
    if (loaded_settings.refused)
        TW_WARN(LOG_TARGET, "{}", core::not_used_message(*loaded_settings.refused));
    if (instance.warning)
        TW_WARN(LOG_TARGET, "{}", *instance.warning);
    // Before any listener or the web engine opens a descriptor.
    if (auto limit = core::raise_descriptor_limit(); !limit)
        TW_WARN(LOG_TARGET, "{}", limit.error().message);
    core::install_panic_hook(reporter);
    core::start_report_sender(reporter);

    std::string url = start_url(origin, args);
    bool start_hidden = has_hidden_flag(args) || settings.start_minimized;

    auto loop = EventLoop::create(std::move(events));
    if (!loop)
        core::panic(fmt::format("the event loop: {}", loop.error().message));
    window::set_window_class(WINDOW_CLASS);
    EventLoopProxy proxy = (*loop)->create_proxy();

    auto context = webview::WebContext::create(core::config_dir() / "webview", origin);
    if (!context)
        core::panic(fmt::format("the web view: {}", context.error().message));
    auto main_window =
        MainWindow::create(**loop, settings,
                           {
                               .start_hidden = start_hidden,
                               .origin = origin,
                               .start_url = url,
                               .bridge_script = build_bridge_script(origin, settings.native_title_bar,
                                                                    settings.noise_suppression),
                               .devtools = core::env_is_one("TARNWICK_DEVTOOLS"),
                               .context = *context,
                           },
                           proxy);
    if (!main_window)
        core::panic(main_window.error().message);
    if (auto loaded = (*main_window)->web_view().load_url(url); !loaded)
        TW_ERROR("tarnwick_native", "couldn't load {}: {}", url, loaded.error().message);
    auto open_updater_window = updater_window_opener(**loop, *context, (*main_window)->window(), proxy);
    if (should_apply_zoom(settings.zoom))
        (*main_window)->set_zoom(settings.zoom);

    auto picker_host =
        std::make_unique<WindowPickerHost>(**loop, (*main_window)->window(), *context, proxy.clone());
    webview::WebView& main_view = (*main_window)->web_view();
    auto app = std::make_unique<App>(AppParts{
        .proxy = proxy,
        .main_window = std::move(*main_window),
        .settings = settings,
        .origin = origin,
        .start_url = url,
        .reporter = reporter,
        .start_hidden = start_hidden,
        .picker_host = std::move(picker_host),
        .open_updater_window = std::move(open_updater_window),
    });
    // The reachability probe, the rich-presence server, the games list, then the update checks,
    // each with a copy of the origin or a proxy clone. The first paint needs neither: they start once the
    // page has committed.
    // Runs until the loop has ended; its threads are joined on the way out.
    std::optional<core::rpc::RunningServer> rich_presence;
    main_view.after_first_load(
        [app = app.get(), proxy = proxy.clone(), &rich_presence] {
            app->start_services();
            if (auto server = start_rich_presence(proxy.clone())) {
                TW_INFO(LOG_TARGET, "Rich Presence on {}", server->path());
                rich_presence = std::move(*server);
            } else {
                TW_WARN(LOG_TARGET, "Rich Presence is off: {}", server.error().message);
            }
            app->start_game_detection();
            app->start_update_checks();
        },
        SERVICES_AT_THE_LATEST);
    return run_app(**loop, std::move(app));
}

} // namespace tarnwick::shell
