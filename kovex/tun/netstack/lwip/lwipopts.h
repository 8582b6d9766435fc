// lwIP options of the lab proxy's userspace network: one stack thread (NO_SYS), IPv4 and IPv6 on one
// point-to-point interface without link layer, large TCP windows, SACK sent, memory from the heap.
#pragma once

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_TIMERS 1
#define LWIP_CALLBACK_API 1

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define LWIP_STATS 0

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_SINGLE_NETIF 1

// No link layer and no neighbour discovery traffic into the tunnel.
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

#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
#define IPV6_FRAG_COPYHEADER 1  // 64-bit pointers do not fit in the fragment header
#define IP_DEFAULT_TTL 64

// Packets to the stack's own address stay inside it.
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF 0
#define LWIP_LOOPBACK_MAX_PBUFS 64

#define MEMP_NUM_TCP_PCB 1024
#define MEMP_NUM_UDP_PCB 256
#define MEMP_NUM_RAW_PCB 64
#define MEMP_NUM_TCP_SEG 8192
#define PBUF_POOL_SIZE 256

// The effective MSS follows the interface MTU (576..1500), so TCP_MSS is only the ceiling.
#define TCP_MSS 1460
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_WND_SCALE 1
// The receive window covers a download's round trip through the tunnel's stages (a few milliseconds at
// several Gbit/s); with 1 MiB a single download spent about a fifth of its time waiting for the window.
// It is an allowance, not memory: only bytes the application has not read yet are held, up to the window.
#define TCP_RCV_SCALE 6
#define TCP_WND (2 * 1024 * 1024)
// The send buffer covers an upload's round trip through the tunnel's stages, like the receive window above. Unlike
// the window it is memory, but only while a connection sends faster than the tunnel carries; acknowledged bytes
// are freed at once. 4 MiB sent no faster than 2 MiB to a fast far end, and to a slow one up to a sixth slower,
// with a fifth more processor time per gigabit.
#define TCP_SND_BUF (2 * 1024 * 1024)
// lwIP's check asks for two segments per MSS of the send buffer.
#define TCP_SND_QUEUELEN 4096
#define TCP_SNDLOWAT (0xffff - 4 * TCP_MSS - 1)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
// An explicit window update only when a quarter of the window has opened: with a large window the updates of a
// fast reader would otherwise double the acknowledgements sent.
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND / 4)
#define TCP_OVERSIZE TCP_MSS
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_PBUFS 4096
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 0
#define TCP_TTL 64
#define LWIP_CHECKSUM_ON_COPY 1

#define LWIP_HOOK_FILENAME "netstack_hooks.h"
