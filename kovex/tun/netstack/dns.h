// The small DNS client of the userspace network: queries go over the stack's own UDP and TCP, so no
// name query leaves outside the tunnel. Message helpers are exposed for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovex::netstack::dns {

constexpr uint16_t TypeA = 1, TypeCNAME = 5, TypeAAAA = 28;

bool IsDomainName(std::string_view s);

// Wire form of a rooted name ("example.com." -> 7example3com0); nullopt for an empty label or an over-long one.
std::optional<std::vector<uint8_t>> EncodeName(std::string_view rooted);

// A request: two reserved bytes holding the length (the TCP form), then the message (the UDP form).
struct Request {
    uint16_t id = 0;
    std::vector<uint8_t> tcp;
    std::span<const uint8_t> Udp() const { return std::span<const uint8_t>(tcp).subspan(2); }
};
std::optional<Request> NewRequest(const std::vector<uint8_t>& qname, uint16_t qtype, uint16_t id);

struct Header {
    uint16_t id = 0;
    bool response = false, authoritative = false, truncated = false, recursionAvailable = false;
    int rcode = 0;
    uint16_t qdcount = 0, ancount = 0;
};

// A parser over one response, positioned after the first question once Start succeeded.
struct Parser {
    std::vector<uint8_t> msg;
    size_t pos = 0;
    Header h;
    std::vector<uint8_t> qname;  // decompressed wire form of the first question's name
    uint16_t qtype = 0, qclass = 0;
    uint16_t answersLeft = 0;

    bool Start();                   // header and first question
    bool SkipRemainingQuestions();  // true when the question section ends normally
    // Next answer record header; 0 at the normal end, -1 when it cannot be read, 1 with a record.
    int NextAnswer(uint16_t& type, uint16_t& rdlen);
    bool SkipBody(uint16_t rdlen);
    bool ReadBody(uint16_t rdlen, std::vector<uint8_t>& out);
};

bool NamesEqualFold(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace kovex::netstack::dns
