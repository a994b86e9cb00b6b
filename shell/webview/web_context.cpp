#include "shell/webview/web_context.h"

#include "shell/webview/web_view.h"

#include <system_error>

namespace tarnwick::shell::webview {

core::Result<std::shared_ptr<WebContext>> WebContext::create(const std::filesystem::path& data_dir) {
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    std::string base = data_dir.string();
    std::string cache = (data_dir / "cache").string();
    auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr)));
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
    g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), nullptr);
    return std::shared_ptr<WebContext>(new WebContext(std::move(context), data_dir));
}

WebContext::WebContext(GObjectPtr<WebKitWebContext> context, std::filesystem::path data_dir)
    : m_context(std::move(context)), m_data_dir(std::move(data_dir)) {}

void WebContext::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebView::route_download(download);
}

} // namespace tarnwick::shell::webview
