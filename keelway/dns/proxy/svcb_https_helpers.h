// Reading and rewriting the service parameters of SVCB and HTTPS answer records in place:
// a walk over the parameters of each record, with actions that collect address hints,
// remove ECH, drop "h3" from the ALPN list, or replace the address hints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "keelway/dns/common/ldns.h"

namespace hc::dns {

struct SvcParamCursor {
    ldns_rr* record = nullptr;
    ldns_rdf* params = nullptr;  // the record's third rdata field, wire form
    size_t param_start = 0;      // offset of the current parameter's key
    size_t read_pos = 0;         // offset just after its value
    size_t remaining = 0;        // bytes after the current parameter
    uint16_t key = 0;
    uint16_t length = 0;
    bool malformed = false;  // the walk stopped at a parameter that does not fit
};

class SvcbHttpsHelpers {
public:
    static constexpr uint16_t kKeyAlpn = 1;
    static constexpr uint16_t kKeyIpv4Hint = 4;
    static constexpr uint16_t kKeyEch = 5;
    static constexpr uint16_t kKeyIpv6Hint = 6;

    // A visitor of the walk; short-lived objects of the caller. An action that removes or
    // shortens the current parameter moves the following bytes down, shrinks the field
    // and sets `read_pos` just after what is left of it.
    class SvcbHttpsAction {
    public:
        virtual void on_record_begin(SvcParamCursor& /*cursor*/) {}
        virtual void on_param(SvcParamCursor& cursor) = 0;
        virtual void on_record_end(SvcParamCursor& /*cursor*/) {}

    protected:
        ~SvcbHttpsAction() = default;
    };

    class GetIpHintsAction final : public SvcbHttpsAction {
    public:
        void on_param(SvcParamCursor& cursor) override;
        std::vector<std::string> addresses;
    };

    class RemoveEchAction final : public SvcbHttpsAction {
    public:
        void on_param(SvcParamCursor& cursor) override;
        bool changed = false;
    };

    class RemoveH3AlpnAction final : public SvcbHttpsAction {
    public:
        void on_param(SvcParamCursor& cursor) override;
        bool changed = false;
    };

    // Every ipv4hint gets the IPv4 texts of the list, every ipv6hint its IPv6 texts; a
    // hint whose family the list lacks is removed. Hints are never added.
    class GetCustomResponseAction final : public SvcbHttpsAction {
    public:
        explicit GetCustomResponseAction(const std::vector<std::string>& addresses) : addresses_(addresses) {}
        void on_record_begin(SvcParamCursor& cursor) override;
        void on_param(SvcParamCursor& cursor) override;
        void on_record_end(SvcParamCursor& cursor) override;

    private:
        const std::vector<std::string>& addresses_;
        std::vector<uint8_t> buffer_;
    };

    // Runs the action over every SVCB/HTTPS answer record of the packet.
    static void apply(ldns_pkt* response, SvcbHttpsAction& action);
    static std::vector<std::string> get_ip_hints(ldns_pkt* response);

    // Removes the current parameter entirely.
    static void remove_current(SvcParamCursor& cursor);
};

}  // namespace hc::dns
