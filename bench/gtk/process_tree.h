#pragma once

// A program's whole process tree from /proc (UI, network and web processes) and its CPU time.
#include "shell/tests/harness/program.h"

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::bench {

inline pid_t parent_of(pid_t pid) {
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, the last ')' ends it.
    std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

// `root` and every process below it.
inline std::vector<pid_t> process_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = std::stoi(name);
        children.emplace(parent_of(pid), pid);
    }
    std::vector<pid_t> tree{root};
    for (size_t i = 0; i < tree.size(); ++i) {
        auto [from, to] = children.equal_range(tree[i]);
        for (auto it = from; it != to; ++it)
            tree.push_back(it->second);
    }
    return tree;
}

// User plus system CPU time of a process or thread, in milliseconds, from its stat file.
inline double cpu_ms(const std::filesystem::path& stat_file) {
    std::string stat = testing::read_file(stat_file);
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stod(field);
        if (i == 15)
            stime = std::stod(field);
    }
    return (utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// A thread's CPU time in milliseconds from its schedstat file, in nanoseconds: a stat file counts
// in 10 ms ticks, too coarse for an idle minute.
inline double run_time_ms(const std::filesystem::path& schedstat_file) {
    std::istringstream in(testing::read_file(schedstat_file));
    double ns = 0;
    in >> ns;
    return ns / 1e6;
}

inline double cpu_ms(pid_t pid) {
    return cpu_ms("/proc/" + std::to_string(pid) + "/stat");
}

} // namespace tarnwick::bench
