#pragma once

#include "core/error.h"
#include "shell/glib_ptr.h"

#include <filesystem>
#include <memory>
#include <string>
#include <webkit2/webkit2.h>

namespace tarnwick::shell::webview {

// The one web context of the process: every web view is created on it, so they share the
// cookies and website data kept under the data directory. Main thread only.
class WebContext {
  public:
    // With an app origin, each web process stops the main frame's navigations that the main web
    // view would not show before their request (the extension beside the executable in the build
    // tree, under the library folder when installed).
    static core::Result<std::shared_ptr<WebContext>> create(const std::filesystem::path& data_dir,
                                                            const std::string& app_origin = {});

    WebKitWebContext* get() const { return m_context.get(); }
    const std::filesystem::path& data_dir() const { return m_data_dir; }

  private:
    WebContext(GObjectPtr<WebKitWebContext> context, std::filesystem::path data_dir);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);

    GObjectPtr<WebKitWebContext> m_context;
    std::filesystem::path m_data_dir;
};

} // namespace tarnwick::shell::webview
