/*
 * Turns one configured address into an initialized upstream. An address without "://" goes
 * straight to a plain upstream; otherwise its prefix picks a kind and the configured fingerprints
 * are decoded. A DNS stamp is first rewritten into ordinary options plus extra fingerprints, and
 * the protocol inside it then replaces the kind. Whatever was built goes through init(), and it is
 * returned only if that succeeds. The factory's state is the config fixed at construction, which
 * is handed to each upstream it makes.
 */
#include "keelway/dns/upstream/upstream_factory.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "keelway/common/net_utils.h"
#include "keelway/common/text_utils.h"
#include "keelway/dns/upstream/dnscrypt_upstream.h"
#include "keelway/dns/upstream/doh_upstream.h"
#include "keelway/dns/upstream/dot_upstream.h"
#include "keelway/dns/upstream/plain_upstream.h"
#include "keelway/dns/upstream/system_upstream.h"

namespace hc::dns {

std::string_view code_text(UpstreamFactory::UpstreamCreateError code) {
    switch (code) {
        case UpstreamFactory::UCE_INVALID_URL:
            return "Invalid URL";
        case UpstreamFactory::UCE_INVALID_STAMP:
            return "Invalid DNS stamp";
        case UpstreamFactory::UCE_INVALID_FINGERPRINT:
            return "Passed fingerprint is not valid";
        case UpstreamFactory::UCE_INIT_FAILED:
            return "Error initializing upstream";
        case UpstreamFactory::UCE_SYSTEM_UPSTREAM_UNSUPPORTED:
            return "SystemUpstream is only supported on Apple platforms";
    }
    return "Unknown error";
}

namespace {

// Stands in for a zero timeout in the factory's config.
constexpr Millis kDefaultTimeout{5000};
// Bytes in a SHA-256 digest, the size both fingerprint sources are checked against.
constexpr size_t kDigestSize = 32;

// The kinds an address can select.
enum class Kind { STAMP, PLAIN, DOT, DOH, DOQ, SYSTEM, DNSCRYPT };

// Ties the start of an address to the kind it selects.
struct Scheme {
    std::string_view prefix;
    Kind kind;
};
// The first match wins, but no prefix here is the beginning of another, so the order is free. Keep
// that in mind when adding one. "tcp:" and "udp:" carry no slashes and so match with or without
// them.
constexpr std::array<Scheme, 9> kSchemes{{
    {"sdns://", Kind::STAMP},
    {"dns://", Kind::PLAIN},
    {"tcp:", Kind::PLAIN},
    {"udp:", Kind::PLAIN},
    {"tls://", Kind::DOT},
    {"https://", Kind::DOH},
    {"h3://", Kind::DOH},
    {"quic://", Kind::DOQ},
    {"system://", Kind::SYSTEM},
}};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// An unlisted scheme counts as plain, which leaves the verdict on such an address to the plain
// upstream.
Kind kind_of(std::string_view address) {
    for (const Scheme& scheme : kSchemes) {
        if (starts_with_ignoring_case(address, scheme.prefix)) {
            return scheme.kind;
        }
    }
    return Kind::PLAIN;
}

// Takes the config by value, so the caller's own copy keeps its zero.
UpstreamFactoryConfig with_default_timeout(UpstreamFactoryConfig config) {
    if (config.timeout == Millis::zero()) {
        config.timeout = kDefaultTimeout;
    }
    return config;
}

std::string_view stamp_proto_name(StampProtoType proto) {
    switch (proto) {
        case PLAIN:
            return "PLAIN";
        case DNSCRYPT:
            return "DNSCRYPT";
        case DOH:
            return "DOH";
        case TLS:
            return "TLS";
        case DOQ:
            return "DOQ";
    }
    return {};
}

// Kinds that this library does not carry yet: the address is refused at creation.
Error<Upstream::InitError> unavailable_kind(std::string_view kind) {
    return make_error(Upstream::IE_INVALID_ADDRESS, fmt::format("{} upstreams are not part of this build", kind));
}

}  // namespace

// All or nothing: the first bad text fails the whole list, and the error quotes it. An empty list
// is fine and gives no pins.
Result<std::vector<CertFingerprint>, UpstreamFactory::UpstreamCreateError> parse_fingerprints(
    const std::vector<std::string>& texts) {
    std::vector<CertFingerprint> out;
    out.reserve(texts.size());
    for (const std::string& text : texts) {
        std::optional<std::vector<uint8_t>> digest = utils::decode_base64(text, false);
        // A digest longer than SHA-256's could never match: refuse it instead of cutting it.
        if (!digest.has_value() || digest->size() > kDigestSize) {
            return make_error(UpstreamFactory::UCE_INVALID_FINGERPRINT, fmt::format("Invalid fingerprint: {}", text));
        }
        CertFingerprint pin;
        // The size check above bounds this copy to 32 bytes.
        std::copy(digest->begin(), digest->end(), pin.digest.begin());
        // Kind 0 marks a digest from the options; those taken from a stamp get kind 1.
        pin.kind = 0;
        out.push_back(pin);
    }
    return out;
}

Result<StampUpstream, UpstreamFactory::UpstreamCreateError> upstream_options_from_stamp(
    const UpstreamOptions& options, std::vector<CertFingerprint> fingerprints) {
    ServerStamp::FromStringResult parsed = ServerStamp::from_string(options.address);
    if (parsed.has_error()) {
        return make_error(UpstreamFactory::UCE_INVALID_STAMP, {}, parsed.error());
    }
    StampUpstream out{.options = options, .fingerprints = std::move(fingerprints), .proto = parsed->proto};
    ServerStamp& stamp = parsed.value();
    std::string suffix;
    // A server address such as ":8443" has only a port: it goes into the URL as it stands, and the
    // known addresses from the options remain.
    if (stamp.server_addr_str.starts_with(':')) {
        suffix = stamp.server_addr_str;
    } else if (!stamp.server_addr_str.empty()) {
        SocketAddress address = utils::str_to_socket_address(stamp.server_addr_str);
        // Replaces the configured known addresses instead of adding to them: the stamp's own
        // address takes precedence.
        out.options.known_addresses = {address.address()};
        // Without a port the suffix stays empty, so the URL names none and the upstream kind's
        // default can apply.
        if (address.port() != 0) {
            suffix = fmt::format(":{}", address.port());
        }
    }
    for (const Uint8Vector& hash : stamp.hashes) {
        // Stamp hashes must have exactly 32 bytes; one odd hash refuses the whole stamp.
        if (hash.size() != kDigestSize) {
            return make_error(UpstreamFactory::UCE_INVALID_STAMP,
                              fmt::format("Invalid certificate hash: {}", utils::encode_to_hex(hash)));
        }
        CertFingerprint pin;
        std::copy(hash.begin(), hash.end(), pin.digest.begin());
        pin.kind = 1;
        out.fingerprints.push_back(pin);
    }
    switch (stamp.proto) {
        case PLAIN:
            out.options.address = stamp.server_addr_str;
            break;
        // The address stays the stamp text, since this kind is built from the decoded stamp passed
        // along in the result.
        case DNSCRYPT:
            break;
        case DOH: {
            std::string_view given = options.address;
            std::string userinfo;
            if (size_t at = given.find('@'); at != std::string_view::npos) {
                userinfo = std::string{given.substr(7, at + 1 - 7)};
            }
            out.options.address = "https://" + userinfo + stamp.provider_name + suffix + stamp.path;
            break;
        }
        case TLS:
            out.options.address = "tls://" + stamp.provider_name + suffix;
            break;
        case DOQ:
            out.options.address = "quic://" + stamp.provider_name + suffix;
            break;
        default:
            return make_error(UpstreamFactory::UCE_INVALID_STAMP,
                              fmt::format("Unknown stamp protocol: {}", stamp_proto_name(stamp.proto)));
    }
    // Moved last, because the switch above still reads the stamp's fields through the reference.
    out.stamp = std::move(stamp);
    return out;
}

UpstreamFactory::UpstreamFactory(const UpstreamFactoryConfig& config) : config_(with_default_timeout(config)) {}

UpstreamFactory::~UpstreamFactory() = default;

// Reports a bad fingerprint or stamp with its own code; a refused kind and a failed init() both
// come back as UCE_INIT_FAILED with the InitError as cause.
UpstreamFactory::CreateResult UpstreamFactory::create_upstream(const UpstreamOptions& options) const {
    UpstreamPtr upstream;
    Error<Upstream::InitError> refused;
    if (options.address.find("://") == std::string::npos) {
        upstream = std::make_shared<PlainUpstream>(options, config_);
    } else {
        Kind kind = kind_of(options.address);
        // Decoded before the kind matters, so a malformed fingerprint refuses the address even for
        // a kind that is handed none.
        auto pins = parse_fingerprints(options.fingerprints);
        if (pins.has_error()) {
            return pins.error();
        }
        UpstreamOptions made = options;
        std::vector<CertFingerprint> fingerprints = std::move(pins.value());
        ServerStamp stamp;
        if (kind == Kind::STAMP) {
            auto converted = upstream_options_from_stamp(options, std::move(fingerprints));
            if (converted.has_error()) {
                return converted.error();
            }
            made = std::move(converted->options);
            fingerprints = std::move(converted->fingerprints);
            // Protocols outside these five were already refused by the conversion, so the kind is
            // no longer STAMP after this switch.
            switch (converted->proto) {
                case PLAIN:
                    kind = Kind::PLAIN;
                    break;
                case DNSCRYPT:
                    kind = Kind::DNSCRYPT;
                    // Only DNSCrypt needs the decoded stamp; for the other protocols the rewritten
                    // address and pins carry what is needed.
                    stamp = std::move(converted->stamp);
                    break;
                case DOH:
                    kind = Kind::DOH;
                    break;
                case TLS:
                    kind = Kind::DOT;
                    break;
                case DOQ:
                    kind = Kind::DOQ;
                    break;
            }
        }
        if (refused == nullptr) {
            switch (kind) {
                case Kind::DNSCRYPT:
                    upstream = std::make_shared<DnscryptUpstream>(std::move(stamp), std::move(made), config_);
                    break;
                case Kind::PLAIN:
                    upstream = std::make_shared<PlainUpstream>(std::move(made), config_);
                    break;
                case Kind::DOT:
                    upstream = std::make_shared<DotUpstream>(std::move(made), config_, std::move(fingerprints));
                    break;
                case Kind::DOH:
                    upstream = std::make_shared<DohUpstream>(std::move(made), config_, std::move(fingerprints));
                    break;
                case Kind::DOQ:
                    refused = unavailable_kind("DNS-over-QUIC");
                    break;
                case Kind::SYSTEM:
                    upstream = std::make_shared<SystemUpstream>(std::move(made), config_);
                    break;
                // Not reached, as a stamp's kind was replaced above. The case keeps the switch
                // complete.
                case Kind::STAMP:
                    break;
            }
        }
    }
    if (refused != nullptr) {
        return make_error(UCE_INIT_FAILED, {}, std::move(refused));
    }
    // Reached with a non-null upstream: each kind that gets here either built one or set the
    // refusal returned above. On failure the local pointer is the factory's only hold on the
    // object and is dropped on return.
    if (Error<Upstream::InitError> error = upstream->init()) {
        return make_error(UCE_INIT_FAILED, {}, std::move(error));
    }
    return upstream;
}

}  // namespace hc::dns
