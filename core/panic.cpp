/*
 * Routes deliberate failures and uncaught terminations to a crash report. panic() runs the
 * installed hook on the failing thread and then aborts. install_panic_hook() wraps the current
 * hook in one that writes the report through panic_report() and starts the report sender. It also
 * installs on_terminate() for std::terminate, which does the same with the text of the exception
 * being handled. The hook and the terminate state each sit behind their own mutex and are copied
 * out before use, and a thread-local flag shared by both paths makes a second failure on the same
 * thread abort at once.
 */
#include "core/panic.h"

#include "core/report_sender.h"
#include "core/thread.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fmt/format.h>
#include <mutex>
#include <utility>

namespace tarnwick::core {

static void default_panic_hook(const PanicInfo& info) {
    auto text = fmt::format("thread '{}' panicked at {}:{}:\n{}\n", panic_thread_name(), info.file, info.line,
                            info.message);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

static std::mutex s_hook_mutex;
static PanicHook s_hook = default_panic_hook;

PanicHook set_panic_hook(PanicHook hook) {
    std::lock_guard lock(s_hook_mutex);
    return std::exchange(s_hook, std::move(hook));
}

static PanicHook current_panic_hook() {
    std::lock_guard lock(s_hook_mutex);
    return s_hook;
}

static thread_local bool t_panicking = false;

void panic(std::string_view message, std::source_location location) {
    // A panic while the hook runs on this thread: the hook itself is broken, so skip it.
    if (t_panicking)
        std::abort();
    t_panicking = true;
    // The hook is copied out under the lock and run without it, so a hook may itself call
    // set_panic_hook without deadlocking.
    if (auto hook = current_panic_hook())
        hook(PanicInfo{message, location.file_name(), static_cast<unsigned>(location.line())});
    // Aborts even when the hook returns, so panic never comes back to its caller.
    std::abort();
}

std::string panic_thread_name() {
    auto name = current_thread_name();
    return name.empty() ? "?" : std::string(name);
}

// "module(mangled+0x1f) [0x...]" with the symbol demangled when it is a C++ name.
static std::string demangle_frame(std::string_view frame) {
    auto open = frame.find('(');
    auto plus = frame.find('+', open);
    // Frames without a name between the parenthesis and the plus, such as module(+0x1f), are kept
    // as they are.
    if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1)
        return std::string(frame);
    std::string mangled(frame.substr(open + 1, plus - open - 1));
    int status = 0;
    // A plain C symbol such as main is not a mangled name, so status is nonzero and the raw frame
    // is kept; a demangled buffer is malloc'd, hence the free below.
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !demangled)
        return std::string(frame);
    auto text = fmt::format("{}{}{}", frame.substr(0, open + 1), demangled, frame.substr(plus));
    std::free(demangled);
    return text;
}

std::string capture_backtrace() {
    void* frames[128];
    int count = ::backtrace(frames, 128);
    char** symbols = ::backtrace_symbols(frames, count);
    std::string text;
    for (int i = 0; i < count; ++i) {
        // backtrace_symbols may return null; then only the raw addresses are printed.
        auto frame = symbols ? demangle_frame(symbols[i]) : fmt::format("{}", frames[i]);
        text += fmt::format("{:4}: {}\n", i, frame);
    }
    std::free(symbols);
    return text;
}

void panic_report(const Reporter& reporter, const PanicInfo& info) {
    auto details = fmt::format("At: {}:{}\nThread: {}\n\n{}", info.file, info.line, panic_thread_name(),
                               capture_backtrace());
    auto written =
        write_report(reporter, "crash", fmt::format("Native app panicked: {}", info.message), details);
    if (!written) {
        auto text = fmt::format("tarnwick: couldn't write the crash report: {}\n", written.error().message);
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
}

static std::mutex s_terminate_mutex;
static std::shared_ptr<Reporter> s_terminate_reporter;
static std::terminate_handler s_previous_terminate = nullptr;

// The text of the exception being handled, or "panic" when there is none or it carries no text.
static std::string current_exception_text() {
    // Null when terminate was reached without an exception, for instance when a joinable thread is
    // destroyed.
    auto exception = std::current_exception();
    if (!exception)
        return "panic";
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& error) {
        return error.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        return text;
    } catch (...) {
    }
    return "panic";
}

[[noreturn]] static void on_terminate() {
    if (t_panicking)
        std::abort();
    t_panicking = true;
    std::shared_ptr<Reporter> reporter;
    std::terminate_handler previous;
    {
        // Copied under the lock and released before reporting, so the report is written without
        // holding it.
        std::lock_guard lock(s_terminate_mutex);
        reporter = s_terminate_reporter;
        previous = s_previous_terminate;
    }
    if (reporter) {
        auto text = current_exception_text();
        panic_report(*reporter, PanicInfo{text, "?", 0});
        start_report_sender(reporter);
    }
    if (previous)
        previous();
    std::abort();
}

void install_panic_hook(std::shared_ptr<Reporter> reporter) {
    {
        std::lock_guard lock(s_hook_mutex);
        s_hook = [reporter, previous = std::move(s_hook)](const PanicInfo& info) {
            panic_report(*reporter, info);
            start_report_sender(reporter);
            if (previous)
                previous(info);
        };
    }
    std::lock_guard lock(s_terminate_mutex);
    s_terminate_reporter = reporter;
    auto previous = std::set_terminate(on_terminate);
    // A second install finds on_terminate already set; keeping the earlier previous handler stops
    // on_terminate from calling itself.
    if (previous != on_terminate)
        s_previous_terminate = previous;
}

} // namespace tarnwick::core
