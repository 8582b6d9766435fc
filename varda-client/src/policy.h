// The protected-application policy file (-android-policy).
#pragma once

#include <map>
#include <string>

namespace vc {

struct androidPolicy {
    std::string Secret;                       // "secret": 64 hexadecimal digits, used as text
    std::map<std::string, std::string> Apps;  // "apps": uid (decimal) -> server address or "any"
};

// Reads and checks the file. Returns "" and fills `out`, or one of the
// messages "protected application policy unavailable", "invalid protected
// application policy", "invalid private listener credential", "invalid
// protected application UID", "invalid protected application server".
//
// The entries of "apps" are checked in ascending byte order of their keys,
// each key before its value, so the message for a policy with several bad
// entries is always the same.
std::string readAndroidPolicy(const std::string& path, androidPolicy& out);

}  // namespace vc
