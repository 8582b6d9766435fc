// lwIP hooks of the lab proxy's stack: the initial sequence numbers come from our random source.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
uint32_t kovex_netstack_rand(void);
#ifdef __cplusplus
}
#endif

#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) kovex_netstack_rand()
