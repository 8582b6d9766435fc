// lwIP options of the tunnel client's TCP/IP stack: one stack per process on the owner's event loop
// (NO_SYS), IPv4 and IPv6 on one interface without link layer, every packet classified by the input
// hooks first, large scaled windows, memory from the heap and no diagnostics.
#pragma once

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_CALLBACK_API 1
// The timers are events on the owner's loop (libevent_lwip): lwIP's own timeout list is not built.
#define LWIP_TIMERS 1
#define LWIP_TIMERS_CUSTOM 1

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define LWIP_STATS 0
#define LWIP_SUPPORT_CUSTOM_PBUF 1
// With TUN offloads the kernel completes the TCP checksums of what the stack writes.
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1
// The system's htons and friends stay the system's; lwIP uses its own lwip_htons names.
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_IPV6_SCOPES 0
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_RAW 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_SINGLE_NETIF 1

#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_IPV6_DHCP6 0
#define IP_FORWARD 0
#define LWIP_IPV6_FORWARD 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0

#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
#define IPV6_FRAG_COPYHEADER 1  // 64-bit pointers do not fit in the fragment header
#define IP_REASS_MAX_PBUFS 1024
#define MEMP_NUM_REASSDATA 64

#define MEMP_NUM_TCP_PCB 65535
#define MEMP_NUM_TCP_PCB_LISTEN 16
#define MEMP_NUM_UDP_PCB 16
#define MEMP_NUM_TCP_SEG 65535
#define PBUF_POOL_SIZE 256

#define TCP_LISTEN_BACKLOG 1
#define SO_REUSE 1
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 4
#define TCP_MSS 8960
#define TCP_WND 262144
#define TCP_SND_BUF 262144
#define TCP_SND_QUEUELEN 256
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define TCP_SNDLOWAT (0xffff - 4 * TCP_MSS - 1)
#define TCP_TTL 255
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_KEEPALIVE 0

#define LWIP_HOOK_FILENAME "tcpip_lwip_hooks.h"
