#include "keelway/dns/common/utils.h"

#include <cerrno>
#include <cstring>

namespace hc::dns {

std::string mask_url_credentials(std::string_view url) {
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string{url};
    }
    size_t authority = scheme_end + 3;
    size_t at = url.find('@', authority);
    if (at == std::string_view::npos) {
        return std::string{url};
    }
    size_t slash = url.find('/', authority);
    if (slash != std::string_view::npos && slash < at) {
        return std::string{url};  // the '@' belongs to the path
    }
    std::string out{url.substr(0, authority)};
    out += "***";
    out += url.substr(at);
    return out;
}

int last_error() {
    return errno;
}

std::string error_string(int code) {
    return std::strerror(code);  // NOLINT(concurrency-mt-unsafe): glibc's text table, no shared buffer for known codes
}

}  // namespace hc::dns
