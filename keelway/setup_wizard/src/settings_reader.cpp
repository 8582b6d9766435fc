/*
 * Reads TOML text into settings or an endpoint config and, on failure, reports what went wrong
 * together with its position or key path. Each record is described by a list of fields whose
 * callbacks write straight into the target object, and read_record walks a table in document order
 * and runs them. Nested tables come back to read_record through the callback made by record. The
 * Reader keeps the current key path and the recorded failure, so each call to the two functions at
 * the end makes its own.
 */
#include "keelway/setup_wizard/settings_reader.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "keelway/common/text_utils.h"
#include "keelway/common/toml.h"
#include "keelway/deeplink-bridge/toml_values.h"

namespace hc::wizard {

namespace {

using toml_values::Fault;

// One field of a record: its key and how its value is taken.
struct Field {
    // Only a view, so the name must outlive the field; the lists below use string literals.
    std::string_view key;
    // Returns nothing on success, or a fault naming the node to blame. The callbacks hold
    // references to the target record, so a field list must not outlive it.
    std::function<std::optional<Fault>(const toml::node&)> take;
    bool required = false;
};

std::string_view line_at(std::string_view text, size_t line) {
    size_t start = 0;
    for (size_t i = 1; i < line; ++i) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            return {};
        }
        start = end + 1;
    }
    std::string_view rest = text.substr(std::min(start, text.size()));
    rest = rest.substr(0, rest.find('\n'));
    if (!rest.empty() && rest.back() == '\r') {
        rest.remove_suffix(1);
    }
    return rest;
}

// The key segments of a key as written: dots outside quotes separate them, quotes go.
std::vector<std::string> key_segments(std::string_view written) {
    // Starts with one empty segment, so the result is never empty and callers may use its last
    // element. For example, a."b.c" gives the two segments a and b.c, because the dot inside the
    // quotes does not separate. Escapes inside quotes are kept as written.
    std::vector<std::string> segments(1);
    char quote = 0;
    for (char c : written) {
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                segments.back() += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '.') {
            segments.emplace_back();
        } else if (c != ' ' && c != '\t') {
            segments.back() += c;
        }
    }
    return segments;
}

// The header path of a "[a.b]" or "[[a.b]]" line, or nothing for other lines.
std::optional<std::vector<std::string>> header_path(std::string_view line) {
    line = utils::trim(line);
    if (!line.starts_with('[')) {
        return std::nullopt;
    }
    size_t open = line.starts_with("[[") ? 2 : 1;
    size_t close = line.find(']', open);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // Only the text between the brackets is used, so a comment after the header does no harm:
    // "[a.b] # note" gives a and b.
    return key_segments(line.substr(open, close - open));
}

// The parser's refusal of a key defined twice, in the form "duplicate key `k` in table
// `t`" or "... in document root", with key and table found at the error's position.
std::optional<std::string> duplicate_key(std::string_view text, std::string_view description,
                                         const toml::source_position& at) {
    // Recognised by the parser's own wording. Other errors return nothing here, and parse then
    // keeps the parser's message.
    if (description.find("cannot redefine existing") == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view error_line = line_at(text, at.line);
    std::vector<std::string> table;
    std::vector<std::string> key;
    // A header spells out its full path, so for an error on a header line no enclosing table is
    // looked up.
    bool on_header = header_path(error_line).has_value();
    if (!on_header) {
        for (size_t line = at.line; line-- > 1;) {
            if (auto path = header_path(line_at(text, line))) {
                table = *path;
                break;
            }
        }
    }
    // The name lies between the first and the last single quote, so quotes that belong to the key
    // itself stay in and are left to key_segments.
    size_t open = description.find('\'');
    size_t close = description.rfind('\'');
    if (open != std::string_view::npos && close > open) {
        key = key_segments(description.substr(open + 1, close - open - 1));
    } else {
        // A dotted key whose segment at the position names something else.
        std::string_view rest = error_line.substr(std::min(error_line.size(), size_t(at.column - 1)));
        key = {std::string(rest.substr(0, rest.find_first_of(".= \t")))};
    }
    // All segments but the last belong to the table path: the key b.c under [a] is reported as key
    // c in table a.b. The key has at least one segment in both branches above, so end() - 1 is
    // valid.
    table.insert(table.end(), key.begin(), key.end() - 1);
    if (table.empty()) {
        return fmt::format("duplicate key `{}` in document root", key.back());
    }
    return fmt::format("duplicate key `{}` in table `{}`", key.back(), utils::join(table, "."));
}

std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, value] : table) {
        entries.emplace_back(&key, &value);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return entries;
}

// Serves one text: after a failure the key path is not wound back, so the object is only good for
// take_failure. The text is held as a view and must outlive the reader, since reports quote lines
// from it.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<toml::table> parse() {
        try {
            return toml::parse(text_);
        } catch (const toml::parse_error& e) {
            std::string message(e.description());
            // Must be given the parser's original message, because the search for the key relies
            // on its wording.
            if (auto duplicate = duplicate_key(text_, message, e.source().begin)) {
                message = std::move(*duplicate);
            }
            toml::source_region at = e.source();
            // Shrinks the region to its first character, so the report shows a single caret.
            at.end = at.begin;
            fail_at(&at, std::move(message));
            return std::nullopt;
        }
    }

    // Call it only after a failed parse or read, and once: it dereferences the optional unchecked
    // and moves the content out.
    ReadFailure take_failure() { return std::move(*failure_); }

    // `root`: the document itself, which has no position of its own.
    bool read_record(const toml::table& table, const std::vector<Field>& fields, bool root) {
        // Runs parallel to `fields` and marks which of them the table held.
        std::vector<bool> given(fields.size(), false);
        for (const auto& [key, value] : in_document_order(table)) {
            std::string_view name = key->str();
            auto it = std::find_if(fields.begin(), fields.end(), [name](const Field& f) { return f.key == name; });
            // Unknown keys are skipped, so a file with extra entries still loads.
            if (it == fields.end()) {
                continue;
            }
            // Pushed before the value is taken, so that a failure deeper down carries the full
            // path. It is popped only on success; on failure the path is left as it was.
            keys_.emplace_back(name);
            if (auto fault = it->take(*value)) {
                // A nested record has already recorded its own failure, with a more exact
                // position. Recording again would replace it with that of the enclosing table.
                if (!failure_) {
                    fail(fault->node, std::move(fault->message));
                }
                return false;
            }
            keys_.pop_back();
            given[size_t(it - fields.begin())] = true;
        }
        // Runs after the given keys were read, so a bad value is reported ahead of a missing one.
        // Among several missing keys the first in field order is named: an endpoint with neither
        // hostname nor password is reported for hostname.
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !given[i]) {
                fail(root ? nullptr : &table, toml_values::missing_field(fields[i].key));
                return false;
            }
        }
        return true;
    }

    // In a settings file the host name, addresses, username and password must be present.
    std::vector<Field> endpoint_fields(Endpoint& e) { return endpoint_keys(e, true); }

    // Here no key is required, so whatever is absent keeps the value already in the config.
    std::vector<Field> endpoint_config_fields(EndpointConfig& e) { return endpoint_keys(e, false); }

    // An endpoint config holds its keys at the root. A text whose root holds none of them
    // but an `endpoint` table (a config wrapped in [endpoint], or a whole settings file)
    // is read from that table, rather than as a config without a single value.
    bool read_endpoint_config(const toml::table& root, EndpointConfig& config) {
        const std::vector<Field> fields = endpoint_config_fields(config);
        // One known key at the root is enough to read the root. If the root has `hostname` and
        // also an `endpoint` table, the table is passed over as an unknown key.
        const bool own_keys =
            std::any_of(fields.begin(), fields.end(), [&root](const Field& f) { return root.contains(f.key); });
        const toml::table* wrapped = root["endpoint"].as_table();
        if (own_keys || wrapped == nullptr) {
            return read_record(root, fields, true);
        }
        // Puts the wrapping table on the path, so that a fault below it is named as
        // endpoint.hostname, say.
        keys_.emplace_back("endpoint");
        if (!read_record(*wrapped, fields, false)) {
            return false;
        }
        keys_.pop_back();
        return true;
    }

    // Only `endpoint` is required; without a `listener` the settings keep the one they were
    // constructed with. The callbacks refer to both the settings and this reader.
    std::vector<Field> settings_fields(Settings& s) {
        return {
            {"loglevel", text(s.loglevel)},
            {"vpn_mode", text(s.vpn_mode)},
            {"killswitch_enabled", flag(s.killswitch_enabled)},
            {"killswitch_allow_ports",
             [&s](const toml::node& n) { return toml_values::to_u16_list(n, s.killswitch_allow_ports); }},
            {"post_quantum_group_enabled", flag(s.post_quantum_group_enabled)},
            {"exclusions_tcp_early_ack_enabled", flag(s.exclusions_tcp_early_ack_enabled)},
            {"exclusions_preresolve_enabled", flag(s.exclusions_preresolve_enabled)},
            {"exclusions_preresolve_max_queries",
             [&s](const toml::node& n) -> std::optional<Fault> {
                 uint64_t v = 0;
                 // The value is taken as 64 bits with the 32-bit limit passed along, and narrowed
                 // only if there was no fault. Narrowing first would turn 4294967296 into 0.
                 auto fault = toml_values::to_unsigned(n, UINT32_MAX, "u32", v);
                 if (!fault) {
                     s.exclusions_preresolve_max_queries = uint32_t(v);
                 }
                 return fault;
             }},
            {"exclusions_scannable_ports", text(s.exclusions_scannable_ports)},
            {"exclusions", list(s.exclusions)},
            {"endpoint",
             record("struct Endpoint",
                    [this, &s](const toml::table& t) { return read_record(t, endpoint_fields(s.endpoint), false); }),
             true},
            {"listener", [this, &s](const toml::node& n) { return read_listener(n, s.listener); }},
        };
    }

private:
    // The keys of both endpoint records; `required` marks those a settings file's endpoint must carry.
    template <typename Record>
    static std::vector<Field> endpoint_keys(Record& e, bool required) {
        // A template because the two endpoint records are separate types with the same field
        // names. The `text` overload follows from the type of each field, so a plain and an
        // optional string can both be listed the same way.
        return {
            {"hostname", text(e.hostname), required},
            {"addresses", list(e.addresses), required},
            {"has_ipv6", flag(e.has_ipv6)},
            {"username", text(e.username), required},
            {"password", text(e.password), required},
            {"client_random", text(e.client_random)},
            {"client_random_auth_key", text(e.client_random_auth_key)},
            {"skip_verification", flag(e.skip_verification)},
            {"certificate", text(e.certificate)},
            {"upstream_protocol", text(e.upstream_protocol)},
            {"tls_profile", text(e.tls_profile)},
            {"anti_dpi", flag(e.anti_dpi)},
            {"custom_sni", text(e.custom_sni)},
            {"dns_upstreams", list(e.dns_upstreams)},
            {"name", text(e.name)},
        };
    }

    static std::function<std::optional<Fault>(const toml::node&)> text(std::string& out) {
        return [&out](const toml::node& n) { return toml_values::to_string(n, out); };
    }
    // The optional is set only from a valid value, so an absent key leaves it as it was, unlike a
    // key that is present with an empty string.
    static std::function<std::optional<Fault>(const toml::node&)> text(std::optional<std::string>& out) {
        return [&out](const toml::node& n) {
            std::string value;
            auto fault = toml_values::to_string(n, value);
            if (!fault) {
                out = std::move(value);
            }
            return fault;
        };
    }
    static std::function<std::optional<Fault>(const toml::node&)> flag(bool& out) {
        return [&out](const toml::node& n) { return toml_values::to_bool(n, out); };
    }
    static std::function<std::optional<Fault>(const toml::node&)> list(std::vector<std::string>& out) {
        return [&out](const toml::node& n) { return toml_values::to_string_list(n, out); };
    }
    static std::function<std::optional<Fault>(const toml::node&)> u64(uint64_t& out) {
        // TOML integers are signed 64-bit numbers, so INT64_MAX is the largest value a file can
        // hold even though the target is unsigned.
        return [&out](const toml::node& n) { return toml_values::to_unsigned(n, INT64_MAX, "u64", out); };
    }

    // A nested record from a table or an inline table; an array or a date-time is refused.
    std::function<std::optional<Fault>(const toml::node&)> record(std::string_view name,
                                                                  std::function<bool(const toml::table&)> read) {
        // `name` is captured as a view, so callers must pass text that lives on, as the string
        // literals here do.
        return [this, name, read = std::move(read)](const toml::node& n) -> std::optional<Fault> {
            const auto* table = n.as_table();
            if (table == nullptr) {
                return Fault{&n, toml_values::invalid_type(n, name)};
            }
            if (!read(*table)) {
                // `read` must have recorded a failure before returning false, since failure_ is
                // dereferenced here. The returned fault only tells the outer read_record to stop.
                return Fault{&n, failure_->message};  // the failure is already recorded
            }
            return std::nullopt;
        };
    }

    std::vector<Field> tun_fields(TunListener& t) {
        return {
            {"bound_if", text(t.bound_if)},
            {"included_routes", list(t.included_routes)},
            {"excluded_routes", list(t.excluded_routes)},
            {"mtu_size", u64(t.mtu_size)},
            {"tcp_recv_buf_size", u64(t.tcp_recv_buf_size)},
            {"tcp_send_buf_size", u64(t.tcp_send_buf_size)},
            {"change_system_dns", flag(t.change_system_dns)},
            {"device_name", text(t.device_name)},
            {"use_existing", flag(t.use_existing)},
        };
    }

    std::vector<Field> socks_fields(SocksListener& s) {
        return {
            {"address", text(s.address)},
            {"username", text(s.username)},
            {"password", text(s.password)},
        };
    }

    // A listener is a table with exactly one key that names the kind, as [listener.tun] produces.
    // An empty table and one holding both kinds are refused.
    std::optional<Fault> read_listener(const toml::node& n, Listener& out) {
        static constexpr std::string_view EXPECTED = "`socks` or `tun`";
        // A bare string is refused even when it names a known kind, because a kind must come with
        // its table of values; only the message differs.
        if (const auto* s = n.as_string()) {
            if (s->get() == "socks" || s->get() == "tun") {
                return Fault{&n, "invalid type: unit variant, expected newtype variant"};
            }
            return Fault{&n, fmt::format("unknown variant `{}`, expected {}", s->get(), EXPECTED)};
        }
        const auto* table = n.as_table();
        if (table == nullptr) {
            return Fault{&n, "wanted string or table"};
        }
        if (table->empty()) {
            return Fault{&n, "wanted exactly 1 element, found 0 elements"};
        }
        if (table->size() > 1) {
            return Fault{&n, "wanted exactly 1 element, more than 1 element"};
        }
        auto entry = *table->begin();  // a pair of references into the table
        const toml::key& key = entry.first;
        const toml::node& value = entry.second;
        keys_.emplace_back(key.str());
        std::optional<Fault> fault;
        if (key.str() == "socks") {
            // Filled as a local and moved over on success, so a failed read leaves `out`
            // untouched. The same goes for the TUN branch.
            SocksListener socks;
            fault = record("struct SocksListener", [this, &socks](const toml::table& t) {
                return read_record(t, socks_fields(socks), false);
            })(value);
            if (!fault) {
                out = std::move(socks);
            }
        } else if (key.str() == "tun") {
            TunListener tun;
            fault = record("struct TunListener", [this, &tun](const toml::table& t) {
                return read_record(t, tun_fields(tun), false);
            })(value);
            if (!fault) {
                out = std::move(tun);
            }
        } else {
            // Recorded here instead of being left to read_record, so that the report points at the
            // unknown key and not at its value.
            toml::source_region at = key.source();
            fail_at(&at, fmt::format("unknown variant `{}`, expected {}", key.str(), EXPECTED));
            return Fault{&value, failure_->message};
        }
        // On a fault the key stays on the path. With `socks = 1` under [listener], the failure is
        // recorded only later by read_record, which then has the path listener.socks.
        if (!fault) {
            keys_.pop_back();
        }
        return fault;
    }

    void fail(const toml::node* node, std::string message) {
        // Passed for a key missing at the document root, which has no position to point at.
        if (node == nullptr) {
            fail_at(nullptr, std::move(message));
            return;
        }
        toml::source_region at = node->source();
        fail_at(&at, std::move(message));
    }

    void fail_at(const toml::source_region* at, std::string message) {
        ReadFailure f;
        f.keys = keys_;
        f.message = std::move(message);
        if (at != nullptr && at->begin.line != 0) {
            f.position = ReadFailure::Position{at->begin.line, at->begin.column};
            size_t width = 1;
            // The end column is exclusive, so a value from column 5 to 9 gets four carets. A
            // region that spans lines gets one.
            if (at->end.line == at->begin.line && at->end.column > at->begin.column) {
                width = at->end.column - at->begin.column;
            }
            // The second and third lines are the quoted source line and the carets. Columns count
            // from 1, so column 5 needs four spaces in front.
            f.report = fmt::format("TOML parse error at line {}, column {}\n{}\n{}{}\n{}", at->begin.line,
                                   at->begin.column, line_at(text_, at->begin.line),
                                   std::string(at->begin.column - 1, ' '), std::string(width, '^'), f.message);
        } else if (f.keys.empty()) {
            f.report = f.message;
        } else {
            // Without a position the key path takes its place as the hint to where the fault lies.
            f.report = fmt::format("{}\nin `{}`", f.message, utils::join(f.keys, "."));
        }
        failure_ = std::move(f);
    }

    std::string_view text_;
    // Path of the key being read, outermost first; fail_at copies it into the failure.
    std::vector<std::string> keys_;
    std::optional<ReadFailure> failure_;
};

}  // namespace

// Keys absent from the text leave the defaults of Settings. The root is dereferenced only after
// the check that parsing worked, and both kinds of failure have been recorded in the reader by
// then.
ReadResult<Settings> deserialize_settings(std::string_view text) {
    Reader reader(text);
    std::optional<toml::table> root = reader.parse();
    Settings settings;
    if (!root || !reader.read_record(*root, reader.settings_fields(settings), true)) {
        return reader.take_failure();
    }
    return settings;
}

// Since no key is required, an empty text succeeds and gives a default config.
ReadResult<EndpointConfig> deserialize_endpoint_config(std::string_view text) {
    Reader reader(text);
    std::optional<toml::table> root = reader.parse();
    EndpointConfig config;
    if (!root || !reader.read_endpoint_config(*root, config)) {
        return reader.take_failure();
    }
    return config;
}

}  // namespace hc::wizard
