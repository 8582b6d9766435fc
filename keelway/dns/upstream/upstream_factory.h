// Turns one upstream description into a working upstream: the kind follows the
// address, and the upstream is handed out only once its `init` succeeded.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/dns/dnsstamp/dns_stamp.h"
#include "keelway/dns/net/certificate_verifier.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

class UpstreamFactory {
public:
    enum UpstreamCreateError {
        UCE_INVALID_URL = 0,
        UCE_INVALID_STAMP = 1,
        UCE_INVALID_FINGERPRINT = 2,
        UCE_INIT_FAILED = 3,
        UCE_SYSTEM_UPSTREAM_UNSUPPORTED = 4,
    };
    using CreateResult = Result<UpstreamPtr, UpstreamCreateError>;

    // A timeout of 0 becomes 5000 ms.
    explicit UpstreamFactory(const UpstreamFactoryConfig& config);
    UpstreamFactory(const UpstreamFactory&) = delete;
    UpstreamFactory& operator=(const UpstreamFactory&) = delete;
    ~UpstreamFactory();

    CreateResult create_upstream(const UpstreamOptions& options) const;
    const UpstreamFactoryConfig& config() const { return config_; }

private:
    Logger log_{"Upstream factory"};
    UpstreamFactoryConfig config_;
};

std::string_view code_text(UpstreamFactory::UpstreamCreateError code);

// The certificate pins of the options: standard base64 SHA-256 digests of public key
// infos (kind 0); a shorter digest is zero-padded, a longer one or a text that is not
// base64 fails with UCE_INVALID_FINGERPRINT.
Result<std::vector<CertFingerprint>, UpstreamFactory::UpstreamCreateError> parse_fingerprints(
    const std::vector<std::string>& texts);

// What an "sdns://" address stands for: the options with the address in URL form (and
// the stamp's IP as the only known address), the pins with the stamp's certificate
// hashes appended (kind 1), and the stamp's protocol.
struct StampUpstream {
    UpstreamOptions options;
    std::vector<CertFingerprint> fingerprints;
    StampProtoType proto = PLAIN;
    ServerStamp stamp;
};
Result<StampUpstream, UpstreamFactory::UpstreamCreateError> upstream_options_from_stamp(
    const UpstreamOptions& options, std::vector<CertFingerprint> fingerprints);

}  // namespace hc::dns
