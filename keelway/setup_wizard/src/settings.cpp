/*
 * Supplies the default tunnel routes and SOCKS address that the settings template prints; the
 * interactive questions also offer the address.
 */
#include "keelway/setup_wizard/settings.h"

namespace hc::wizard {

std::vector<std::string> default_included_routes() {
    return {"0.0.0.0/0", "2000::/3"};
}

std::vector<std::string> default_excluded_routes() {
    return {"0.0.0.0/8", "10.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/3"};
}

std::string default_socks_address() {
    return "127.0.0.1:1080";
}

}  // namespace hc::wizard
