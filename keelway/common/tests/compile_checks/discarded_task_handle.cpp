// Must not compile with -Werror=unused-result: a task handle dropped at once would
// cancel its task at once, so every submit and schedule result has to be kept.
#include "keelway/common/vpn_event_loop.h"

void drops_handles(hc::VpnEventLoop* loop) {
    hc::event_loop::submit(loop, [] {});
    hc::event_loop::schedule(
        loop, [] {}, 10);
    hc::event_loop::submit(loop, hc::VpnEventLoopTask{});
    hc::event_loop::schedule(loop, hc::VpnEventLoopTask{}, 10);
}
