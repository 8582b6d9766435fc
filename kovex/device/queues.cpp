/*
 * Empties a peer's queue until TryTake finds nothing, handing back what each container holds
 * before the container itself.
 */
#include "kovex/device/queues.h"

namespace kovex::device {

void flushInboundQueue(Pools& pools, autodrainingInboundQueue& q) {
    while (auto item = q.TryTake()) {
        // The optional says that something was taken, *item whether it points to a container; a
        // null one is skipped without ending the drain.
        if (!*item) continue;
        std::unique_ptr<QueueInboundElementsContainer> c(*item);
        c->latch.Lock();
        for (auto& e : c->elems) {
            if (!e) continue;
            // The buffer goes first, since the next line gives up e.
            pools.PutMessageBuffer(std::move(e->buffer));
            pools.PutInboundElement(std::move(e));
        }
        pools.PutInboundElementsContainer(std::move(c));
    }
}

void flushOutboundQueue(Pools& pools, autodrainingOutboundQueue& q) {
    while (auto item = q.TryTake()) {
        if (!*item) continue;
        std::unique_ptr<QueueOutboundElementsContainer> c(*item);
        c->latch.Lock();
        for (auto& e : c->elems) {
            if (!e) continue;
            pools.PutMessageBuffer(std::move(e->buffer));
            pools.PutOutboundElement(std::move(e));
        }
        pools.PutOutboundElementsContainer(std::move(c));
    }
}

}  // namespace kovex::device
