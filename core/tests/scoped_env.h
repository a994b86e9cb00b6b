/*
 * Test helper that changes environment variables for one scope and restores them when it is
 * destroyed. Each set records the prior value, or its absence, before applying the new one, and
 * the destructor replays those records newest first.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// Sets or unsets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    // Replaying in reverse means a name set twice ends with the value it had before the first set.
    ~ScopedEnv() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
            apply(it->name, it->value);
    }

    // nullopt unsets the variable.
    void set(const std::string& name, std::optional<std::string> value) {
        const char* old = std::getenv(name.c_str());
        m_saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        apply(name, value);
    }

  private:
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };

    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::vector<Saved> m_saved;
};
