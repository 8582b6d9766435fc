// The answer to one of the engine's connect requests, carried by the client's own loop.
#pragma once

#include <string>

#include "keelway/common/vpn_event_loop.h"
#include "keelway/vpn/vpn_records.h"

namespace hc {

class Vpn;

struct ConnectAnswer {
    VpnConnectRequestResult result;  // its appname points into `appname` when the task runs
    std::string appname;
    Vpn* vpn = nullptr;  // the engine when the request arrived; null: nothing to answer
};

// The default action for the request, under its application name, or "keelway_client"
// when it has none. The task's finaliser frees the record once, after the answer or
// instead of it when the loop refuses the task.
VpnEventLoopTask make_connect_answer_task(const VpnConnectRequestEvent& event, Vpn* vpn);

}  // namespace hc
