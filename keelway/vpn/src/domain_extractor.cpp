#include "keelway/vpn/domain_extractor.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>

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

// The name is built right in the result, which then moves as little as it can.
DomainExtractorResult found(std::string_view domain) {
    return {DES_FOUND, std::string(domain)};
}

DomainExtractorResult found(std::string&& domain) {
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

// Any byte below 0x20 or above 0x7e in the eight bytes of w (in either byte order).
bool has_unprintable(uint64_t w) {
    constexpr uint64_t ONES = 0x0101010101010101;
    constexpr uint64_t HIGH = 0x8080808080808080;
    uint64_t below = (w - ONES * 0x20) & ~w;  // a byte under 0x20 borrows into its high bit
    uint64_t above = (w + ONES * 0x01) | w;   // 0x7f carries into its high bit, 0x80 and up have it
    return ((below | above) & HIGH) != 0;
}

// Names are short and nearly always pass, so they are read eight bytes at a time, the
// last word overlapping the one before it.
bool is_printable(std::string_view name) {
    const char* p = name.data();
    size_t n = name.size();
    if (n < 8) {
        uint8_t outside = 0;
        for (size_t i = 0; i < n; ++i) {
            outside |= uint8_t(uint8_t(p[i]) - 0x20) > 0x7e - 0x20 ? 1 : 0;
        }
        return outside == 0;
    }
    uint64_t w = 0;
    for (size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&w, p + i, 8);
        if (has_unprintable(w)) {
            return false;
        }
    }
    std::memcpy(&w, p + n - 8, 8);
    return !has_unprintable(w);
}

bool is_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of a Host header's value: the header carries host[:port] (RFC 9110 7.2), an
// IPv6 literal in brackets, and trailing blanks are not part of the value. Exclusions
// and the names remembered for addresses take the host alone.
std::string_view host_of_authority(std::string_view value) {
    while (!value.empty() && is_blank(uint8_t(value.back()))) {
        value.remove_suffix(1);
    }
    if (!value.empty() && value.front() == '[') {
        size_t close = value.find(']');
        if (close != std::string_view::npos &&
            (close + 1 == value.size() || (value[close + 1] == ':' && is_digits(value.substr(close + 2))))) {
            return value.substr(1, close - 1);
        }
        return value;
    }
    size_t colon = value.find(':');
    if (colon != std::string_view::npos && colon == value.rfind(':') && is_digits(value.substr(colon + 1))) {
        return value.substr(0, colon);
    }
    return value;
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
            return found(std::string_view(reader.server_name, reader.server_name_len));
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
            if (std::string_view host = host_of_authority(rest.substr(value, end - value)); !host.empty()) {
                return found(host);
            }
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
    return found(rest.substr(host, end - host));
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
                    return found(std::string_view(reader.server_name, reader.server_name_len));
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
        ParserFactory::PRODUCE_TABLE_TCP[0](parser_);
    } else {
        parser_.emplace<QuicParser>();
    }
}

DomainExtractorResult DomainExtractor::parse(int direction, Uint8View bytes, size_t& keep) {
    return std::visit(
        [&](auto& held) {
            if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                return not_found();
            } else {
                return held.parse(direction, bytes, keep);
            }
        },
        parser_);
}

DomainExtractorResult DomainExtractor::run_parsers(int direction, Uint8View data) {
    if (parser_.index() == 0) {
        return not_found();
    }
    // Bytes that arrive with nothing accumulated are read where they are and copied
    // only when a parser wants to see them again.
    bool stored = !bytes_.empty();
    if (stored) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        data = {bytes_.data(), bytes_.size()};
    }
    while (parser_.index() != 0) {
        size_t keep = data.size();
        DomainExtractorResult result = parse(direction, data, keep);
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
        if (protocol_ == IPPROTO_TCP && next_parser_ < ParserFactory::PRODUCE_TABLE_TCP.size()) {
            ParserFactory::PRODUCE_TABLE_TCP[next_parser_++](parser_);
        }
    }
    bytes_.clear();
    bytes_.shrink_to_fit();
    return not_found();
}

DomainExtractorResult DomainExtractor::run_first(std::unique_ptr<DomainExtractor>& slot, int direction, int protocol,
                                                 Uint8View data) {
    if (protocol == IPPROTO_TCP) {
        // What a new extractor's first parser makes of the bytes. When it answers and
        // has nothing to remember (a whole ClientHello with a name), a new extractor
        // would be left exactly as it was made, so none is made.
        TlsParser tls;
        size_t keep = data.size();
        DomainExtractorResult result = tls.parse(direction, data, keep);
        if (result.status != DES_NOT_FOUND && keep == 0 && tls.at_start()) {
            return result;
        }
    }
    // Anything else runs through a real extractor from the start; the reading above was
    // only a look and changed nothing.
    slot.reset(new DomainExtractor(protocol));
    return slot->run_parsers(direction, data);
}

DomainExtractorResult DomainExtractor::proceed(std::unique_ptr<DomainExtractor>& slot, int direction, int protocol,
                                               Uint8View data) {
    DomainExtractorResult result =
        slot != nullptr ? slot->run_parsers(direction, data) : run_first(slot, direction, protocol, data);
    if (result.status == DES_FOUND && !is_printable(result.domain)) {
        warnlog(g_log, "Domain name has been found, but contains non-ascii characters: {}",
                utils::encode_to_hex(utils::as_bytes(result.domain)));
        result = not_found();
    }
    return result;
}

}  // namespace hc
