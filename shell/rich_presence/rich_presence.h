#pragma once

#include "core/error.h"
#include "core/rpc/rpc_activity.h"
#include "core/rpc/server.h"
#include "shell/app/user_event.h"

#include <string>

// Starts the rich-presence server with a callback that only hands each update to the event loop.
namespace tarnwick::shell {

// Sends the update to the main thread as UserEvent::RpcActivity; dropped once the loop has ended.
// Runs on the server's connection threads and never blocks.
void forward_rpc_activity(const EventLoopProxy& proxy, core::rpc::RpcActivity update);

// Starts the server (once, at start-up); the caller keeps it running and logs the result.
core::Result<core::rpc::RunningServer> start_rich_presence(EventLoopProxy proxy);

} // namespace tarnwick::shell
