#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

struct ChildOutcome {
    int exit_code = -1; // -1 when the child did not exit by itself in time (it is then killed)
    std::string output; // what the child wrote to the descriptor it was given
};

// Runs `body` in a forked child in which no file may grow past `max_bytes`: a write beyond it
// fails with EFBIG, as on a full disk (SIGXFSZ is ignored there, so the write returns). The
// limit stays in the child; the test process keeps its own. `body` gets a descriptor for what it
// wants to tell the test (a pipe, which the limit does not touch) and returns the exit code. No
// GoogleTest assertion may run in the child: the test checks the outcome and the files.
inline ChildOutcome run_with_file_size_limit(rlim_t max_bytes, const std::function<int(int out)>& body,
                                             std::chrono::seconds deadline = std::chrono::seconds(60)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (child == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = max_bytes;
        int code = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? body(fds[1]) : 125;
        ::_exit(code);
    }
    ::close(fds[1]);
    ChildOutcome outcome;
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd wait{fds[0], POLLIN, 0};
        int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[4096];
        ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        outcome.output.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    pid_t reaped = 0;
    while (std::chrono::steady_clock::now() < end && (reaped = ::waitpid(child, &status, WNOHANG)) == 0)
        ::usleep(10'000);
    if (reaped != child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return outcome;
    }
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}
