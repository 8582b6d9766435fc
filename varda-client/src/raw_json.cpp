#include "raw_json.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace vc {
namespace {

using common::Json;

class Builder : public nlohmann::json_sax<Json> {
public:
    Json root;
    std::string error;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t, const string_t& s) override { return put(rawJson(s)); }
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
