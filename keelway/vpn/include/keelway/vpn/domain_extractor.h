// Finds the name a client connection talks to in its first bytes: the server name of
// a TLS ClientHello (or, without one, the common name of a certificate sent in clear),
// the Host of an HTTP request, or the server name inside QUIC Initial packets. It only
// reads; it never changes, delays or answers the data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "keelway/common/enum_names.h"
#include "keelway/common/tls_reader.h"
#include "keelway/common/types.h"

namespace hc {

enum DomainExtractorStatus : int32_t {
    DES_NOT_FOUND = 0,  // no name can come from these data
    DES_FOUND = 1,
    DES_WAIT_SERVER = 2,  // data from the server side may still give a name
    DES_WAIT_CLIENT = 3,  // the client's first message is incomplete
};
HC_ENUM_NAMES(DomainExtractorStatus, DES_NOT_FOUND, DES_FOUND, DES_WAIT_SERVER, DES_WAIT_CLIENT)

struct DomainExtractorResult {
    DomainExtractorStatus status = DES_NOT_FOUND;
    std::string domain;  // empty unless found

    bool operator==(const DomainExtractorResult& other) const = default;
};

// Direction of fed data: from the client towards the server, or back.
inline constexpr int DOMAIN_EXTRACTOR_OUTGOING = 0;
inline constexpr int DOMAIN_EXTRACTOR_INCOMING = 1;

// One way of reading a name out of the accumulated bytes of a connection. keep comes in
// as the bytes' length; a parser lowers it to drop what it judged (0 clears them).
class Parser {
public:
    virtual ~Parser() = default;
    virtual DomainExtractorResult parse(int direction, Uint8View bytes, size_t& keep) = 0;
};

// The server name of a ClientHello; without one, the common name of the server's
// certificate when the server sends it in the clear (TLS 1.2 and older).
class TlsParser : public Parser {
public:
    DomainExtractorResult parse(int direction, Uint8View bytes, size_t& keep) override;

private:
    enum Stage { CLIENT_HELLO, SERVER_HELLO, SERVER_CERTIFICATE };

    DomainExtractorResult read_server_flight(Uint8View bytes);

    Stage stage_ = CLIENT_HELLO;
    size_t after_server_hello_ = 0;  // where the records after the ServerHello's begin
    size_t server_bytes_ = 0;        // the server's bytes kept so far
};

// The Host header of an HTTP request, else the host of an absolute or CONNECT target.
class HttpParser : public Parser {
public:
    DomainExtractorResult parse(int direction, Uint8View bytes, size_t& keep) override;
};

// The server name of a ClientHello carried by decrypted QUIC Initial payloads.
class QuicParser : public Parser {
public:
    DomainExtractorResult parse(int direction, Uint8View bytes, size_t& keep) override;
};

// The one parser an extractor holds at a time, kept in place.
using ParserSlot = std::variant<std::monostate, TlsParser, HttpParser, QuicParser>;

struct ParserFactory {
    using Maker = Parser& (*)(ParserSlot& slot);
    static const std::array<Maker, 2> PRODUCE_TABLE_TCP;
};

// The scan of one connection's first data, both directions in arrival order.
class DomainExtractor {
public:
    // Creates the extractor in the slot on first use, feeds it the bytes and answers;
    // a name with a byte outside the printable ASCII range counts as not found.
    // Protocol 6 is TCP; any other is read as QUIC Initial payloads.
    static DomainExtractorResult proceed(std::unique_ptr<DomainExtractor>& slot, int direction, int protocol,
                                         Uint8View data);

private:
    explicit DomainExtractor(int protocol);
    DomainExtractorResult run_parsers(int direction, Uint8View data);

    Parser* parser() { return parser_.index() == 0 ? nullptr : current_; }

    int protocol_;
    size_t next_parser_ = 1;
    ParserSlot parser_;
    Parser* current_ = nullptr;  // the parser in parser_
    std::vector<uint8_t> bytes_;
};

}  // namespace hc
