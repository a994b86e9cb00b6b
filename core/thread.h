#pragma once

#include "core/error.h"

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwick::core {

// Starts a thread that carries `name` (the kernel keeps only its first 15 bytes; the full name
// stays readable through current_thread_name()). Returns an error instead of throwing. An empty
// name leaves the thread unnamed, as the short-lived workers are. The caller joins or detaches.
Result<std::thread> spawn_thread(std::string name, std::function<void()> body);

// Names the calling thread, as spawn_thread does for the threads it starts.
void set_current_thread_name(std::string name);

// The full name given to spawn_thread, "main" on the main thread, "" for unnamed threads.
std::string_view current_thread_name();

} // namespace tarnwick::core
