#pragma once

// The whole program with its tray icon on a panel: the usual status-icon libraries, a private
// session bus, a real status-notifier watcher that the panel reads, and the panel's host.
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

// Starts the program with the usual status-icon libraries and waits for its tray item: it
// registers at the first start. Throws, ending the test, when the watcher doesn't list it.
inline ProgramWithTray start_with_tray(const testing::ProgramHome& home, Panel& panel,
                                       const std::vector<std::string>& args = {},
                                       std::map<std::string, std::string> env = {}) {
    env["TARNWICK_TEST_TRAY_LIBRARY"] = "";
    ProgramWithTray started;
    started.program = std::make_unique<testing::Program>(home, args, env);
    auto found = panel.wait_for_item_of(started.program->pid(), std::chrono::seconds(10));
    if (!found)
        throw std::runtime_error("the program's tray is not on the panel");
    started.item = *found;
    return started;
}

} // namespace tarnwick::test
