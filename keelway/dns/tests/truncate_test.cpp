// The retransmission table's counts (also from many threads) and the cutting of UDP
// replies to the client's size, checked against the size ldns really encodes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "keelway/dns/proxy/retransmission_table.h"
#include "keelway/dns/proxy/truncate.h"

namespace hc::dns {
namespace {

// Registering returns the count with the new request included, so 1 means first seen and 2 a
// repeat. Id, address and port together form the key: changing any one of them starts a separate
// count.
TEST(RetransmissionTableTest, CountsPerIdAndAddress) {
    RetransmissionTable table;
    SocketAddress a{"127.0.0.1", 5353};
    SocketAddress b{"127.0.0.2", 5353};
    EXPECT_EQ(table.register_request(7, a), 1U);
    EXPECT_EQ(table.register_request(7, a), 2U);
    EXPECT_EQ(table.register_request(7, b), 1U);
    EXPECT_EQ(table.register_request(8, a), 1U);
    // Forgetting returns the count reached and drops the entry, which is why the next registration
    // starts at 1 again.
    EXPECT_EQ(table.forget_request(7, a), 2U);
    EXPECT_EQ(table.register_request(7, a), 1U);
    // A key that was never registered gives 0 and is no error.
    EXPECT_EQ(table.forget_request(9, a), 0U);
    EXPECT_EQ(table.forget_request(7, SocketAddress{"127.0.0.1", 5354}), 0U);
}

TEST(RetransmissionTableTest, ThreadsRegisterAndForget) {
    RetransmissionTable table;
    const SocketAddress shared{"10.0.0.2", 53};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The table and shared address are captured by reference and outlive the threads, which
        // are joined below. t is copied, because the loop changes it while threads run.
        threads.emplace_back([&table, &shared, t] {
            SocketAddress peer{"10.0.0.1", uint16_t(1000 + t)};
            for (uint16_t id = 0; id < 500; ++id) {
                // Each thread has its own port, so the count here must be exactly 1 whatever the
                // others do; id 1 does not clash with the shared entry either, as the address
                // differs.
                EXPECT_EQ(table.register_request(id, peer), 1U);
                table.register_request(1, shared);
                EXPECT_EQ(table.forget_request(id, peer), 1U);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // All threads hit this one key, so a single lost update would leave less than 8 * 500 = 4000.
    // The count is read after the joins, when no thread can still add to it.
    EXPECT_EQ(table.forget_request(1, shared), 8U * 500U);
}

using Rr = UniquePtr<ldns_rr, &ldns_rr_free>;

// The caller owns the record; the tests pass it on to a packet, which then frees it.
ldns_rr* rr(const std::string& text) {
    ldns_rr* out = nullptr;
    EXPECT_EQ(ldns_rr_new_frm_str(&out, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
    return out;
}

// A question has no TTL and no data, so it needs ldns's separate question parser.
ldns_rr* question(const std::string& text) {
    ldns_rr* out = nullptr;
    EXPECT_EQ(ldns_rr_new_question_frm_str(&out, text.c_str(), nullptr, nullptr), LDNS_STATUS_OK) << text;
    return out;
}

// A TSIG record with a 32-byte MAC.
ldns_rr* tsig() {
    ldns_rr* out = ldns_rr_new_frm_type(LDNS_RR_TYPE_TSIG);
    ldns_rr_set_owner(out, ldns_dname_new_frm_str("key.test."));
    ldns_rr_set_class(out, LDNS_RR_CLASS_ANY);
    ldns_rr_set_ttl(out, 0);
    std::vector<uint8_t> time(6, 0);
    // ldns copies the bytes into the record, so these local vectors may go away on return.
    std::vector<uint8_t> mac(32, 0xab);
    ldns_rr_set_rdf(out, ldns_dname_new_frm_str("hmac-sha256."), 0);
    ldns_rr_set_rdf(out, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_TSIGTIME, time.size(), time.data()), 1);
    ldns_rr_set_rdf(out, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 300), 2);
    // This form puts a two-byte length before the data, so the 32 bytes take 34 on the wire; the
    // empty field at the end still takes 2.
    ldns_rr_set_rdf(out, ldns_native2rdf_int16_data(mac.size(), mac.data()), 3);
    ldns_rr_set_rdf(out, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 4660), 4);
    ldns_rr_set_rdf(out, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0), 5);
    ldns_rr_set_rdf(out, ldns_native2rdf_int16_data(0, nullptr), 6);
    return out;
}

// Owns a response packet that starts with one question and grows by the records a test adds.
struct Reply {
    ldns_pkt_ptr pkt{ldns_pkt_new()};
    Reply() {
        ldns_pkt_set_qr(pkt.get(), true);
        ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, question("example.test. IN A"));
    }
    void answers(int count, bool mixed_case = false) {
        for (int i = 0; i < count; ++i) {
            // Every second owner differs from the question in letter case only. Compression must
            // treat them as equal: written out in full the name takes 14 bytes instead of a 2-byte
            // pointer.
            std::string owner = mixed_case && i % 2 == 1 ? "EXAMPLE.Test." : "example.test.";
            ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER,
                             rr(owner + " 60 IN A 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
        }
    }
    // Encodes the packet with ldns, so the cutting is checked against real output and not against
    // its own estimate. The buffer is allocated by ldns and freed here.
    size_t wire_size() const {
        uint8_t* wire = nullptr;
        size_t size = 0;
        EXPECT_EQ(ldns_pkt2wire(&wire, pkt.get(), &size), LDNS_STATUS_OK);
        free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
        return size;
    }
    // Reads the header's count fields, which ldns stores apart from the record lists; the two can
    // disagree if only one is cut.
    std::vector<size_t> counts() const {
        return {ldns_pkt_qdcount(pkt.get()), ldns_pkt_ancount(pkt.get()), ldns_pkt_nscount(pkt.get()),
                ldns_pkt_arcount(pkt.get())};
    }
};

// Header 12, question 18, every A answer 16 with its owner compressed.
TEST(TruncateResponseTest, TableOfReplies) {
    struct Case {
        const char* name;
        int answers;
        int authority;
        int additional;
        bool mixed_case;
        bool edns;
        size_t edns_option;  // bytes of one padding option's data
        uint16_t max_size;
        bool truncated;
        std::vector<size_t> counts;
    };
    // Thirty answers take 12 + 18 + 30 * 16 = 510 bytes, and one more would make 526. With the
    // padding option, 27 + 64 + 18 = 109 bytes leave room for 25 answers (509). In the last case
    // 28 answers end at 478; the first additional record takes 19 bytes (497), the next 16 would
    // reach 513, so one stays. Losing only additional records still counts as truncation.
    const std::vector<Case> cases = {
        {"fits", 30, 0, 0, false, false, 0, 512, false, {1, 30, 0, 0}},
        {"limit below 512 is 512", 30, 0, 0, false, false, 0, 100, false, {1, 30, 0, 0}},
        {"answers cut", 40, 2, 2, false, false, 0, 512, true, {1, 30, 0, 0}},
        {"names compared without case", 30, 0, 0, true, false, 0, 512, false, {1, 30, 0, 0}},
        {"larger client size", 40, 0, 0, false, false, 0, 1232, false, {1, 40, 0, 0}},
        {"edns allowance", 30, 0, 0, false, true, 0, 512, true, {1, 29, 0, 0}},
        // 27 + 64 option bytes ahead of the records: 25 answers fit
        {"edns options count", 30, 0, 0, false, true, 60, 512, true, {1, 25, 0, 0}},
        {"only additional lost", 28, 0, 3, false, false, 0, 512, true, {1, 28, 0, 1}},
    };
    for (const Case& c : cases) {
        Reply reply;
        reply.answers(c.answers, c.mixed_case);
        for (int i = 0; i < c.authority; ++i) {
            ldns_pkt_push_rr(reply.pkt.get(), LDNS_SECTION_AUTHORITY, rr("test. 60 IN NS ns.example.test."));
        }
        for (int i = 0; i < c.additional; ++i) {
            ldns_pkt_push_rr(reply.pkt.get(), LDNS_SECTION_ADDITIONAL,
                             rr("ns.example.test. 60 IN A 10.1.1." + std::to_string(i)));
        }
        if (c.edns) {
            // A nonzero UDP size is enough for ldns to add an OPT record when encoding.
            ldns_pkt_set_edns_udp_size(reply.pkt.get(), 512);
        }
        if (c.edns_option != 0) {
            ldns_edns_option_list* options = ldns_edns_option_list_new();
            // The option carries a four-byte code and length before its data, so 60 bytes of data
            // become 64. The temporary vector lasts until the end of this statement, and ldns has
            // copied it by then.
            ldns_edns_option_list_push(options, ldns_edns_new_from_data(LDNS_EDNS_PADDING, c.edns_option,
                                                                        std::vector<uint8_t>(c.edns_option).data()));
            ldns_pkt_set_edns_option_list(reply.pkt.get(), options);
        }
        EXPECT_EQ(truncate_response(reply.pkt.get(), c.max_size), c.truncated) << c.name;
        EXPECT_EQ(bool(ldns_pkt_tc(reply.pkt.get())), c.truncated) << c.name;
        EXPECT_EQ(reply.counts(), c.counts) << c.name;
        // The answer list must be cut along with the header count, or later readers of the packet
        // would still see the dropped records.
        EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(reply.pkt.get())), c.counts[1]) << c.name;
        EXPECT_LE(reply.wire_size(), std::max<size_t>(c.max_size, 512)) << c.name;
    }
}

TEST(TruncateResponseTest, TcOfAReplyThatFitsIsKept) {
    Reply reply;
    reply.answers(2);
    // The flag may already be set by whoever made the reply. The function returns false because it
    // cut nothing, yet must not clear the flag.
    ldns_pkt_set_tc(reply.pkt.get(), true);
    EXPECT_FALSE(truncate_response(reply.pkt.get(), 512));
    EXPECT_TRUE(ldns_pkt_tc(reply.pkt.get()));
}

TEST(TruncateResponseTest, TsigCountsAndAnOversizedFixedPartEmptiesEverything) {
    // A TSIG record of 81 bytes (owner 10, fixed 10, algorithm 13, time 6, fudge 2,
    // MAC 34, id 2, error 2, other data 2): 25 answers fit beside it.
    Reply reply;
    reply.answers(30);
    ldns_pkt_set_tsig(reply.pkt.get(), tsig());
    ASSERT_NE(ldns_pkt_tsig(reply.pkt.get()), nullptr);
    EXPECT_TRUE(truncate_response(reply.pkt.get(), 512));
    // 12 + 18 + 81 + 25 * 16 = 511 bytes; a 26th answer would make 527.
    EXPECT_EQ(reply.counts(), (std::vector<size_t>{1, 25, 0, 0}));
    EXPECT_LE(reply.wire_size(), 512U);

    // A TSIG-sized record above the whole limit: nothing can be kept.
    Reply big;
    big.answers(1);
    // The record alone takes 10 + 10 + 251 + 251 = 522 bytes, each string carrying a length byte,
    // so it exceeds 512 before the header is counted.
    std::string long_text = "big.test. 0 IN TXT \"" + std::string(250, 'a') + "\" \"" + std::string(250, 'b') + "\"";
    ldns_pkt_set_tsig(big.pkt.get(), rr(long_text));
    EXPECT_TRUE(truncate_response(big.pkt.get(), 512));
    EXPECT_TRUE(ldns_pkt_tc(big.pkt.get()));
    // Even the question goes in this case, while the TC flag stays set to tell the client that the
    // reply was cut.
    EXPECT_EQ(big.counts(), (std::vector<size_t>{0, 0, 0, 0}));
    EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_question(big.pkt.get())), 0U);

    Reply empty;
    // Popping hands the record back to the caller, who must free it. It leaves the header count
    // alone, so the next line sets that to 0.
    ldns_rr_free(ldns_rr_list_pop_rr(ldns_pkt_question(empty.pkt.get())));
    ldns_pkt_set_qdcount(empty.pkt.get(), 0);
    ldns_pkt_set_tsig(empty.pkt.get(), rr(long_text));
    // With no records left to remove, the oversized fixed part alone still makes the result true.
    EXPECT_TRUE(truncate_response(empty.pkt.get(), 512));
}

}  // namespace
}  // namespace hc::dns
