#pragma once

// The whole program with its tray icon on a panel: the usual status-icon libraries, a private
// session bus and a real status-notifier watcher that the panel reads.
#include "panel.h"
#include "shell/tests/harness/program.h"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::test {

struct ProgramWithTray {
    std::unique_ptr<testing::Program> program;
    Panel::Item item;
};

// Starts the program and waits for its tray item. The status-icon library now and then fails to
// reach the bus as it starts (see the tray tests): another start. Throws, ending the test, when
// none of three registers.
inline ProgramWithTray start_with_tray(const testing::ProgramHome& home, Panel& panel,
                                       const std::vector<std::string>& args = {},
                                       std::map<std::string, std::string> env = {}) {
    env["TARNWICK_TEST_TRAY_LIBRARY"] = "";
    ProgramWithTray started;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (started.program) {
            started.program->kill(SIGKILL);
            started.program->wait_exit(std::chrono::seconds(5));
        }
        started.program = std::make_unique<testing::Program>(home, args, env);
        if (auto found = panel.wait_for_item_of(started.program->pid(), std::chrono::seconds(20))) {
            started.item = *found;
            return started;
        }
    }
    throw std::runtime_error("the program's tray is not on the panel");
}

} // namespace tarnwick::test
