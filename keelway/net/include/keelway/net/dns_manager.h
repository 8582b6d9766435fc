// The process-wide keeper of the system's DNS servers: filters each new set, adds
// public DNS-over-TLS fallbacks when it names no usable resolver, and notifies each
// subscriber on its own event loop.
#pragma once

#include "keelway/common/net_utils.h"

namespace hc {

struct VpnEventLoop;
struct DnsManager;

using DnsManagerCallback = void (*)(void* arg);

DnsManager* dns_manager_create();
void dns_manager_destroy(DnsManager* manager);
bool dns_manager_set_system_servers(DnsManager* manager, SystemDnsServers servers);
SystemDnsServers dns_manager_get_system_servers(DnsManager* manager);
int dns_manager_subscribe(DnsManager* manager, VpnEventLoop* loop, DnsManagerCallback callback, void* arg);
void dns_manager_unsubscribe(DnsManager* manager, int id);

}  // namespace hc
