/*
 * Looks up A and AAAA records by building DNS queries by hand and picking the replies apart.
 * LookupContextHost runs tryOneName once per enabled address family; that walks the servers and
 * calls exchange, which asks over UDP and turns to TCP when the reply is truncated. A reply
 * travels as a Parser with a moving cursor: Start comes first, then SkipRemainingQuestions, then
 * NextAnswer with the record's body skipped or read before the next call. Failures of the single
 * lookups reach the caller only when no address was found at all.
 */
#include "kovex/tun/netstack/dns.h"

#include <sys/random.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "kovex/tun/netstack/netstack.h"

namespace kovex::netstack {
namespace dns {

bool IsDomainName(std::string_view s) {
    // 254 characters are allowed only when the last one is the root dot, so the name proper has at
    // most 253.
    if (s.empty() || s.size() > 254 || (s.size() == 254 && s.back() != '.')) return false;
    bool nonNumeric = false;
    // Starting as if after a dot makes a leading dot or hyphen fail the same tests as one at the
    // start of a later label.
    char last = '.';
    size_t partlen = 0;
    for (char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
            nonNumeric = true;
            partlen++;
        } else if (c >= '0' && c <= '9') {
            partlen++;
        } else if (c == '-') {
            if (last == '.') return false;
            partlen++;
            nonNumeric = true;
        } else if (c == '.') {
            if (last == '.' || last == '-') return false;
            if (partlen > 63 || partlen == 0) return false;
            partlen = 0;
        } else {
            return false;
        }
        last = c;
    }
    if (last == '-' || partlen > 63) return false;
    // Digits and dots alone, such as "1.2.3", are no name; one letter, underscore or hyphen is
    // enough.
    return nonNumeric;
}

std::optional<std::vector<uint8_t>> EncodeName(std::string_view rooted) {
    std::vector<uint8_t> out;
    if (rooted == ".") {
        out.push_back(0);
        return out;
    }
    size_t start = 0;
    while (start < rooted.size()) {
        size_t dot = rooted.find('.', start);
        if (dot == std::string_view::npos) return std::nullopt;  // not rooted
        size_t len = dot - start;
        // A label length must fit in six bits, as the top two bits of that byte mark a compression
        // pointer on the wire.
        if (len == 0 || len > 63) return std::nullopt;
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), rooted.begin() + static_cast<ptrdiff_t>(start),
                   rooted.begin() + static_cast<ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    // The limit counts the length bytes and the final zero: "example.com." takes 8 + 4 + 1 = 13
    // bytes.
    if (out.size() > 255) return std::nullopt;
    return out;
}

std::optional<Request> NewRequest(const std::vector<uint8_t>& qname, uint16_t qtype, uint16_t id) {
    Request r;
    r.id = id;
    auto& b = r.tcp;
    b.reserve(514);
    // Holds the place of the length, which is known only once the question has been added.
    b.insert(b.end(), {0, 0});
    // The message header: the id, flags with only "recursion desired" set, one question and no
    // other records.
    b.insert(b.end(), {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});
    b.insert(b.end(), qname.begin(), qname.end());
    b.insert(b.end(), {static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1});
    // The length leaves out its own two bytes. For a 13-byte name it is 12 + 13 + 4 = 29.
    size_t len = b.size() - 2;
    if (len > 0xffff) return std::nullopt;
    b[0] = static_cast<uint8_t>(len >> 8);
    b[1] = static_cast<uint8_t>(len);
    return r;
}

namespace {

// Reads a possibly compressed name at `pos`; appends its decompressed wire form to `out` when given.
bool readName(const std::vector<uint8_t>& m, size_t& pos, std::vector<uint8_t>* out) {
    // p follows the name wherever it leads, while the caller's pos moves just once: past the first
    // pointer, or past the final zero byte when there is no pointer. On failure pos may already
    // have moved.
    size_t p = pos;
    bool jumped = false;
    int hops = 0;
    size_t total = 0;
    for (;;) {
        if (p >= m.size()) return false;
        uint8_t l = m[p];
        if (l == 0) {
            if (out) out->push_back(0);
            if (!jumped) pos = p + 1;
            return total + 1 <= 255;
        }
        if ((l & 0xC0) == 0xC0) {
            // The hop limit ends a chain of pointers that leads back to itself.
            if (p + 1 >= m.size() || ++hops > 64) return false;
            // The pointer is a 14-bit offset from the start of the message: bytes C0 0C give 12,
            // where the first question's name begins.
            size_t ptr = (static_cast<size_t>(l & 0x3F) << 8) | m[p + 1];
            if (!jumped) pos = p + 2;
            jumped = true;
            p = ptr;
            continue;
        }
        if ((l & 0xC0) != 0) return false;
        if (p + 1 + l > m.size()) return false;
        total += 1 + l;
        if (total > 255) return false;
        if (out)
            out->insert(out->end(), m.begin() + static_cast<ptrdiff_t>(p),
                        m.begin() + static_cast<ptrdiff_t>(p + 1 + l));
        p += 1 + l;
    }
}

uint16_t u16(const std::vector<uint8_t>& m, size_t p) {
    // Does no bounds check: p + 1 must lie inside the message.
    return static_cast<uint16_t>((m[p] << 8) | m[p + 1]);
}

}  // namespace

bool Parser::Start() {
    if (msg.size() < 12) return false;
    h.id = u16(msg, 0);
    h.response = msg[2] & 0x80;
    h.authoritative = msg[2] & 0x04;
    h.truncated = msg[2] & 0x02;
    h.recursionAvailable = msg[3] & 0x80;
    h.rcode = msg[3] & 0x0F;
    h.qdcount = u16(msg, 4);
    h.ancount = u16(msg, 6);
    pos = 12;
    if (h.qdcount == 0) return false;
    // readName appends, so a name left from an earlier run must go first.
    qname.clear();
    if (!readName(msg, pos, &qname) || pos + 4 > msg.size()) return false;
    qtype = u16(msg, pos);
    qclass = u16(msg, pos + 2);
    pos += 4;
    return true;
}

bool Parser::SkipRemainingQuestions() {
    // Exactly one question is expected: any further one is refused.
    if (h.qdcount != 1) return false;
    // answersLeft is still 0 before this point, so NextAnswer would report the end of the answers.
    answersLeft = h.ancount;
    return true;
}

int Parser::NextAnswer(uint16_t& type, uint16_t& rdlen) {
    if (answersLeft == 0) return 0;
    if (!readName(msg, pos, nullptr) || pos + 10 > msg.size()) return -1;
    type = u16(msg, pos);
    // The fixed part of a record is ten bytes: type, class, a four-byte lifetime and the body
    // length at offset 8. Class and lifetime are not looked at. The cursor then stands on the
    // body.
    rdlen = u16(msg, pos + 8);
    pos += 10;
    answersLeft--;
    return 1;
}

bool Parser::SkipBody(uint16_t rdlen) {
    if (pos + rdlen > msg.size()) return false;
    pos += rdlen;
    return true;
}

bool Parser::ReadBody(uint16_t rdlen, std::vector<uint8_t>& out) {
    if (pos + rdlen > msg.size()) return false;
    out.assign(msg.begin() + static_cast<ptrdiff_t>(pos), msg.begin() + static_cast<ptrdiff_t>(pos + rdlen));
    pos += rdlen;
    return true;
}

bool NamesEqualFold(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        uint8_t x = a[i], y = b[i];
        // Folding the raw wire form is sound because label lengths stop at 63, below 'A' (65), and
        // so are never changed.
        if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace dns

namespace {

using dns::Parser;

Error errNoSuchHost() {
    return Plain("no such host");
}
Error errLameReferral() {
    return Plain("lame referral");
}
Error errCannotUnmarshal() {
    return Plain("cannot unmarshal DNS message");
}
Error errCannotMarshal() {
    return Plain("cannot marshal DNS message");
}
Error errServerMisbehaving() {
    return Plain("server misbehaving");
}
Error errServerTemporarilyMisbehaving() {
    Error e = Plain("server misbehaving");
    e.temporary = true;  // the one mark that tells the two apart
    return e;
}
Error errInvalidResponse() {
    return Plain("invalid DNS response");
}
Error errNoAnswer() {
    return Plain("no answer from DNS server");
}

Error dnsError(const Error& cause, const std::string& name, const std::string& server) {
    Error e;
    e.kind = Error::DNS;
    // The cause is kept only as text. Its timeout, temporary and notFound marks are not copied, so
    // a caller that needs them sets them itself.
    e.message = cause.String();
    e.name = name;
    e.server = server;
    return e;
}

uint16_t randU16() {
    uint16_t v;
    // Ends the process rather than let a query go out with an unset id.
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) std::abort();
    return v;
}

bool checkResponse(uint16_t id, const std::vector<uint8_t>& qname, uint16_t qtype, const Parser& r) {
    return r.h.response && r.h.id == id && r.qtype == qtype && r.qclass == 1 && dns::NamesEqualFold(r.qname, qname);
}

Status roundTripUDP(Conn& c, const dns::Request& req, const std::vector<uint8_t>& qname, uint16_t qtype, Parser& out) {
    size_t n;
    auto udp = req.Udp();
    if (auto st = c.Write(udp, n)) return st;
    for (;;) {
        std::vector<uint8_t> buf(512);
        if (auto st = c.Read(buf, n)) return st;
        buf.resize(n);
        Parser p;
        p.msg = std::move(buf);
        // A datagram that does not parse or does not match the question is dropped and the wait
        // goes on, so one stray packet does not fail the query. A failing Read ends the loop,
        // which is why exchange sets a deadline on the connection.
        if (!p.Start() || !checkResponse(req.id, qname, qtype, p)) continue;
        out = std::move(p);
        return std::nullopt;
    }
}

Status readFull(Conn& c, uint8_t* b, size_t len) {
    size_t got = 0;
    // A stream may hand over fewer bytes than asked for, so reads repeat until len bytes are
    // there.
    while (got < len) {
        size_t n = 0;
        if (auto st = c.Read(std::span<uint8_t>(b + got, len - got), n)) return st;
        got += n;
    }
    return std::nullopt;
}

Status roundTripTCP(Conn& c, const dns::Request& req, const std::vector<uint8_t>& qname, uint16_t qtype, Parser& out) {
    size_t n;
    if (auto st = c.Write(req.tcp, n)) return st;
    uint8_t lb[2];
    if (auto st = readFull(c, lb, 2)) return st;
    size_t len = (static_cast<size_t>(lb[0]) << 8) | lb[1];
    std::vector<uint8_t> buf(len > 1280 ? len : 1280);
    if (auto st = readFull(c, buf.data(), len)) return st;
    buf.resize(len);
    Parser p;
    p.msg = std::move(buf);
    if (!p.Start()) return errCannotUnmarshal();
    // Unlike over UDP, a reply that does not match is an error here and is not skipped.
    if (!checkResponse(req.id, qname, qtype, p)) return errInvalidResponse();
    out = std::move(p);
    return std::nullopt;
}

Status exchange(NetTun& net, const Ctx& ctx, const Addr& server, const std::vector<uint8_t>& qname, uint16_t qtype,
                std::chrono::seconds limit, Parser& out) {
    // Both transports send this one request with the same id.
    auto req = dns::NewRequest(qname, qtype, randU16());
    if (!req) return errCannotMarshal();
    for (int tcp = 0; tcp < 2; tcp++) {
        // Each transport gets a fresh limit, so a 5 s limit can mean about 10 s per server, unless
        // the caller's own deadline is earlier.
        auto dctx = Context::WithDeadline(ctx, Clock::now() + limit);
        std::unique_ptr<Conn> c;
        if (tcp) {
            if (auto st = net.DialContextTCPAddrPort(dctx, AddrPort{server, 53}, c)) return st;
        } else {
            std::unique_ptr<PacketConn> pc;
            if (auto st = net.DialUDPAddrPort(AddrPort{}, AddrPort{server, 53}, pc)) return st;
            c = std::move(pc);
        }
        // The connection's deadline is the context's; a cancellation closes the connection to end the wait.
        c->SetDeadline(dctx->Deadline());
        Conn* raw = c.get();
        uint64_t cb = dctx->OnCancel([raw] { raw->SetDeadline(Clock::now()); });
        Parser p;
        Status st = tcp ? roundTripTCP(*c, *req, qname, qtype, p) : roundTripUDP(*c, *req, qname, qtype, p);
        dctx->Remove(cb);
        c->Close();
        if (st) {
            // The context is asked first, so a read that broke off because of a cancellation or
            // the deadline is reported as that and not as a plain I/O error.
            auto r = dctx->Err();
            if (r == Context::Reason::Canceled) return ErrCanceled();
            if (r == Context::Reason::DeadlineExceeded) return ErrTimeout();
            return st;
        }
        if (!p.SkipRemainingQuestions()) return errInvalidResponse();
        // A truncated UDP reply moves on to TCP; a truncated TCP reply leaves the loop and ends in
        // errNoAnswer.
        if (p.h.truncated) continue;
        out = std::move(p);
        return std::nullopt;
    }
    return errNoAnswer();
}

// Looks at the first answer record and the response code.
Status checkHeader(Parser& p) {
    if (p.h.rcode == 3) return errNoSuchHost();
    // Only peeks at the first record: cursor and count are put back, so skipToAnswer starts from
    // the same place.
    size_t save = p.pos;
    uint16_t left = p.answersLeft, t, l;
    int r = p.NextAnswer(t, l);
    p.pos = save;
    p.answersLeft = left;
    if (r < 0) return errCannotUnmarshal();
    // Success without an answer, from a server that is neither authoritative nor offers recursion,
    // only points elsewhere, so the next server is tried.
    if (p.h.rcode == 0 && !p.h.authoritative && !p.h.recursionAvailable && r == 0) return errLameReferral();
    if (p.h.rcode == 2) return errServerTemporarilyMisbehaving();
    if (p.h.rcode != 0) return errServerMisbehaving();
    return std::nullopt;
}

Status skipToAnswer(Parser& p, uint16_t qtype) {
    for (;;) {
        size_t save = p.pos;
        uint16_t left = p.answersLeft, t, l;
        int r = p.NextAnswer(t, l);
        if (r == 0) return errNoSuchHost();
        if (r < 0) return errCannotUnmarshal();
        // Records of other types, such as a CNAME ahead of the address, are passed over. The
        // matching one is put back, so the caller's NextAnswer reads it again.
        if (t == qtype) {
            p.pos = save;
            p.answersLeft = left;
            return std::nullopt;
        }
        if (!p.SkipBody(l)) return errCannotUnmarshal();
    }
}

struct Result {
    Parser p;
    std::string server;
    Status err;
};

Result tryOneName(NetTun& net, const Ctx& ctx, const std::string& name, uint16_t qtype) {
    Result res;
    auto qname = dns::EncodeName(name);
    Status last;
    if (!qname) last = dnsError(errCannotMarshal(), name, "");
    // Goes through the whole server list twice: servers A and B are asked as A, B, A, B. A name
    // that cannot be encoded skips the loop and keeps the error set above.
    for (int pass = 0; pass < 2 && qname; pass++) {
        for (const auto& server : net.DNSServers()) {
            std::string stext = AddrPort{server, 53}.String();
            Parser p;
            if (auto st = exchange(net, ctx, server, *qname, qtype, std::chrono::seconds(5), p)) {
                Error e = dnsError(*st, name, stext);
                e.timeout = st->timeout;
                // ErrTimeout is a plain error, so it yields a timeout without the temporary mark;
                // only an Op error sets the latter.
                e.temporary = st->kind == Error::Op;
                last = e;
                continue;
            }
            if (auto st = checkHeader(p)) {
                Error e = dnsError(*st, name, stext);
                e.temporary = st->temporary;
                // The text is what identifies this error, so it must match errNoSuchHost. It is
                // final: no other server and no second pass follows.
                if (st->message == "no such host") {
                    e.notFound = true;
                    res.p = std::move(p);
                    res.server = stext;
                    res.err = e;
                    return res;
                }
                last = e;
                continue;
            }
            if (auto st = skipToAnswer(p, qtype)) {
                Error e = dnsError(*st, name, stext);
                if (st->message == "no such host") {
                    e.notFound = true;
                    res.err = e;
                    return res;
                }
                last = e;
                continue;
            }
            res.p = std::move(p);
            res.server = stext;
            return res;
        }
    }
    res.err = last;
    return res;
}

}  // namespace

Status NetTun::LookupContextHost(const Ctx& ctx, const std::string& host, std::vector<std::string>& out) {
    out.clear();
    auto notFound = [&] {
        Error e = dnsError(errNoSuchHost(), host, "");
        e.notFound = true;
        return e;
    };
    if (host.empty() || (!hasV4_ && !hasV6_)) return notFound();
    std::string ip = host;
    if (ip.find(':') != std::string::npos) {
        // The zone is dropped, so "fe80::1%eth0" yields "fe80::1". A literal address is answered
        // without a query.
        auto pct = ip.rfind('%');
        if (pct != std::string::npos) ip.resize(pct);
    }
    if (auto a = Addr::Parse(ip)) {
        out.push_back(a->String());
        return std::nullopt;
    }
    if (!dns::IsDomainName(host)) return notFound();
    // A name given rooted already keeps its one final dot.
    std::string rooted = host.back() == '.' ? host : host + ".";
    std::vector<uint16_t> types;
    if (hasV4_) types.push_back(dns::TypeA);
    if (hasV6_) types.push_back(dns::TypeAAAA);
    std::vector<Result> results;
    if (types.size() == 1) {
        results.push_back(tryOneName(*this, ctx, rooted, types[0]));
    } else {
        // The task refers to locals of this function, so its result has to be collected before
        // they go out of scope. The A lookup runs meanwhile on the calling thread.
        auto second = std::async(std::launch::async, [&] { return tryOneName(*this, ctx, rooted, types[1]); });
        results.push_back(tryOneName(*this, ctx, rooted, types[0]));
        results.push_back(second.get());
    }
    std::vector<std::string> v4, v6;
    Status remembered;
    for (auto& r : results) {
        if (r.err) {
            // The first failure is kept, and it does not matter if the other family delivers an
            // address.
            if (!remembered) remembered = r.err;
            continue;
        }
        for (;;) {
            uint16_t t, l;
            int k = r.p.NextAnswer(t, l);
            if (k == 0) break;
            std::vector<uint8_t> body;
            // An unreadable record ends this reply only; addresses already collected from it stay.
            if (k < 0 || !((t == dns::TypeA || t == dns::TypeAAAA) ? r.p.ReadBody(l, body) : r.p.SkipBody(l))) {
                remembered = dnsError(errCannotMarshal(), host, r.server);
                break;
            }
            // The size test comes first because Addr::V4 copies four bytes, and V6 sixteen,
            // without knowing the body's length.
            if (t == dns::TypeA && body.size() == 4) v4.push_back(Addr::V4(body.data()).String());
            if (t == dns::TypeAAAA && body.size() == 16) v6.push_back(Addr::V6(body.data()).String());
        }
    }
    // With IPv6 enabled its addresses come first, so a caller that tries them in order starts
    // there.
    if (hasV6_) {
        out = v6;
        out.insert(out.end(), v4.begin(), v4.end());
    } else {
        out = v4;
        out.insert(out.end(), v6.begin(), v6.end());
    }
    if (out.empty() && remembered) return remembered;
    return std::nullopt;
}

}  // namespace kovex::netstack
