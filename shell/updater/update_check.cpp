/*
 * Runs update checks and reports each stage as events::Update messages through the event loop
 * proxy. run_update_check fetches the update info, picks an offer, then either announces a
 * download page or downloads the package, with progress thinned out by report_download_progress.
 * run_exclusive uses a shared atomic flag so the periodic loop and a manual check never run at the
 * same time.
 */
#include "shell/updater/update_check.h"

#include "core/build_config.h"
#include "core/dirs.h"
#include "core/log.h"
#include "core/update/package_kind.h"
#include "core/update/update_client.h"
#include "core/update/update_offer.h"
#include "core/worker.h"

namespace tarnwick::shell {

namespace update = core::update;

static constexpr std::string_view LOG_TARGET = "tarnwick_native";

static void send(const EventLoopProxy& proxy, update::UpdateState state) {
    proxy.send(events::Update{std::move(state)});
}

// The download page: the origin as given and the file unencoded, without the developer folder.
static std::string download_page(std::string_view origin, const update::UpdateAsset& asset) {
    return std::string(origin) + "/download/" + asset.file;
}

bool run_update_check(std::string_view origin, const EventLoopProxy& proxy, CheckMode mode,
                      std::stop_token stop) {
    // Only a manual check reports Checking, Failed on fetch and UpToDate; a scheduled one stays
    // silent unless it finds an update.
    if (mode.manual)
        send(proxy, update::Checking{});
    update::PackageKind kind = update::package_kind();
    update::UpdateClient client = update::update_client(origin, update::update_channel(), stop);
    auto info = update::fetch_update_info(client);
    if (!info) {
        TW_INFO(LOG_TARGET, "update check: {}", info.error().message);
        if (mode.manual)
            send(proxy, update::Failed{info.error().message});
        // The result means an update was found, announced or downloaded; update_check_loop stops
        // once it is true.
        return false;
    }
    auto offer = update::check_for_update(*info, core::build_config::VERSION, kind, update::update_channel());
    if (!offer) {
        if (mode.manual)
            send(proxy, update::UpToDate{});
        return false;
    }
    // A Notify offer is only announced with its page; nothing is downloaded, and the check still
    // counts as found.
    if (offer->action == update::UpdateOffer::Action::Notify) {
        send(proxy, update::Available{offer->version, download_page(origin, offer->asset), info->notes});
        return true;
    }
    // The first Downloading event has done = 0 and the asset's listed size; later ones copy it and
    // replace only done and total.
    update::Downloading started{offer->version, info->notes, 0, offer->asset.size, mode.interactive};
    send(proxy, started);
    auto package = update::download_update(client, offer->asset, core::cache_dir() / "updates",
                                           report_download_progress(started, proxy));
    if (!package && stop.stop_requested()) {
        // The program is quitting: the ".part" keeps what arrived, and the next start resumes it.
        TW_INFO(LOG_TARGET, "update download paused at quit: {}", package.error().message);
        return false;
    }
    if (!package) {
        TW_WARN(LOG_TARGET, "update download: {}", package.error().message);
        send(proxy, update::Failed{package.error().message});
        return false;
    }
    send(proxy, update::Ready{offer->version, *package, info->notes, mode.interactive});
    return true;
}

update::DownloadProgress report_download_progress(update::Downloading started, EventLoopProxy proxy,
                                                  SteadyClock now) {
    if (!now)
        now = [] { return std::chrono::steady_clock::now(); };
    auto last = now();
    std::uint64_t last_done = started.done;
    return [started = std::move(started), proxy = std::move(proxy), now = std::move(now), last,
            last_done](std::uint64_t done, std::uint64_t total) mutable {
        // The download calls again while it waits, so a held-back amount goes out once its
        // interval has passed, though no more bytes come; an amount already shown never again.
        if (done == last_done)
            return;
        auto at = now();
        // Unfinished amounts go out at most once per PROGRESS_INTERVAL; the final call with done
        // == total always goes out, unless that amount was already sent.
        if (done < total && at - last < PROGRESS_INTERVAL)
            return;
        last = at;
        last_done = done;
        update::Downloading state = started;
        state.done = done;
        state.total = total;
        send(proxy, std::move(state));
    };
}

bool run_exclusive(std::atomic<bool>& running, const std::function<void()>& check) {
    // exchange sets the flag and returns its old value in one step, so of two callers only the
    // first runs check; the other returns false at once without waiting.
    if (running.exchange(true))
        return false;
    check();
    running.store(false);
    return true;
}

void update_check_loop(std::string origin, EventLoopProxy proxy, std::shared_ptr<std::atomic<bool>> running,
                       bool interactive, std::stop_token stop, std::chrono::milliseconds interval) {
    CheckMode mode{.manual = false, .interactive = interactive};
    bool found = false;
    for (;;) {
        run_exclusive(*running, [&] { found = run_update_check(origin, proxy, mode, stop); });
        // A check skipped by run_exclusive leaves found false, so the loop just sleeps and tries
        // again.
        if (found || !core::sleep_for(interval, stop))
            return;
        // Only the first check may be interactive; later ones pass false into their Downloading
        // and Ready events.
        mode.interactive = false;
    }
}

void manual_update_check(EventLoopProxy proxy, std::string origin, std::shared_ptr<std::atomic<bool>> running,
                         std::stop_token stop) {
    // If another check is running, this one is dropped without any Checking event.
    run_exclusive(*running, [&] { run_update_check(origin, proxy, {.manual = true}, stop); });
}

} // namespace tarnwick::shell
