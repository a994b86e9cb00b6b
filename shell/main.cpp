#include "shell/app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = tarnwick::shell::run_program(args);
    // Detached threads (listener, probes, servers) still run: end without static destructors.
    std::fflush(nullptr);
    std::_Exit(status);
}
