#pragma once

#include <string>

namespace tarnwick::shell {

// Hands the URL to the system's URL opener when it may be opened externally. The opener starts
// on a thread of its own; this doesn't wait for it.
void open_external(const std::string& url);

} // namespace tarnwick::shell
