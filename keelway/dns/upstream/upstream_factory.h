// Turns one upstream description into a working upstream: the kind follows the
// address, and the upstream is handed out only once its `init` succeeded.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "keelway/common/error.h"
#include "keelway/common/logger.h"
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

    // Builds the upstream for a description; null when it cannot. Until the upstream
    // kinds exist, every upstream is made by the one maker installed here (tests
    // install theirs).
    using Maker = std::function<UpstreamPtr(const UpstreamOptions&, const UpstreamFactoryConfig&)>;
    static void set_maker(Maker maker);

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

}  // namespace hc::dns
