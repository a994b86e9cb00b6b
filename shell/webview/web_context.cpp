/*
 * Builds the single web context that every web view of the process shares: a website data manager
 * rooted at the data directory with a cache subfolder, cookies kept in a SQLite file there, and,
 * when an app origin is given, the web extension with that origin as its start-up data. create is
 * the only way to construct one, and it returns an error when the data manager or the context
 * cannot be made. Downloads started by any view on the context are handed to
 * WebView::route_download, which finds the view that started them.
 */
#include "shell/webview/web_context.h"

#include "core/log.h"
#include "shell/webview/main_frame_guard.h"
#include "shell/webview/web_view.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace tarnwick::shell::webview {

// Where the extension is looked for, relative to the running executable: beside it in the build
// tree, then the installed layout's folder under the library folder (set by the build, relative
// to the folder of programs, so a package staged under another root finds its own).
static std::vector<std::filesystem::path> web_extension_dirs(const std::filesystem::path& executable) {
    // If reading the link failed, the executable path is empty, so both candidates become relative
    // paths; the error check comes after this so the warning can still name them.
    auto folder = executable.parent_path();
    // lexically_normal resolves any "." or ".." parts of the relative installed path as text,
    // without touching the file system.
    return {folder / WEB_EXTENSION_DIR, (folder / TARNWICK_INSTALLED_WEB_EXTENSION_DIR).lexically_normal()};
}

static void load_web_extension(WebKitWebContext* context, const std::string& app_origin) {
    std::error_code error;
    // Linux-only: the running executable is found through procfs, and any failure is recorded in
    // error instead of throwing.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    auto dirs = web_extension_dirs(executable);
    // The first candidate that holds the file wins, so a build-tree copy is preferred over an
    // installed one; an error while checking counts as the file not being there.
    auto found = std::ranges::find_if(dirs, [](const std::filesystem::path& dir) {
        std::error_code ignored;
        return std::filesystem::is_regular_file(dir / WEB_EXTENSION_FILE, ignored);
    });
    // Without the extension, main-frame navigations are only judged at their response or at a
    // failure before commit (see WebView::decide_response and on_load_failed).
    if (error || found == dirs.end()) {
        TW_WARN("tarnwick_native",
                "no web extension in {} or {}: links of the page are decided at their response",
                dirs[0].string(), dirs[1].string());
        return;
    }
    // This is set inside create, before any web view can exist on the context, so every web
    // process it launches sees the extension.
    webkit_web_context_set_web_extensions_directory(context, found->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                   g_variant_new_string(app_origin.c_str()));
}

core::Result<std::shared_ptr<WebContext>> WebContext::create(const std::filesystem::path& data_dir,
                                                             const std::string& app_origin) {
    std::error_code error;
    // A failure here is ignored; the data manager is still given the paths.
    std::filesystem::create_directories(data_dir, error);
    std::string base = data_dir.string();
    std::string cache = (data_dir / "cache").string();
    auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr)));
    // adopt takes over the new object's reference, so a null result means construction failed.
    if (!manager)
        return core::make_error("cannot create the website data manager");
    auto context =
        GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    if (!context)
        return core::make_error("cannot create the web context");
    // Cookies live in a file of their own, so a login survives restarts.
    std::string cookies = (data_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // An empty origin leaves the extension out entirely, and every navigation is judged in the UI
    // process.
    if (!app_origin.empty())
        load_web_extension(context.get(), app_origin);
    // No user data is passed: the static handler finds the right WebView from the download itself.
    g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), nullptr);
    // The constructor is private, so the shared_ptr is built from a plain new rather than
    // make_shared.
    return std::shared_ptr<WebContext>(new WebContext(std::move(context), data_dir));
}

WebContext::WebContext(GObjectPtr<WebKitWebContext> context, std::filesystem::path data_dir)
    : m_context(std::move(context)), m_data_dir(std::move(data_dir)) {}

void WebContext::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebView::route_download(download);
}

} // namespace tarnwick::shell::webview
