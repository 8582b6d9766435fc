// Compiler and platform glue for lwIP on Linux.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define LWIP_NO_STDINT_H 0
// Zero makes lwIP take struct timeval from sys/time.h, included below, instead of defining a
// second one.
#define LWIP_TIMEVAL_PRIVATE 0
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif
uint32_t kovex_netstack_rand(void);
#ifdef __cplusplus
}
#endif

#define LWIP_RAND() kovex_netstack_rand()
// The argument arrives with its own parentheses, so `printf x` expands to a complete call; adding
// another pair would break it.
#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        printf x;             \
    } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                                         \
    do {                                                                                \
        fprintf(stderr, "netstack assertion \"%s\" at %s:%d\n", x, __FILE__, __LINE__); \
        abort();                                                                        \
    } while (0)
