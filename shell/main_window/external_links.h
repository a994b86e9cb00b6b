#pragma once

#include <string>

namespace tarnwick::shell {

// Hands the URL to the system's URL opener when it may be opened externally; doesn't wait.
void open_external(const std::string& url);

} // namespace tarnwick::shell
