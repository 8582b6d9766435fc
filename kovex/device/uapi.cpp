/*
 * Reads a configuration text line by line and applies it to a live Device while the device's
 * ipcMutex is held. Run() works as a small state machine: lines go to deviceLine() until the first
 * public_key line, and after that to peerLine() for the block that is open. Header ranges,
 * paddings and the header protection key gather in a pending copy that merge() checks and stores
 * after the last line, while other settings act as soon as their line is read. A bad line
 * therefore drops the pending copy but does not undo the lines before it. startPeer() opens a
 * block and finishPeer() closes it, starting the peer if the device is up.
 */
#include "kovex/device/uapi.h"

#include <mutex>
#include <vector>

#include "kovex/device/device.h"
#include "kovex/device/peer.h"

namespace kovex::device {

namespace {

// Counts the newline too, so the longest accepted line is 65535 characters plus its line end.
constexpr size_t kMaxLine = 65536;

std::optional<IPCError> ipcErr(int64_t code, std::string msg) {
    return IPCError{code, std::move(msg)};
}

// Makes rejected input printable inside an error message: a quote or backslash gets a backslash,
// and a control byte becomes hex, so a tab turns into \x09. The loop variable is unsigned so that
// bytes from 0x80 up do not compare as negative and fall into the control branch; they pass
// through unchanged.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Parses a decimal number and then narrows it to the given width. With 16 bits, 65535 passes and
// 65536 is out of range. The test for bits below 32 comes first because shifting a 32-bit one by
// 32 is undefined; at full width ParseUint32 has already enforced the limit. On failure the output
// is not written.
Error parseUintBits(const std::string& text, unsigned bits, uint32_t& out) {
    uint32_t v = 0;
    if (auto err = ParseUint32(text, v)) return err;
    if (bits < 32 && v >= (1u << bits)) return "parsing \"" + text + "\": value out of range";
    out = v;
    return Ok();
}

// Matches exact spellings only, so "yes" or "tRUE" is a syntax error and the output keeps its old
// value.
Error parseBool(const std::string& text, bool& out) {
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
        out = true;
        return Ok();
    }
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
        out = false;
        return Ok();
    }
    return "parsing \"" + text + "\": invalid syntax";
}

// Working copy of the settings that must agree with one another, which is why they are judged as a
// set and not line by line. Index 0 to 3 means init, response, cookie and transport, matching the
// keys h1 to h4 and s1 to s4.
struct PendingDevice {
    UintRange h[4];
    uint32_t s[4];
    HeaderCipherKey key;
};

// State of the peer block being read. With dummy set, the peer is a scratch object not registered
// with the device, so lines are still parsed and can still fail but must not touch the device.
struct PeerBlock {
    std::shared_ptr<Peer> peer;
    bool dummy = false;
    // Set when this block added the peer to the device; update_only and the roaming setup in
    // finishPeer() depend on it.
    bool created = false;
    // Remembers that keepalive went from zero to nonzero within the block, so that finishPeer()
    // can send one at once.
    bool pkaOn = false;
};

class Operation {
public:
    explicit Operation(Device& d) : dev_(d) {}

    std::optional<IPCError> Run(std::istream& in);

private:
    std::optional<IPCError> deviceLine(const std::string& key, const std::string& value);
    std::optional<IPCError> peerLine(const std::string& key, const std::string& value);
    std::optional<IPCError> startPeer(const std::string& value);
    void finishPeer();
    Error merge();

    Device& dev_;
    PendingDevice pending_{};
    // Empty while device lines are being read. Once a block is open, device keys are no longer
    // accepted, because Run() picks the handler by this field alone.
    std::optional<PeerBlock> peer_;
};

std::optional<IPCError> Operation::Run(std::istream& in) {
    {
        // Seeds the pending copy with the values in force, so a text that names only s1 makes
        // merge() write back the other ranges, paddings and key unchanged. The shared lock keeps
        // merge-style writers out while the set is copied.
        std::shared_lock hp(dev_.wire.headerProtection.mutex);
        pending_.h[0] = dev_.wire.headers.init.Load();
        pending_.h[1] = dev_.wire.headers.response.Load();
        pending_.h[2] = dev_.wire.headers.cookie.Load();
        pending_.h[3] = dev_.wire.headers.transport.Load();
        pending_.s[0] = dev_.wire.paddings.init.load();
        pending_.s[1] = dev_.wire.paddings.response.load();
        pending_.s[2] = dev_.wire.paddings.cookie.load();
        pending_.s[3] = dev_.wire.paddings.transport.load();
        pending_.key = dev_.wire.headerProtection.key;
    }
    // A read failure is held back instead of returned, because the complete lines before it are
    // still merged and the open block still finished. The line that was being read when the limit
    // was hit is dropped.
    std::optional<std::string> readError;
    std::string line;
    for (;;) {
        line.clear();
        bool gotLine = false, tooLong = false;
        char c;
        while (in.get(c)) {
            gotLine = true;
            if (c == '\n') break;
            line.push_back(c);
            // Checked after each character, so an endless line stops the loop at the limit instead
            // of growing the string without bound.
            if (line.size() + 1 > kMaxLine) {
                tooLong = true;
                break;
            }
        }
        if (tooLong) {
            readError = "line longer than " + std::to_string(kMaxLine) + " bytes";
            break;
        }
        // Nothing was read at all, which is the normal end of input unless the stream reports a
        // hard error. A last line without a newline has gotLine set and is still handled; the
        // following pass then ends here.
        if (!gotLine) {
            if (in.bad()) readError = "read failure";
            break;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // An empty line ends the operation, even when more text follows in the stream. The
        // carriage return is removed first, so a line holding just CR LF counts as empty too.
        if (line.empty()) break;
        // Splits at the first equals sign, so the value may contain further ones.
        auto eq = line.find('=');
        if (eq == std::string::npos) return ipcErr(ipcErrorProtocol, "failed to parse line " + quoted(line));
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        std::optional<IPCError> err;
        if (key == "public_key") {
            // The previous block has to be closed before startPeer() replaces peer_, otherwise its
            // peer would never be started and its pending keepalive would be lost. If startPeer()
            // then fails, no block is open.
            finishPeer();
            err = startPeer(value);
        } else if (peer_) {
            err = peerLine(key, value);
        } else {
            err = deviceLine(key, value);
        }
        if (err) return err;
    }
    // Runs before the last finishPeer(), so the new ranges, paddings and key are already in place
    // when the last peer is started.
    if (auto err = merge()) return ipcErr(ipcErrorInvalid, "failed to merge with device: " + *err);
    finishPeer();
    if (readError) return ipcErr(ipcErrorIO, "failed to read input: " + *readError);
    return std::nullopt;
}

// Handles one line outside a peer block. Values go either into the pending copy (h1 to h4, s1 to
// s4, header_protection_key) or straight into the device. Parsing comes before the write in each
// case, so a malformed value leaves that setting alone.
std::optional<IPCError> Operation::deviceLine(const std::string& key, const std::string& value) {
    auto invalid = [](std::string msg) { return ipcErr(ipcErrorInvalid, std::move(msg)); };
    if (key == "private_key") {
        NoisePrivateKey sk;
        if (auto err = sk.FromMaybeZeroHex(value)) return invalid("failed to set private_key: " + *err);
        (void)dev_.SetPrivateKey(sk);
        return std::nullopt;
    }
    if (key == "listen_port") {
        uint32_t port = 0;
        if (auto err = parseUintBits(value, 16, port)) return invalid("failed to parse listen_port: " + *err);
        {
            // The exclusive lock covers just the port write and is released before BindUpdate()
            // runs.
            std::unique_lock lk(dev_.net.mutex);
            dev_.net.port = static_cast<uint16_t>(port);
        }
        if (auto err = dev_.BindUpdate())
            return ipcErr(ipcErrorPortInUse, "failed to set listen_port: " + err->message);
        return std::nullopt;
    }
    if (key == "fwmark") {
        uint32_t mark = 0;
        if (auto err = parseUintBits(value, 32, mark)) return invalid("invalid fwmark: " + *err);
        if (auto err = dev_.BindSetMark(mark))
            return ipcErr(ipcErrorPortInUse, "failed to update fwmark: " + err->message);
        return std::nullopt;
    }
    if (key == "replace_peers") {
        // Nothing but the literal "true" is accepted; there is no "false" form that would mean
        // leaving the peers alone.
        if (value != "true") return invalid("failed to set replace_peers, invalid value: " + value);
        dev_.RemoveAllPeers();
        return std::nullopt;
    }
    auto& junk = dev_.wire.junk;
    // The most one initiation would send before its own datagram once the line takes effect, with
    // the junk settings given and `chain` in template slot `slot`; a line that would go beyond the
    // budget is refused and changes nothing.
    auto overBudget = [&](const std::string& what, uint32_t jc, uint32_t jmin, uint32_t jmax,
                          std::optional<size_t> slot = std::nullopt,
                          const std::shared_ptr<const ObfChain>& chain = nullptr) -> std::optional<IPCError> {
        // Worked case: jc 4, jmin 40 and jmax 70 give at most 4 * 69 = 276 junk bytes, and the
        // special packets are added to that. The check uses the settings stored at this moment, so
        // the order of lines matters: raising jmax before lowering jc can be refused where the
        // reverse order passes.
        const uint64_t bytes = MaxJunkBytes(jc, jmin, jmax) + dev_.wire.SpecialPacketBytes(slot, chain);
        if (bytes <= MaxHandshakeExtraBytes) return std::nullopt;
        return ipcErr(ipcErrorInvalid, "failed to parse " + what + ": " + std::to_string(bytes) +
                                           " bytes of special and junk packets exceed the " +
                                           std::to_string(MaxHandshakeExtraBytes) + " one handshake may send");
    };
    if (key == "jc" || key == "jmin" || key == "jmax") {
        uint32_t v = 0;
        if (auto err = parseUintBits(value, 32, v)) return invalid("failed to parse " + key + ": " + *err);
        // The count needs its own limit because the byte budget cannot catch it: with jmin and
        // jmax both 0, any number of junk packets adds up to 0 bytes.
        if (key == "jc" && v > MaxJunkPackets) {
            return invalid(std::string("failed to parse jc: ") + std::to_string(v) + " junk packets exceed the " +
                           std::to_string(MaxJunkPackets) + " one handshake may send");
        }
        std::atomic<uint32_t>& dst = key == "jc" ? junk.count : key == "jmin" ? junk.min : junk.max;
        // Yields the new value for the field being set and the stored value for the other two, by
        // comparing addresses. With 4, 40 and 70 stored, the line jmax=100 is judged as 4, 40,
        // 100, and the store happens only after that passes.
        const auto with = [&](std::atomic<uint32_t>& field) { return &field == &dst ? v : field.load(); };
        if (auto err = overBudget(key, with(junk.count), with(junk.min), with(junk.max))) return err;
        dst.store(v);
        return std::nullopt;
    }
    for (int i = 0; i < 4; ++i) {
        if (key == "s" + std::to_string(i + 1)) {
            uint32_t v = 0;
            if (auto err = parseUintBits(value, 16, v)) return invalid("failed to parse " + key + ": " + *err);
            // Kept aside until merge(), since whether a padding is long enough depends on a key
            // that a later line may still change.
            pending_.s[i] = v;
            return std::nullopt;
        }
        if (key == "h" + std::to_string(i + 1)) {
            UintRange r = pending_.h[i];
            if (auto err = r.FromString(value))
                return invalid("failed to parse H" + std::to_string(i + 1) + ": " + *err);
            pending_.h[i] = r;
            return std::nullopt;
        }
    }
    for (int i = 0; i < 5; ++i) {
        if (key == "i" + std::to_string(i + 1)) {
            std::shared_ptr<const ObfChain> chain;
            if (auto err = newObfChain(value, chain))
                return invalid("failed to parse I" + std::to_string(i + 1) + ": " + *err);
            const auto slot = static_cast<size_t>(i);
            // The budget is computed with the new chain standing in for the old one in this slot,
            // so replacing a long chain by a shorter one is not charged for both.
            if (auto err = overBudget("I" + std::to_string(i + 1), junk.count.load(), junk.min.load(), junk.max.load(),
                                      slot, chain))
                return err;
            // Live at once. A sender that has already loaded the previous chain holds its own
            // shared pointer and finishes with that one.
            dev_.wire.ipackets[slot].store(chain);
            return std::nullopt;
        }
    }
    if (key == "header_protection_key") {
        HeaderCipherKey k;
        if (auto err = loadExactHex(k.b, value)) return invalid("failed to set header_protection_key: " + *err);
        pending_.key = k;
        return std::nullopt;
    }
    if (key == "random_trailers" || key == "disable_cookies") {
        bool b = false;
        const char* what = key == "random_trailers" ? "random trailers" : "disable cookies";
        if (auto err = parseBool(value, b)) return invalid(std::string("failed to parse ") + what + ": " + *err);
        (key == "random_trailers" ? dev_.wire.randomTrailers : dev_.disableCookies).store(b);
        return std::nullopt;
    }
    // Built on each call because the destinations point into this particular device. The last
    // column is just the wording for error messages; a match is stored atomically and takes effect
    // without waiting for merge().
    struct RangeKey {
        const char* key;
        AtomicUintRange* dst;
        const char* what;
    } ranges[] = {
        {"content_padding_addition", &dev_.wire.contentPaddingAddition, "content_padding_addition"},
        {"rekey_timeout", &dev_.timings.rekeyTimeoutSec, "rekey timeout"},
        {"rekey_after_time", &dev_.timings.rekeyAfterTimeSec, "rekey after time"},
        {"reject_after_time", &dev_.timings.rejectAfterTimeSec, "reject after time"},
        {"keepalive_timeout", &dev_.timings.keepaliveTimeoutSec, "keepalive timeout"},
        {"max_handshake_attempts", &dev_.timings.maxHandshakeAttemps, "max handshake attempts"},
    };
    for (const auto& k : ranges) {
        if (key != k.key) continue;
        UintRange r;
        if (auto err = r.FromString(value)) return invalid(std::string("failed to parse ") + k.what + ": " + *err);
        k.dst->Store(r);
        return std::nullopt;
    }
    return invalid("invalid UAPI device key: " + key);
}

// Opens a block for the given public key, looking the peer up first and creating it only if it is
// unknown. peer_ is assigned at the very end, so a failure leaves no half-built block behind.
std::optional<IPCError> Operation::startPeer(const std::string& value) {
    NoisePublicKey pk;
    if (auto err = pk.FromHex(value)) return ipcErr(ipcErrorInvalid, "failed to get peer by public key: " + *err);
    PeerBlock block;
    bool self;
    {
        std::shared_lock id(dev_.staticIdentity.mutex);
        uint8_t diff = 0;
        // Gathers the differences of all bytes instead of stopping at the first mismatch, so the
        // time taken does not tell how many leading bytes match. The result is zero only if the
        // keys are equal.
        for (size_t i = 0; i < pk.b.size(); ++i) diff |= pk.b[i] ^ dev_.staticIdentity.publicKey.b[i];
        self = diff == 0;
    }
    if (self) {
        // The device's own key: lines are checked but change nothing.
        block.dummy = true;
        block.peer = std::make_shared<Peer>(&dev_);
    } else {
        block.peer = dev_.LookupPeer(pk);
        if (!block.peer) {
            if (auto err = dev_.NewPeer(pk, block.peer))
                return ipcErr(ipcErrorInvalid, "failed to create new peer: " + *err);
            block.created = true;
        }
    }
    peer_ = std::move(block);
    return std::nullopt;
}

// Handles one line of the open block; Run() calls it only while peer_ holds a value. Values are
// parsed before the dummy flag is looked at, so a syntax error is reported even in a block that
// has no effect.
std::optional<IPCError> Operation::peerLine(const std::string& key, const std::string& value) {
    auto invalid = [](std::string msg) { return ipcErr(ipcErrorInvalid, std::move(msg)); };
    PeerBlock& b = *peer_;
    Peer& peer = *b.peer;
    if (key == "update_only") {
        if (value != "true") return invalid("failed to set update only, invalid value: " + value);
        // A peer that existed before the block is left as it is. One that this block created is
        // taken out again, and the rest of the block runs against a scratch peer, so update_only
        // never leaves a new peer behind.
        if (b.created && !b.dummy) {
            dev_.RemovePeer(peer.handshake.remoteStatic);
            b.peer = std::make_shared<Peer>(&dev_);
            b.dummy = true;
        }
        return std::nullopt;
    }
    if (key == "remove") {
        if (value != "true") return invalid("failed to set remove, invalid value: " + value);
        if (!b.dummy) dev_.RemovePeer(peer.handshake.remoteStatic);
        // Later lines of the block still need a peer object to refer to, so a scratch one takes
        // the place of the removed peer.
        b.peer = std::make_shared<Peer>(&dev_);
        b.dummy = true;
        return std::nullopt;
    }
    if (key == "preshared_key") {
        NoisePresharedKey psk;
        if (auto err = psk.FromHex(value)) return invalid("failed to set preshared key: " + *err);
        if (!b.dummy) {
            std::unique_lock hl(peer.handshake.mutex);
            peer.handshake.presharedKey = psk;
        }
        return std::nullopt;
    }
    if (key == "endpoint") {
        std::shared_ptr<conn::Endpoint> ep;
        conn::Status err;
        {
            // The active bind parses the address if there is one, so the endpoint has the form
            // that bind works with; without a bind the standard address parser is used. The shared
            // lock keeps the bind from being swapped during the call.
            std::shared_lock nl(dev_.net.mutex);
            if (dev_.net.bind) {
                err = dev_.net.bind->ParseEndpoint(value, ep);
            } else {
                std::shared_ptr<conn::StdNetEndpoint> sep;
                err = conn::ParseAddrPort(value, sep);
                ep = sep;
            }
        }
        if (err) return invalid("failed to set endpoint " + value + ": " + err->message);
        if (!b.dummy) {
            std::lock_guard el(peer.endpoint.mutex);
            peer.endpoint.val = ep;
        }
        return std::nullopt;
    }
    if (key == "persistent_keepalive_interval") {
        UintRange r;
        if (auto err = r.FromString(value)) return invalid("failed to set persistent keepalive interval: " + *err);
        if (!b.dummy) {
            UintRange old = peer.persistentKeepaliveInterval.Load();
            peer.persistentKeepaliveInterval.Store(r);
            // The flag is sticky: going from 0 to 25 sets it, and a further change from 25 to 30
            // in the same block does not clear it.
            b.pkaOn = b.pkaOn || (old.IsZero() && !r.IsZero());
        }
        return std::nullopt;
    }
    if (key == "replace_allowed_ips") {
        if (value != "true") return invalid("failed to replace allowedips, invalid value: " + value);
        if (!b.dummy) dev_.allowedips.RemoveByPeer(b.peer);
        return std::nullopt;
    }
    if (key == "allowed_ip") {
        bool removal = !value.empty() && value[0] == '-';
        std::string text = removal ? value.substr(1) : value;
        auto prefix = Prefix::Parse(text);
        if (!prefix)
            return invalid("failed to set allowed ip: netip.ParsePrefix(" + quoted(text) + "): invalid prefix");
        if (b.dummy) return std::nullopt;
        if (removal) {
            dev_.allowedips.Remove(*prefix, b.peer);
        } else {
            dev_.allowedips.Insert(*prefix, b.peer);
        }
        return std::nullopt;
    }
    if (key == "protocol_version") {
        if (value != "1") return invalid("invalid protocol version: " + value);
        return std::nullopt;
    }
    return invalid("invalid UAPI peer key: " + key);
}

// Closes the open block, if any, and always leaves peer_ empty, so a second call does nothing.
// Dummy blocks are dropped without starting anything.
void Operation::finishPeer() {
    if (!peer_ || peer_->dummy) {
        peer_.reset();
        return;
    }
    Peer& peer = *peer_->peer;
    // Decided at the end of the block because it depends on whether an endpoint line was given.
    // Peers that existed before keep the roaming setting they have.
    if (peer_->created) {
        std::shared_lock nl(dev_.net.mutex);
        std::lock_guard el(peer.endpoint.mutex);
        peer.endpoint.disableRoaming = dev_.net.brokenRoaming && peer.endpoint.val;
    }
    if (dev_.isUp()) {
        peer.Start();
        // Sent after Start() and once per block, however many keepalive lines the block had.
        if (peer_->pkaOn) peer.SendKeepalive();
        peer.SendStagedPackets();
    }
    peer_.reset();
}

// Checks the pending set and stores it under the exclusive lock. Merged() in wire.cpp takes the
// same lock shared, so packet code cannot pick up a mix of old and new values while the stores are
// under way.
Error Operation::merge() {
    std::unique_lock hp(dev_.wire.headerProtection.mutex);
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            const UintRange& a = pending_.h[i];
            const UintRange& b = pending_.h[j];
            // Inclusive ranges overlap when each starts no later than the other ends: 5-10 and
            // 10-20 share the value 10 and are refused. Two kinds claiming the same value would
            // make the type field of a received packet ambiguous.
            if (a.lo() <= b.hi() && b.lo() <= a.hi()) return std::string("headers must not overlap");
        }
    }
    dev_.wire.headers.init.Store(pending_.h[0]);
    dev_.wire.headers.response.Store(pending_.h[1]);
    dev_.wire.headers.cookie.Store(pending_.h[2]);
    dev_.wire.headers.transport.Store(pending_.h[3]);
    // A padding too short for the nonce fails after the ranges are stored; paddings and key stay.
    if (!pending_.key.IsZero()) {
        for (int i = 0; i < 4; ++i) {
            // The cipher takes its nonce from the first bytes of the datagram. With a shorter
            // prefix, part of the nonce would be message bytes that are masked themselves, and the
            // receiver could not rebuild it.
            if (pending_.s[i] < HeaderCipherNonceSize) {
                return "S" + std::to_string(i + 1) + " must be more then " + std::to_string(HeaderCipherNonceSize) +
                       " to use headerProtection";
            }
        }
    }
    dev_.wire.paddings.init.store(pending_.s[0]);
    dev_.wire.paddings.response.store(pending_.s[1]);
    dev_.wire.paddings.cookie.store(pending_.s[2]);
    dev_.wire.paddings.transport.store(pending_.s[3]);
    // Unlike the ranges and paddings, the key is not an atomic, so it may be read or written only
    // under this mutex.
    dev_.wire.headerProtection.key = pending_.key;
    return Ok();
}

}  // namespace

std::optional<IPCError> IpcSetOperation(Device& device, std::istream& in) {
    std::optional<IPCError> err;
    {
        // Held for the whole run, so two configuration texts cannot interleave their lines. The
        // scope ends before the error is logged.
        std::unique_lock lk(device.ipcMutex);
        Operation op(device);
        err = op.Run(in);
    }
    if (err) device.log.Errorf(err->Error());
    return err;
}

}  // namespace kovex::device
