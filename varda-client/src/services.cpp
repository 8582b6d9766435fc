/*
 * Binds each entry of the record to the free function that implements it, so callers get a
 * complete set.
 */
#include "services.h"

#include "health.h"
#include "http_proxy.h"
#include "lan_listeners.h"
#include "socks_server.h"
#include "supervisor.h"

namespace vc {

Services defaultServices() {
    Services s;
    s.supervise = supervise;
    s.monitor = monitor;
    s.acceptSession = acceptSession;
    s.serveHttp = serveHttpProxy;
    s.extraListeners = extraListeners;
    return s;
}

}  // namespace vc
