// Preloaded into a launch (and, through the environment, into its engine processes) by
// bench_startup --marks: appends "process mark microseconds" lines (wall clock) to the file
// named by TARNWICK_STARTUP_MARKS at the steps both embedders share, so their start-ups compare
// phase by phase without touching either program.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static void mark(const char* what) {
    const char* path = getenv("TARNWICK_STARTUP_MARKS");
    // The main thread's steps only: a library's own thread may run a main loop first.
    if (!path || gettid() != getpid())
        return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char name[17] = "?";
    prctl(PR_GET_NAME, name);
    char line[128];
    int size = snprintf(line, sizeof line, "%s %s %lld\n", name, what,
                        (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // One write per line: lines of several processes don't interleave.
    (void)!write(fd, line, (size_t)size);
    close(fd);
}

// Runs once every library is mapped and relocated, before any C++ static constructor of the program.
__attribute__((constructor)) static void loaded(void) {
    mark("loaded");
}

typedef int (*main_fn)(int, char**, char**);
static main_fn real_main;

static int marked_main(int argc, char** argv, char** envp) {
    mark("main");
    return real_main(argc, argv, envp);
}

int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
    typedef int (*start_fn)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);
    start_fn real = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
    real_main = main;
    return real(marked_main, argc, argv, init, fini, rtld_fini, stack_end);
}

int gtk_init_check(int* argc, char*** argv) {
    typedef int (*fn)(int*, char***);
    static fn real;
    if (!real)
        real = (fn)dlsym(RTLD_NEXT, "gtk_init_check");
    int result = real(argc, argv);
    mark("gtk-init");
    return result;
}

void gtk_init(int* argc, char*** argv) {
    typedef void (*fn)(int*, char***);
    static fn real;
    if (!real)
        real = (fn)dlsym(RTLD_NEXT, "gtk_init");
    real(argc, argv);
    mark("gtk-init");
}

void* webkit_web_context_new_with_website_data_manager(void* manager) {
    typedef void* (*fn)(void*);
    static fn real;
    if (!real)
        real = (fn)dlsym(RTLD_NEXT, "webkit_web_context_new_with_website_data_manager");
    mark("context");
    void* context = real(manager);
    mark("context-made");
    return context;
}

void* webkit_web_view_new(void) {
    typedef void* (*fn)(void);
    static fn real;
    if (!real)
        real = (fn)dlsym(RTLD_NEXT, "webkit_web_view_new");
    mark("context");
    void* view = real();
    mark("context-made");
    return view;
}

static void mark_if_web_view(void* widget) {
    typedef const char* (*fn)(void*);
    fn type_name = (fn)dlsym(RTLD_DEFAULT, "g_type_name_from_instance");
    if (type_name && strcmp(type_name(widget), "WebKitWebView") == 0)
        mark("view-added");
}

// Where each embedder puts its web view into the window.
void gtk_container_add(void* container, void* widget) {
    typedef void (*fn)(void*, void*);
    static fn real;
    if (!real)
        real = (fn)dlsym(RTLD_NEXT, "gtk_container_add");
    mark_if_web_view(widget);
    real(container, widget);
}

void gtk_box_pack_start(void* box, void* child, int expand, int fill, unsigned padding) {
    typedef void (*fn)(void*, void*, int, int, unsigned);
    static fn real;
    if (!real)
        real = (fn)dlsym(RTLD_NEXT, "gtk_box_pack_start");
    mark_if_web_view(child);
    real(box, child, expand, fill, padding);
}

static int load_requested;

void webkit_web_view_load_uri(void* view, const char* uri) {
    typedef void (*fn)(void*, const char*);
    static fn real;
    if (!real)
        real = (fn)dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
    mark("load");
    load_requested = 1;
    real(view, uri);
}

void g_main_loop_run(void* loop) {
    typedef void (*fn)(void*);
    static fn real;
    static int seen;
    if (!real)
        real = (fn)dlsym(RTLD_NEXT, "g_main_loop_run");
    // The event loop proper, not a loop the engine spins while it sets itself up.
    if (load_requested && !seen++)
        mark("loop");
    real(loop);
}
