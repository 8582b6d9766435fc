// The stack's two input hooks: every IPv4 and IPv6 packet reaches them right after lwIP's version
// check, before lwIP itself looks at it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;
struct netif;
int tcpip_ip4_input_hook(struct pbuf* p, struct netif* inp);
int tcpip_ip6_input_hook(struct pbuf* p, struct netif* inp);

#ifdef __cplusplus
}
#endif

#define LWIP_HOOK_IP4_INPUT(p, inp) tcpip_ip4_input_hook((p), (inp))
#define LWIP_HOOK_IP6_INPUT(p, inp) tcpip_ip6_input_hook((p), (inp))
