// keelway_client: the tunnel client's process entry.
#include <malloc.h>

#include "keelway/client/client_run.h"

int main(int argc, char** argv) {
    // The relays allocate and free buffers of tens of KiB all the time (an input pass's body
    // bytes, what the client side has not taken yet): with the allocator's defaults the top
    // of the loop thread's heap goes back to the system and is faulted in again every few of
    // them. Up to 8 MiB of freed memory stays for the next ones, and blocks under 1 MiB come
    // from the heap (the TCP/IP stack's periodic trim still gives memory back when idle).
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    return hc::keelway_main(argc, argv);
}
