/*
 * Connects the rich-presence server to the main thread: the server gets a shared callback that
 * only posts each update to the event loop through the proxy it captured.
 */
#include "shell/rich_presence/rich_presence.h"

#include "core/rpc/server.h"

namespace tarnwick::shell {

void forward_rpc_activity(const EventLoopProxy& proxy, core::rpc::RpcActivity update) {
    (void)proxy.send(events::RpcActivity{std::move(update)});
}

core::Result<core::rpc::RunningServer> start_rich_presence(EventLoopProxy proxy) {
    auto callback = std::make_shared<const std::function<void(core::rpc::RpcActivity)>>(
        [proxy = std::move(proxy)](core::rpc::RpcActivity update) {
            forward_rpc_activity(proxy, std::move(update));
        });
    return core::rpc::start_rpc_server(std::move(callback));
}

} // namespace tarnwick::shell
