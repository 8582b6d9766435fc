#include "keelway/vpn/domain_extractor.h"

#include <netinet/in.h>

#include <algorithm>
#include <string_view>

#include "keelway/common/logger.h"
#include "keelway/common/quic_initial.h"
#include "keelway/common/text_utils.h"

namespace hc {

namespace {

const Logger g_log("DOMAIN_EXTRACTOR");

constexpr size_t MAX_METHOD_LEN = 32;
constexpr size_t MIN_METHOD_LEN = 3;
// Each reader call makes progress or ends, but a bound keeps hostile input finite.
constexpr int MAX_READER_STEPS = 4096;

DomainExtractorResult not_found() {
    return {DES_NOT_FOUND, {}};
}

DomainExtractorResult found(std::string domain) {
    return {DES_FOUND, std::move(domain)};
}

bool is_blank(uint8_t c) {
    return c == ' ' || c == '\t';
}

bool is_alpha(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_space(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_printable(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return uint8_t(c) >= 0x20 && uint8_t(c) <= 0x7e; });
}

Parser& make_tls_parser(ParserSlot& slot) {
    return slot.emplace<TlsParser>();
}

Parser& make_http_parser(ParserSlot& slot) {
    return slot.emplace<HttpParser>();
}

}  // namespace

const std::array<ParserFactory::Maker, 2> ParserFactory::PRODUCE_TABLE_TCP = {&make_tls_parser, &make_http_parser};

DomainExtractorResult TlsParser::parse(int direction, Uint8View bytes, size_t& keep) {
    bool from_server = direction != DOMAIN_EXTRACTOR_OUTGOING;
    if (stage_ != CLIENT_HELLO) {
        if (!from_server) {
            // Client bytes between the server's records would break the record walk.
            keep = std::min(server_bytes_, bytes.size());
            return {DES_WAIT_SERVER, {}};
        }
        DomainExtractorResult result = read_server_flight(bytes);
        server_bytes_ = bytes.size();
        return result;
    }
    if (from_server) {
        return not_found();
    }
    // The ClientHello is read afresh from its first byte on every call.
    TlsReader reader;
    reader.in = {bytes.data(), bytes.size()};
    bool hello_seen = false;
    for (int step = 0; step < MAX_READER_STEPS; ++step) {
        TlsParseResult r = tls_parse_client_hello(&reader);
        if (!hello_seen) {
            if (r == TLS_READ_NEED_MORE) {
                return {DES_WAIT_CLIENT, {}};
            }
            if (r != TLS_READ_CLIENT_HELLO) {
                return not_found();  // not TLS, an old version, or a first message other than ClientHello
            }
            hello_seen = true;
            continue;
        }
        if (r == TLS_READ_SERVER_NAME && reader.server_name_len > 0) {
            keep = 0;
            return found(std::string(reader.server_name, reader.server_name_len));
        }
        break;  // the ClientHello carries no usable name
    }
    keep = 0;
    stage_ = SERVER_HELLO;
    return {DES_WAIT_SERVER, {}};
}

DomainExtractorResult TlsParser::read_server_flight(Uint8View bytes) {
    // Every call reads afresh: from the first server byte, or from the records after the
    // ServerHello's.
    TlsReader reader;
    if (stage_ == SERVER_HELLO) {
        reader.in = {bytes.data(), bytes.size()};
    } else {
        size_t offset = std::min(after_server_hello_, bytes.size());
        reader.in = {bytes.data() + offset, bytes.size() - offset};
    }
    for (int step = 0; step < MAX_READER_STEPS; ++step) {
        TlsParseResult r = tls_parse_client_hello(&reader);
        if (stage_ == SERVER_HELLO) {
            if (r != TLS_READ_SERVER_HELLO) {
                return {DES_WAIT_SERVER, {}};
            }
            stage_ = SERVER_CERTIFICATE;
            after_server_hello_ = size_t(reader.in.data - bytes.data());
            continue;
        }
        switch (r) {
            case TLS_READ_COMMON_NAME:
                return found(std::move(reader.common_name));
            case TLS_READ_NEED_MORE:
            case TLS_READ_SERVER_HELLO:
                return {DES_WAIT_SERVER, {}};
            case TLS_READ_CONTINUE:
                continue;
            default:
                return not_found();
        }
    }
    return not_found();
}

DomainExtractorResult HttpParser::parse(int, Uint8View bytes, size_t&) {
    const uint8_t* p = bytes.data();
    const size_t n = bytes.size();
    size_t method = 0;
    while (method < n && !is_space(p[method])) {
        if (!is_alpha(p[method]) || method == MAX_METHOD_LEN) {
            return not_found();
        }
        ++method;
    }
    if (method < MIN_METHOD_LEN) {
        return not_found();
    }
    std::string_view rest(reinterpret_cast<const char*>(p) + method, n - method);

    // The first "Host:" anywhere, also at the end of a longer header name.
    if (size_t at = rest.find("Host:"); at != std::string_view::npos) {
        size_t value = at + 5;
        while (value < rest.size() && is_blank(uint8_t(rest[value]))) {
            ++value;
        }
        size_t end = rest.find_first_of("\r\n", value);
        if (end != std::string_view::npos && end > value) {
            return found(std::string(rest.substr(value, end - value)));
        }
    }

    size_t target = 0;
    while (target < rest.size() && is_blank(uint8_t(rest[target]))) {
        ++target;
    }
    if (target == rest.size() || rest[target] == '/') {
        return not_found();
    }
    size_t host = target;
    if (size_t scheme = rest.find("://", target); scheme != std::string_view::npos) {
        host = scheme + 3;
        if (host >= rest.size()) {
            return not_found();
        }
    }
    size_t end = rest.find_first_of("\t /:", host);
    if (end == std::string_view::npos || end == host) {
        return not_found();
    }
    return found(std::string(rest.substr(host, end - host)));
}

DomainExtractorResult QuicParser::parse(int direction, Uint8View bytes, size_t&) {
    if (direction != DOMAIN_EXTRACTOR_OUTGOING) {
        return not_found();
    }
    auto crypto = quic_utils::collect_crypto_data(bytes.data(), bytes.size());
    if (!crypto.has_value() || crypto->empty()) {
        return not_found();
    }
    // Each call starts again from the beginning of the accumulated payloads.
    TlsReader reader;
    reader.state = TLS_STATE_HANDSHAKE;
    reader.rec = {crypto->data(), crypto->size()};
    for (int step = 0; step < MAX_READER_STEPS; ++step) {
        switch (tls_parse_client_hello(&reader)) {
            case TLS_READ_SERVER_NAME:
                if (reader.server_name_len > 0) {
                    return found(std::string(reader.server_name, reader.server_name_len));
                }
                continue;
            case TLS_READ_ERROR:
                return {DES_WAIT_CLIENT, {}};  // a ClientHello that the next Initial completes
            case TLS_READ_CLIENT_HELLO:
            case TLS_READ_CONTINUE:
                continue;
            default:
                return not_found();  // the end of the data without a name
        }
    }
    return not_found();
}

DomainExtractor::DomainExtractor(int protocol) : protocol_(protocol) {
    if (protocol == IPPROTO_TCP) {
        current_ = &ParserFactory::PRODUCE_TABLE_TCP[0](parser_);
    } else {
        current_ = &parser_.emplace<QuicParser>();
    }
}

DomainExtractorResult DomainExtractor::run_parsers(int direction, Uint8View data) {
    if (parser() == nullptr) {
        return not_found();
    }
    // Bytes that arrive with nothing accumulated are read where they are and copied
    // only when a parser wants to see them again.
    bool stored = !bytes_.empty();
    if (stored) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        data = {bytes_.data(), bytes_.size()};
    }
    while (parser() != nullptr) {
        size_t keep = data.size();
        DomainExtractorResult result = parser()->parse(direction, data, keep);
        keep = std::min(keep, data.size());
        if (stored) {
            bytes_.resize(keep);
        }
        data = data.first(keep);
        if (result.status != DES_NOT_FOUND) {
            if (!stored) {
                bytes_.assign(data.begin(), data.end());
            }
            return result;
        }
        parser_.emplace<std::monostate>();
        current_ = nullptr;
        if (protocol_ == IPPROTO_TCP && next_parser_ < ParserFactory::PRODUCE_TABLE_TCP.size()) {
            current_ = &ParserFactory::PRODUCE_TABLE_TCP[next_parser_++](parser_);
        }
    }
    bytes_.clear();
    bytes_.shrink_to_fit();
    return not_found();
}

DomainExtractorResult DomainExtractor::proceed(std::unique_ptr<DomainExtractor>& slot, int direction, int protocol,
                                               Uint8View data) {
    if (slot == nullptr) {
        slot.reset(new DomainExtractor(protocol));
    }
    DomainExtractorResult result = slot->run_parsers(direction, data);
    if (result.status == DES_FOUND && !is_printable(result.domain)) {
        warnlog(g_log, "Domain name has been found, but contains non-ascii characters: {}",
                utils::encode_to_hex(utils::as_bytes(result.domain)));
        return not_found();
    }
    return result;
}

}  // namespace hc
