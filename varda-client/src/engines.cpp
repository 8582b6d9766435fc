/*
 * Works out how to start the program behind a profile, without starting it. planEngine joins the
 * profile directory and id into a base path, command maps the profile's kind to a program and
 * arguments, and some plans swap the stored file for a rewritten document passed on standard
 * input. A profile that cannot be planned gives nullopt.
 */
#include "engines.h"

#include <algorithm>
#include <system_error>

#include <common/fs.h>
#include <common/json.h>

#include "raw_json.h"
#include "settings.h"

namespace vc {

namespace {

bool isXrayKind(std::string_view kind) {
    static constexpr std::string_view kinds[] = {"xray",     "socks",     "vless",     "vmess",       "trojan",
                                                 "hysteria", "wireguard", "xhttp-tls", "shadowsocks", "xhttp-reality"};
    return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

}  // namespace

// For "mieru" the arguments name no file, because its path travels in MIERU_CONFIG_JSON_FILE from
// engineEnvironment; both must be given the same base path. An unmatched kind returns the
// EngineCommand as constructed.
EngineCommand command(const profile& p, std::string_view basePath) {
    EngineCommand c;
    std::string base(basePath);
    if (isXrayKind(p.Kind)) {
        c.supported = true;
        c.program = "xray";
        c.args = {"run", "-c", base + ".json"};
    } else if (p.Kind == "mieru") {
        c.supported = true;
        c.program = "mieru";
        c.args = {"run"};
    } else if (p.Kind == "naive") {
        c.supported = true;
        c.program = "naive";
        c.args = {base + ".json"};
    } else if (p.Kind == "kovex") {
        c.supported = true;
        c.program = "kvx";
        c.args = {"-config", base + ".conf", "-listen", "127.0.0.1:" + std::to_string(p.Port)};
    } else if (p.Kind == "keelway") {
        c.supported = true;
        c.program = "keelway";
        c.args = {"-c", base + ".toml"};
    } else if (p.Kind == "external") {
        // No program is set for this kind, so planEngine returns nullopt for it although it counts
        // as supported.
        c.supported = true;
    }
    return c;
}

std::optional<std::string> basePath(const std::filesystem::path& profileDir, const std::string& id) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(profileDir, ec);
    if (ec) return std::nullopt;
    abs = abs.lexically_normal();
    // A cleaned directory keeps no trailing separator, so the id is joined
    // as a file name of that directory.
    std::string dir = abs.string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Without this case a root directory would give "//" before the id.
    if (dir == "/") return "/" + id;
    return dir + "/" + id;
}

std::filesystem::path programFile(const std::filesystem::path& enginesDir, const std::string& name) {
    auto direct = enginesDir / name;
    std::error_code ec;
    if (std::filesystem::exists(direct, ec)) return direct;
    // Returned without an existence check, in the name pattern Android uses for packaged native
    // libraries: "xray" gives "libxray.so".
    return enginesDir / ("lib" + name + ".so");
}

std::vector<std::pair<std::string, std::string>> engineEnvironment(const std::string& base) {
    return {{"MIERU_CONFIG_JSON_FILE", base + ".json"}, {"SSL_CERT_FILE", base + ".pem"}};
}

std::string messengerProbeUrl() {
    return "https://" + std::string(settings::messengerProbeHost) + "/";
}

std::optional<std::string> naiveTransportsOf(std::string_view document) {
    common::Json parsed;
    if (!parseRawJson(document, parsed).empty() || !parsed.is_object()) return std::nullopt;
    auto doc = &parsed;
    auto it = doc->find("outbounds");
    // Only a document with exactly one outbound is expanded, since the new list replaces the whole
    // array.
    if (it == doc->end() || !it->is_array() || it->size() != 1) return std::nullopt;
    common::Json quic = (*it)[0];
    if (!quic.is_object()) return std::nullopt;
    auto type = quic.find("type");
    if (type == quic.end() || !type->is_string() || type->get_ref<const std::string&>() != "naive") return std::nullopt;
    auto q = quic.find("quic");
    if (q == quic.end() || !q->is_boolean() || !q->get<bool>()) return std::nullopt;
    auto tagIt = quic.find("tag");
    if (tagIt == quic.end() || !tagIt->is_string() || tagIt->get_ref<const std::string&>().empty()) return std::nullopt;
    const std::string tag = tagIt->get<std::string>();

    // Copied before the tag changes, so both variants start from the stored outbound and differ
    // only in tag and quic flag.
    common::Json http2 = quic;
    http2["tag"] = tag + "-http2";
    http2["quic"] = false;
    quic["tag"] = tag + "-http3";

    common::Json group = common::Json::object();
    group["type"] = "urltest";
    // The group takes over the original tag, so references to it elsewhere in the document now
    // reach the group. With tag "a" the list becomes a, a-http2 and a-http3.
    group["tag"] = tag;
    group["outbounds"] = common::Json::array({tag + "-http2", tag + "-http3"});
    group["url"] = messengerProbeUrl();
    group["interval"] = "30s";

    (*doc)["outbounds"] = common::Json::array({group, http2, quic});
    return writeJson(*doc, true);
}

std::optional<std::string> naiveTransports(const std::filesystem::path& documentPath) {
    std::string text;
    try {
        text = common::readFile(documentPath);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return naiveTransportsOf(text);
}

std::optional<EnginePlan> planEngine(const profile& p, const std::filesystem::path& profileDir,
                                     const std::string& underlay, const advancedOptions& advanced) {
    auto base = basePath(profileDir, p.ID);
    if (!base) return std::nullopt;
    EngineCommand cmd = command(p, *base);
    if (!cmd.supported || cmd.program.empty()) return std::nullopt;

    EnginePlan plan;
    plan.basePath = *base;
    plan.program = cmd.program;
    plan.args = cmd.args;

    if (p.Kind == "naive") {
        // An unreadable or unsuitable document is no failure here: the plan keeps the plain naive
        // program set above.
        if (auto grouped = naiveTransports(*base + ".json")) {
            plan.program = "sing-box";
            plan.args = {"run", "-c", "/dev/stdin"};
            plan.input = std::move(*grouped);
        }
    }
    if (plan.program == "xray" && advanced.modifiesXray()) {
        std::string stored;
        try {
            stored = common::readFile(*base + ".json");
        } catch (const std::exception&) {
            // Unlike the naive case, a failure gives up the plan, so xray is not started with the
            // advanced settings silently left out.
            return std::nullopt;
        }
        std::string rewritten;
        if (!advanced.xrayConfig(stored, rewritten).empty()) return std::nullopt;
        // The file on disk stays as stored; the caller has to feed plan.input to the program's
        // standard input. The format is stated because there is no file extension to tell it.
        plan.args = {"run", "-format", "json", "-c", "stdin:"};
        plan.input = std::move(rewritten);
    }
    if (p.Kind == "kovex" && !underlay.empty()) {
        plan.args.push_back("-underlay");
        plan.args.push_back(underlay);
    }
    return plan;
}

}  // namespace vc
