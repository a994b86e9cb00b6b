#pragma once

// Routes GLib's structured log writer (GLib, GTK, WebKit and every other GLib-based library)
// into the logging facade, under the target "glib::" followed by the record's log domain. These
// libraries belong to the window layer: their records reach the facade only when TARNWICK_DEBUG
// is exactly "1" and the facade is at debug or trace; otherwise they appear nowhere and never
// become reports. Call once, on the main thread, after the logger is installed and before GTK is
// initialised.
namespace tarnwick::shell::window {

void route_glib_log();

} // namespace tarnwick::shell::window
