/*
 * Moves single profiles between stores as compact text. encodeTransfer turns a Transfer into JSON,
 * compresses it and adds the prefix to its base64 form; decodeTransfer undoes these steps under
 * size limits. importTransfer then chooses by kind: importNative writes the native kinds itself,
 * while Xray kinds go through insertSource. In the other direction readTransfer rebuilds a
 * Transfer from a stored profile, and qrText picks the text to show for it.
 */
#include "transfer.h"

#include <zlib.h>

#include <cstring>
#include <system_error>

#include "common/encoding.h"
#include "common/fs.h"
#include "common/json.h"
#include "document.h"
#include "errors.h"
#include "native.h"
#include "store.h"

namespace vardakit {
namespace {

using common::Json;

[[noreturn]] void bad() {
    throw UserError(kBadTransfer);
}

std::string deflateZlib(std::string_view data) {
    // compressBound gives the largest possible result, so the buffer cannot be too small.
    // compress2 then sets size to the length really used, to which the string is cut.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                       static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) throw std::runtime_error("zlib: compression failed");
    out.resize(size);
    return out;
}

// Inflates a zlib stream into at most `limit` bytes. Output is produced in
// small steps, so a hostile stream never costs more than the limit in memory.
std::optional<std::string> inflateZlib(std::string_view data, size_t limit) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) return std::nullopt;
    // zlib only reads the input, but its field is declared non-const.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[16384];
    int rc = Z_OK;
    while (true) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        size_t produced = sizeof chunk - zs.avail_out;
        // Checked before appending, so the output never grows past the limit. The excess is at
        // most one chunk, which lies on the stack.
        if (out.size() + produced > limit) {
            inflateEnd(&zs);
            return std::nullopt;
        }
        out.append(chunk, produced);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) {  // damaged data, a wrong checksum, or input that ends early (Z_BUF_ERROR)
            inflateEnd(&zs);
            return std::nullopt;
        }
    }
    // Bytes after the end of the stream make the text invalid, even though the stream itself was
    // complete.
    bool trailing = zs.avail_in != 0;
    inflateEnd(&zs);
    if (trailing) return std::nullopt;
    return out;
}

// Null counts as absent and leaves out unchanged. False is returned only for a value of another
// type.
bool readStringMember(const Json& value, std::string& out) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

Transfer transferFromJson(const Json& doc) {
    Transfer t;
    // A null document gives an empty Transfer. Its empty kind matches neither family, so
    // importTransfer refuses it later.
    if (doc.is_null()) return t;
    if (!doc.is_object()) bad();
    for (const auto& [key, value] : doc.items()) {
        std::string lower = common::toLowerAscii(key);
        bool ok = true;
        if (lower == "k") {
            ok = readStringMember(value, t.kind);
        } else if (lower == "n") {
            ok = readStringMember(value, t.name);
        } else if (lower == "c") {
            ok = readStringMember(value, t.config);
        } else if (lower == "ca") {
            ok = readStringMember(value, t.ca);
        }
        if (!ok) bad();
    }
    return t;
}

int importNative(const fs::path& store, const Transfer& t) {
    // The configuration is rendered for the fixed first port just to form the id, so the id does
    // not depend on the port assigned below. If 23400 is taken, the file may be rendered for 23401
    // while the id still comes from the text for 23400. This also rejects a bad configuration
    // before the store is touched.
    std::string atFirstPort = nativeConfig(t, kFirstPort);
    // The name is not part of the key, so the same configuration under another name counts as the
    // same profile. Blanks around the certificate text make no difference either.
    Json key = Json::array({t.kind, atFirstPort, std::string(common::trimSpace(t.ca))});
    std::string id = common::makeId("qr-", common::canonicalJson(key));

    // Held until the manifest is stored, so that the duplicate check, the free port and the new
    // entry all rest on the same list.
    StoreLock lock(store, true);
    std::vector<Entry> entries = load(store);
    std::vector<int> ports;
    for (const auto& e : entries) {
        // Already present: nothing is written, and the stored name and port stay.
        if (common::fieldString(e, "id") == id) return 0;
        ports.push_back(static_cast<int>(common::fieldInt(e, "port")));
    }
    if (entries.size() >= static_cast<size_t>(kMaxProfiles)) throw UserError("Уже заняты все 32 места для профилей");
    int port = smallestFreePort(ports);
    std::string file = nativeConfig(t, port);
    fs::path path = store / (id + engineExtension(t.kind));
    Entry entry = Json::object();
    entry["id"] = id;
    entry["port"] = port;
    entry["kind"] = t.kind;
    entry["name"] = t.name;
    entries.push_back(std::move(entry));
    // A write that fails half-way removes its partial file as well as one
    // whose manifest could not be stored.
    try {
        // The engine file comes first, so the manifest never names a file that has not been
        // written.
        common::writeFile(path, file, 0600);
        storeManifest(store, entries);
    } catch (...) {
        std::error_code ec;
        // The form with an error code does not throw, so the original exception is the one passed
        // on.
        fs::remove(path, ec);
        throw;
    }
    return 1;
}

std::string bracketHost(const std::string& host) {
    // A colon in the host means an IPv6 literal. Without brackets its colons could not be told
    // from the one before the port.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// A naive engine file back into the address form of a transfer.
Transfer naiveTransfer(const fs::path& store, const std::string& id, const std::string& name, const std::string& text) {
    // Two layouts are understood: a non-empty "proxy" string, which already is the address, or an
    // "outbounds" array, from which the address is put together. A null document has neither and
    // is refused.
    auto doc = common::parseJson(text);
    if (!doc || !(doc->is_object() || doc->is_null())) bad();
    Transfer t;
    t.kind = "naive";
    t.name = name;
    const Json* proxy = doc->is_object() ? common::memberCI(*doc, "proxy") : nullptr;
    if (proxy != nullptr && !proxy->is_null() && !proxy->is_string()) bad();
    if (proxy != nullptr && proxy->is_string() && !proxy->get<std::string>().empty()) {
        t.config = proxy->get<std::string>();
        try {
            // In this layout the certificate is a separate .pem file beside the engine file. If it
            // is missing, ca stays empty; other read errors are passed on.
            t.ca = common::readFile(store / (id + ".pem"));
        } catch (const fs::filesystem_error& e) {
            if (e.code() != std::errc::no_such_file_or_directory) throw;
        }
        return t;
    }
    const Json* outbounds = doc->is_object() ? common::memberCI(*doc, "outbounds") : nullptr;
    if (outbounds == nullptr || !outbounds->is_array()) bad();
    const Json* naive = nullptr;
    int count = 0;
    for (const auto& o : *outbounds) {
        if (o.is_null()) continue;
        if (!o.is_object()) bad();
        const Json* type = common::memberCI(o, "type");
        if (type != nullptr && !type->is_null() && !type->is_string()) bad();
        if (type != nullptr && type->is_string() && type->get<std::string>() == "naive") {
            naive = &o;
            ++count;
        }
    }
    // The address form describes a single server, so there must be exactly one naive outbound.
    // Outbounds of other types are ignored.
    if (count != 1) bad();
    // A missing or null member reads as an empty string, and one of another type makes the whole
    // file unacceptable.
    auto text_of = [&](const Json& obj, const char* name_) {
        const Json* v = common::memberCI(obj, name_);
        if (v == nullptr || v->is_null()) return std::string();
        if (!v->is_string()) bad();
        return v->get<std::string>();
    };
    std::string server = text_of(*naive, "server");
    std::string username = text_of(*naive, "username");
    std::string password = text_of(*naive, "password");
    long long port = 0;
    if (const Json* p = common::memberCI(*naive, "server_port"); p != nullptr && !p->is_null()) {
        if (!p->is_number_integer() && !p->is_number_unsigned()) bad();
        port = p->get<long long>();
    }
    bool quic = false;
    if (const Json* q = common::memberCI(*naive, "quic"); q != nullptr && !q->is_null()) {
        if (!q->is_boolean()) bad();
        quic = q->get<bool>();
    }
    std::string serverName;
    std::string ca;
    if (const Json* tls = common::memberCI(*naive, "tls"); tls != nullptr && !tls->is_null()) {
        if (!tls->is_object()) bad();
        serverName = text_of(*tls, "server_name");
        if (const Json* cert = common::memberCI(*tls, "certificate"); cert != nullptr && !cert->is_null()) {
            if (!cert->is_array()) bad();
            bool first = true;
            for (const auto& line : *cert) {
                if (!line.is_string()) bad();
                // Line ends go between the lines and not after the last, so a list of two lines
                // gives a text with one line end.
                if (!first) ca += '\n';
                ca += line.get<std::string>();
                first = false;
            }
        }
    }
    // The address has room for one host only, so a TLS name that differs from the server would be
    // lost in the transfer. An empty or equal name loses nothing.
    if (!serverName.empty() && serverName != server) throw UserError("Для отдельного SNI используйте ZIP");
    // User name and password are percent-encoded, so a colon or an at sign in them cannot be taken
    // for a separator.
    t.config = std::string(quic ? "quic" : "https") + "://" + common::percentEncode(username) + ":" +
               common::percentEncode(password) + "@" + bracketHost(server) + ":" + std::to_string(port);
    t.ca = ca;
    return t;
}

}  // namespace

std::string transferJson(const Transfer& t) {
    Json record = Json::object();
    record["k"] = t.kind;
    // An empty name or certificate is left out to keep the text short, and decoding gives the same
    // empty value back. The kind and the configuration are always present.
    if (!t.name.empty()) record["n"] = t.name;
    record["c"] = t.config;
    if (!t.ca.empty()) record["ca"] = t.ca;
    return common::canonicalJsonOrdered(record);
}

std::string encodeTransfer(const Transfer& t) {
    return std::string(kTransferPrefix) + common::base64Encode(deflateZlib(transferJson(t)), common::Base64::RawUrl);
}

Transfer decodeTransfer(std::string_view text) {
    // The length is checked before any decoding, and the inflated size gets its own limit below,
    // because a short text can expand to a very large record.
    if (text.size() > kMaxTransferText) bad();
    if (text.substr(0, kTransferPrefix.size()) != kTransferPrefix) bad();
    auto packed = common::base64Decode(text.substr(kTransferPrefix.size()), common::Base64::RawUrl);
    if (!packed) bad();
    auto record = inflateZlib(*packed, kMaxTransferRecord);
    if (!record) bad();
    auto doc = common::parseJson(*record);
    if (!doc) bad();
    Transfer t = transferFromJson(*doc);
    // This counts bytes and not characters: a Cyrillic letter takes two in UTF-8. The kind is not
    // checked here but in importTransfer.
    if (t.name.size() > kMaxTransferName) bad();
    return t;
}

int importTransfer(const fs::path& store, const Transfer& t) {
    if (isNativeKind(t.kind)) return importNative(store, t);
    if (isXrayFamilyKind(t.kind)) {
        // For Xray kinds only the configuration is used. The id, kind and name of the new profile
        // come from the item that clientDocument returns.
        Item item = clientDocument(std::string_view(t.config));
        return insertSource(store, {item}, std::nullopt);
    }
    bad();
}

int addTransfer(const fs::path& store, std::string_view text) {
    return importTransfer(store, decodeTransfer(text));
}

Transfer readTransfer(const fs::path& store, const std::string& id) {
    // The id becomes part of a file name, so it is checked first. "profiles" is refused because
    // with ".json" added it would name the manifest.
    if (!common::validProfileId(id) || id == "profiles") bad();
    std::vector<Entry> entries = load(store);
    const Entry* entry = nullptr;
    for (const auto& e : entries) {
        if (common::fieldString(e, "id") == id) {
            entry = &e;
            break;
        }
    }
    if (entry == nullptr) throw UserError("Профиль отсутствует");
    // Refused before the engine file is opened, so nothing of a hidden profile is returned.
    if (common::fieldBool(*entry, "hidden")) throw UserError("Экспорт этого профиля скрыт");
    std::string kind = common::fieldString(*entry, "kind");
    std::string name = common::fieldString(*entry, "name");
    if (!isKnownKind(kind)) bad();
    std::string text = common::readFile(store / (id + engineExtension(kind)));
    // A naive engine file is turned back into the address form that nativeConfig takes. For the
    // other kinds the file's text itself is the configuration, and no certificate is added.
    if (kind == "naive") return naiveTransfer(store, id, name, text);
    return Transfer{kind, name, text, {}};
}

std::string qrText(const Transfer& t) {
    if (isNativeKind(t.kind)) return encodeTransfer(t);
    auto doc = common::parseJson(t.config);
    if (!doc || !doc->is_object()) bad();
    // The inbounds hold this store's local port. insertSource writes new ones on import, so they
    // would only take up room in the code.
    doc->erase("inbounds");
    // The plain document has no separate field for the name, so it travels as "remarks".
    if (!t.name.empty()) (*doc)["remarks"] = t.name;
    if (auto it = doc->find("outbounds"); it != doc->end() && it->is_array()) {
        for (auto& outbound : *it) {
            if (!outbound.is_object()) continue;
            auto ss = outbound.find("streamSettings");
            if (ss == outbound.end() || !ss->is_object()) continue;
            auto so = ss->find("sockopt");
            if (so == ss->end() || !so->is_object()) continue;
            // The interface name belongs to this machine and need not exist on the device that
            // scans the code. Other socket options are kept.
            so->erase("interface");
        }
    }
    std::string reduced = common::canonicalJson(*doc);
    // A reduced document below the limit is shown as plain JSON. One of exactly the limit's size
    // or more is packed as a transfer, with the reduced text in place of the stored configuration.
    if (reduced.size() < kQrDocumentLimit) return reduced;
    Transfer packed = t;
    packed.config = std::move(reduced);
    return encodeTransfer(packed);
}

}  // namespace vardakit
