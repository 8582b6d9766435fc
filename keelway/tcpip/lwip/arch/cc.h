// Compiler and platform glue for the tunnel client's lwIP build on Linux.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define LWIP_NO_STDINT_H 0
#define LWIP_TIMEVAL_PRIVATE 0
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif
// Prints "Assertion "<condition>" failed at line <n> in <file>", flushes every stream and aborts.
void tcpip_lwip_assert(const char* condition, int line, const char* file);
// Sink of lwIP's diagnostic messages (printf style).
void libevent_lwip_log_debug(const char* format, ...);
uint32_t tcpip_lwip_rand(void);
#ifdef __cplusplus
}
#endif

#define LWIP_RAND() tcpip_lwip_rand()
#define LWIP_PLATFORM_DIAG(x)      \
    do {                           \
        libevent_lwip_log_debug x; \
    } while (0)
#define LWIP_PLATFORM_ASSERT(x) tcpip_lwip_assert((x), __LINE__, __FILE__)
