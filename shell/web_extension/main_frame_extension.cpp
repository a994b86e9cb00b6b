// Loaded by each web process. A main-frame navigation that the main web view would not show
// (it goes to the browser, or nowhere), or that a frame of another site started, is stopped before
// its request leaves: the site never hears of it. The web view is told, and decides what follows.
#include "core/routes.h"
#include "shell/main_window/main_navigation.h"
#include "shell/webview/main_frame_guard.h"

#include <string>
#include <string_view>
#include <webkit2/webkit-web-extension.h>

namespace {

using namespace tarnwick::shell;

std::string g_origin; // the web app's, as the program passed it

// The engine's own Sec-Fetch-Dest names the main frame's document "document" ("iframe" for a
// frame's). It writes it for trustworthy addresses only; for others, the main frame's address
// changes to the one it is about to load just before the request, which no frame can do.
bool is_main_frame_document(WebKitWebPage* page, WebKitURIRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    if (const char* destination = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr)
        return std::string_view(destination) == "document";
    const char* page_uri = webkit_web_page_get_uri(page);
    const char* uri = webkit_uri_request_get_uri(request);
    return page_uri && uri && std::string_view(page_uri) == uri;
}

// Whether a document of another site started the navigation (a frame setting top.location). The
// engine's Sec-Fetch-Site is "none" for the program's own loads and, for an app address,
// "same-origin" only when the app started it; a page can't withhold it. Otherwise the Referer
// tells: one of another origin is foreign, and so is none on the way out of the app to a web
// address, where the app's own documents send their origin. Other schemes (mailto:) carry neither
// header: they count as the app's.
bool foreign_initiator(WebKitURIRequest* request, std::string_view uri) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* site = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Site") : nullptr;
    if (site && std::string_view(site) == "none")
        return false;
    bool to_app = tarnwick::core::is_app_url(uri, g_origin);
    if (site && to_app)
        return std::string_view(site) != "same-origin";
    const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    if (!referrer || !*referrer)
        return !to_app && (uri.starts_with("http:") || uri.starts_with("https:"));
    return tarnwick::core::url_origin(referrer) != g_origin;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri || !is_main_frame_document(page, request))
        return FALSE;
    bool foreign = foreign_initiator(request, uri);
    if (!foreign && main_navigation(uri, g_origin) == MainNavigation::Allow)
        return FALSE;
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(webview::MAIN_FRAME_STOPPED, g_variant_new("(sb)", uri, foreign)),
        nullptr, nullptr, nullptr);
    webkit_uri_request_set_uri(request, webview::STOPPED_URI);
    return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
    // Without an origin nothing is the app's: the extension stays out of the way.
    if (!data || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING))
        return;
    g_origin = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
    if (g_origin.empty())
        return;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
