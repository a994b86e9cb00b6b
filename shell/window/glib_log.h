#pragma once

// Routes GLib's structured log writer (GLib, GTK, WebKit and every other GLib-based library)
// into the logging facade, under the target "glib::" followed by the record's log domain.
// Call once, on the main thread, before GTK is initialised.
namespace tarnwick::shell::window {

void route_glib_log();

} // namespace tarnwick::shell::window
