// Loaded by each web process. A main-frame navigation that the main web view would not show
// (it goes to the browser, or nowhere) is stopped before its request leaves: the site never hears
// of it. The web view is told, and its own handler decides what follows.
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

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri || !is_main_frame_document(page, request) || main_navigation(uri, g_origin) == MainNavigation::Allow)
        return FALSE;
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(webview::MAIN_FRAME_STOPPED, g_variant_new_string(uri)), nullptr, nullptr,
        nullptr);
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
