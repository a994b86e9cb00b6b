/*
 * Holds the GTK side of the event loop: starting the toolkit, setting the window class, and a
 * custom GLib source on the default main context that the header's loop attaches to dispatch user
 * events. The source carries two heap-allocated callables. It asks one of them in prepare and
 * check, runs the other in dispatch, and frees both in finalize, so destroying and unreffing the
 * source releases them.
 */
#include "shell/window/event_loop.h"

#include <gtk/gtk.h>

namespace tarnwick::shell::window {

void set_window_class(const char* name) {
    gdk_set_program_class(name);
}

} // namespace tarnwick::shell::window

namespace tarnwick::shell::window::detail {

bool init_toolkit() {
    return gtk_init_check(nullptr, nullptr);
}

namespace {

// The GSource header must come first, because GLib allocates this struct with the size given to
// g_source_new and every callback casts the source back to it.
struct UserEventSource {
    GSource base;
    std::function<bool()>* ready;
    std::function<void()>* dispatch;
};

gboolean source_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return (*reinterpret_cast<UserEventSource*>(source)->ready)();
}

gboolean source_check(GSource* source) {
    return (*reinterpret_cast<UserEventSource*>(source)->ready)();
}

gboolean source_dispatch(GSource* source, GSourceFunc, gpointer) {
    (*reinterpret_cast<UserEventSource*>(source)->dispatch)();
    // The source stays attached when the queue runs dry; only destroy_user_event_source removes
    // it.
    return G_SOURCE_CONTINUE;
}

void source_finalize(GSource* source) {
    auto* self = reinterpret_cast<UserEventSource*>(source);
    delete self->ready;
    delete self->dispatch;
}

GSourceFuncs s_source_funcs = {source_prepare,  source_check, source_dispatch,
                               source_finalize, nullptr,      nullptr};

} // namespace

GSource* attach_user_event_source(std::function<bool()> ready, std::function<void()> dispatch) {
    GSource* source = g_source_new(&s_source_funcs, sizeof(UserEventSource));
    auto* self = reinterpret_cast<UserEventSource*>(source);
    self->ready = new std::function<bool()>(std::move(ready));
    self->dispatch = new std::function<void()>(std::move(dispatch));
    g_source_set_name(source, "tarnwick user events");
    g_source_attach(source, g_main_context_default());
    return source;
}

void destroy_user_event_source(GSource* source) {
    g_source_destroy(source);
    g_source_unref(source);
}

} // namespace tarnwick::shell::window::detail
