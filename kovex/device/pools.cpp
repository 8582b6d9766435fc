/*
 * Lends out and takes back the buffers, elements and containers of a device through five free
 * lists. With a bound of 0 a Get never waits: it reuses a returned object or constructs one.
 * Returning an object destroys what it still owns, so elements must be moved out of a container,
 * and buffers out of an element, to be recycled themselves.
 */
#include "kovex/device/pools.h"

namespace kovex::device {

Pools::Pools(std::function<size_t()> batchSize)
    : inboundElementsContainer(PreallocatedBuffersPerPool,
                               [batchSize] {
                                   auto c = std::make_unique<QueueInboundElementsContainer>();
                                   // Clearing a vector keeps its capacity, so a recycled container
                                   // needn't allocate again. A changed batch size reaches only
                                   // containers constructed later.
                                   c->elems.reserve(batchSize());
                                   return c;
                               }),
      outboundElementsContainer(PreallocatedBuffersPerPool,
                                [batchSize] {
                                    auto c = std::make_unique<QueueOutboundElementsContainer>();
                                    c->elems.reserve(batchSize());
                                    return c;
                                }),
      messageBuffers(PreallocatedBuffersPerPool, [] { return std::make_unique<MessageBuffer>(); }),
      inboundElements(PreallocatedBuffersPerPool, [] { return std::make_unique<QueueInboundElement>(); }),
      outboundElements(PreallocatedBuffersPerPool, [] { return std::make_unique<QueueOutboundElement>(); }) {}

std::unique_ptr<QueueInboundElementsContainer> Pools::GetInboundElementsContainer() {
    auto c = inboundElementsContainer.Get();
    // Containers go back into the pool still locked; a handed-out one always starts unlocked.
    c->latch.Reset();
    return c;
}

void Pools::PutInboundElementsContainer(std::unique_ptr<QueueInboundElementsContainer> c) {
    c->elems.clear();
    inboundElementsContainer.Put(std::move(c));
}

std::unique_ptr<QueueOutboundElementsContainer> Pools::GetOutboundElementsContainer() {
    auto c = outboundElementsContainer.Get();
    c->latch.Reset();
    return c;
}

void Pools::PutOutboundElementsContainer(std::unique_ptr<QueueOutboundElementsContainer> c) {
    c->elems.clear();
    outboundElementsContainer.Put(std::move(c));
}

std::unique_ptr<MessageBuffer> Pools::GetMessageBuffer() {
    // A new buffer is zeroed, but a recycled one still holds its old bytes.
    return messageBuffers.Get();
}

void Pools::PutMessageBuffer(std::unique_ptr<MessageBuffer> b) {
    messageBuffers.Put(std::move(b));
}

std::unique_ptr<QueueInboundElement> Pools::GetInboundElement() {
    return inboundElements.Get();
}

void Pools::PutInboundElement(std::unique_ptr<QueueInboundElement> e) {
    // Must not be null. The flag, counter and padding keep their old values, so the next user has
    // to set them.
    e->clearPointers();
    inboundElements.Put(std::move(e));
}

std::unique_ptr<QueueOutboundElement> Pools::GetOutboundElement() {
    return outboundElements.Get();
}

void Pools::PutOutboundElement(std::unique_ptr<QueueOutboundElement> e) {
    // Drops the references to keypair and peer, so an idle element doesn't keep them alive. The
    // nonce, padding and keepalive flag stay as they were.
    e->clearPointers();
    outboundElements.Put(std::move(e));
}

}  // namespace kovex::device
