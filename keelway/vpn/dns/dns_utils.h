// Reading and writing DNS messages on the VPN side: the DNS handler classifies the
// queries it catches and inspects and edits their answers; the VPN DNS resolver builds
// its A and AAAA queries and reads the answers. Usual queries and answers are read in
// place, everything else through ldns. The functions keep no state apart from one
// process-wide query id counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keelway/common/types.h"
#include "keelway/dns/common/ldns.h"

namespace hc::dns_utils {

enum RecordType : int {
    RT_A = 0,
    RT_AAAA = 1,
};

// A query (QR clear) with at least one question; the fields describe the first one.
struct DecodedRequest {
    uint16_t id = 0;
    RecordType type = RT_A;  // RT_AAAA for an AAAA question, RT_A for every other type
    bool a_or_aaaa = false;  // the question asks for A or AAAA
    std::string name;        // without the final dot; the root is empty
};

struct AnswerAddress {
    Uint8Vector address;  // 4 or 16 bytes, as the record carried them
    int64_t ttl = 0;      // seconds
};

// A NOERROR answer (QR set) with at least one question.
struct DecodedReply {
    uint16_t id = 0;
    RecordType type = RT_A;
    bool a_or_aaaa = false;
    // Owner names of the address, CNAME, SVCB and HTTPS answers and the CNAME targets,
    // in the order first seen, each once.
    std::vector<std::string> names;
    std::vector<AnswerAddress> answers;
    // Null for an answer read in place, which holds no SVCB or HTTPS record.
    dns::ldns_pkt_ptr packet;
};

// A message that parsed but is neither of the above: no question, or an answer whose
// RCODE is not NOERROR.
struct DecodedOther {
    uint16_t id = 0;
};

// The last alternative is ldns's text for bytes that do not parse.
using DecodeResult = std::variant<DecodedRequest, DecodedReply, DecodedOther, std::string>;

struct EncodedRequest {
    uint16_t id = 0;
    Uint8Vector wire;
};

// The request, or ldns's text for the failure.
using EncodeResult = std::variant<EncodedRequest, std::string>;

using ldns_buffer_ptr = UniquePtr<ldns_buffer, &ldns_buffer_free>;

DecodeResult decode_packet(const uint8_t* data, size_t length);
// The same through ldns alone, also for the messages decode_packet reads in place (where
// it gives the same, apart from the reply's packet).
DecodeResult decode_packet_with_ldns(const uint8_t* data, size_t length);

// A recursive query (RD only, class IN) for the name, which may end in a dot or not;
// its id comes from the process-wide counter (1 first, wrapping after 65535 to 0).
EncodeResult encode_request(RecordType type, std::string_view name);

// The packet's wire form: the message is the buffer's first ldns_buffer_position
// bytes. Null when ldns cannot serialise it.
ldns_buffer_ptr encode_packet(const ldns_pkt& packet);

// Removes the first ECH parameter (SvcParamKey 5) of each SVCB and HTTPS answer
// record, in place. True when at least one record lost one. A record whose parameters
// are malformed is left as it is.
bool remove_svcb_ech(ldns_pkt& packet);

// Null when the bytes do not parse.
dns::ldns_pkt_ptr wire_to_packet(const uint8_t* data, size_t length);

// The SERVFAIL answer to a query: its id and question, QR, RD and RA set. Empty when
// the query does not parse.
Uint8Vector servfail_answer(const uint8_t* query, size_t length);

}  // namespace hc::dns_utils
