#include "raw_json.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace vc {
namespace {

using common::Json;
constexpr std::uint64_t kRawSubtype = 0x52;

class Builder : public nlohmann::json_sax<Json> {
public:
    Json root;
    std::string error;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t, const string_t& s) override { return put(rawNode(s)); }
    bool string(string_t& v) override { return put(Json(v)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        Json* v = slot(Json::object());
        stack_.push_back(v);
        return true;
    }
    bool key(string_t& k) override {
        key_ = k;
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        Json* v = slot(Json::array());
        stack_.push_back(v);
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

private:
    bool put(Json&& v) {
        slot(std::move(v));
        return true;
    }
    // Only the innermost open container changes, so the pointers to the
    // outer ones on the stack stay valid.
    Json* slot(Json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& top = *stack_.back();
        if (top.is_object()) {
            Json& s = top[key_];
            s = std::move(v);
            return &s;
        }
        top.push_back(std::move(v));
        return &top.back();
    }
    std::vector<Json*> stack_;
    std::string key_;
};

void write(const Json& v, bool sortKeys, std::string& out) {
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<long long>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<unsigned long long>());
            return;
        case Json::value_t::number_float:
            out += common::canonicalNumber(v.get<double>());
            return;
        case Json::value_t::string:
            out += common::canonicalString(v.get_ref<const std::string&>());
            return;
        case Json::value_t::binary:
            out += rawText(v);
            return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                write(e, sortKeys, out);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            std::vector<std::pair<const std::string*, const Json*>> members;
            for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
            if (sortKeys)
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto& a, const auto& b) { return *a.first < *b.first; });
            out += '{';
            bool first = true;
            for (const auto& [k, val] : members) {
                if (!first) out += ',';
                first = false;
                out += common::canonicalString(*k);
                out += ':';
                write(*val, sortKeys, out);
            }
            out += '}';
            return;
        }
        case Json::value_t::discarded:
            out += "null";
            return;
    }
}

}  // namespace

namespace {
std::string parseWith(std::string_view text, Json& out, bool strict) {
    std::string repaired = common::repairUtf8(text);
    Builder b;
    bool ok = false;
    try {
        ok = Json::sax_parse(repaired, &b, Json::input_format_t::json, strict);
    } catch (const std::exception& e) {
        return e.what();
    }
    if (!ok) return b.error.empty() ? "invalid JSON" : b.error;
    out = std::move(b.root);
    return "";
}
}  // namespace

std::string parseRawJson(std::string_view text, Json& out) {
    return parseWith(text, out, true);
}
std::string parseRawJsonPrefix(std::string_view text, Json& out) {
    return parseWith(text, out, false);
}

Json rawNode(std::string_view jsonText) {
    return Json::binary(std::vector<std::uint8_t>(jsonText.begin(), jsonText.end()), kRawSubtype);
}

bool isRawNode(const Json& v) {
    return v.is_binary();
}

std::string rawText(const Json& v) {
    const auto& b = v.get_binary();
    return std::string(b.begin(), b.end());
}

std::string writeJson(const Json& v, bool sortKeys) {
    std::string out;
    write(v, sortKeys, out);
    return out;
}

bool integerValue(const Json& v, long long& out) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<long long>();
        return true;
    }
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
        out = static_cast<long long>(u);
        return true;
    }
    return false;
}

}  // namespace vc
