// The wire form of a DNS message built with ldns in a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "keelway/common/types.h"
#include "keelway/dns/common/ldns.h"

namespace hc::test {

// The wire form of pkt, which it frees.
inline Uint8Vector wire_of(ldns_pkt* pkt) {
    uint8_t* wire = nullptr;
    size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&wire, pkt, &size), LDNS_STATUS_OK);
    Uint8Vector out(wire, wire + size);
    free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
    ldns_pkt_free(pkt);
    return out;
}

}  // namespace hc::test
