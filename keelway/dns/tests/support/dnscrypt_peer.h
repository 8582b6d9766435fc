// A scripted DNSCrypt-side peer for the DNSCrypt tests (python3, with python3-nacl for
// the "dnscrypt" mode), on a given host and port over UDP and TCP.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace hc::dns::test {

// A scripted DNS server on host:port, UDP and TCP. Mode "tc" answers the certificate
// query with the TC flag and no record; "certs" with the certificate files as TXT
// records; "dnscrypt" (arguments: backend port, certificate, resolver secret key; an
// XSalsa20-Poly1305 certificate) answers it likewise and serves DNSCrypt queries,
// forwarding them to the backend over UDP; "dnscrypt-wrong-id" does the same with the
// reply's DNS id changed before it is encrypted, "dnscrypt-large" with the reply padded
// to 4,800 bytes (a DNSCrypt response of 4,848). It prints "ready", then "<transport> <query
// name>" per certificate query and "<transport> query <length>" per DNSCrypt query.
inline constexpr const char* kCertPeer = R"PY(
import os, select, socket, struct, sys
mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
if mode.startswith('dnscrypt'):
    from nacl.public import Box, PrivateKey, PublicKey
    backend = int(sys.argv[4])
    certs = [open(sys.argv[5], 'rb').read()]
    resolver_key = PrivateKey(open(sys.argv[6], 'rb').read())
else:
    certs = [open(p, 'rb').read() for p in sys.argv[4:]]
family = socket.AF_INET6 if ':' in host else socket.AF_INET
def dnscrypt(q, transport):
    if not mode.startswith('dnscrypt') or q[:8] != certs[0][104:112]:
        return None
    print(transport, 'query', len(q), flush=True)
    box = Box(resolver_key, PublicKey(q[8:40]))
    padded = box.decrypt(q[52:], q[40:52] + bytes(12))
    plain = padded[:padded.rindex(0x80)]
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    b.settimeout(5)
    b.sendto(plain, ('127.0.0.1', backend))
    reply = b.recv(65535)
    if mode == 'dnscrypt-wrong-id':
        reply = bytes([reply[0] ^ 0xff]) + reply[1:]
    if mode == 'dnscrypt-large':
        reply += b'\x80' + bytes(4799 - len(reply))
    else:
        reply += b'\x80' + bytes(63 - len(reply) % 64)
    nonce = q[40:52] + os.urandom(12)
    return b'r6fnvWj8' + nonce + box.encrypt(reply, nonce).ciphertext
def answer(q, transport):
    encrypted = dnscrypt(q, transport)
    if encrypted is not None:
        return encrypted
    if mode.startswith('dnscrypt'):
        mode_certs = 'certs'
    else:
        mode_certs = mode
    i, labels = 12, []
    while i < len(q) and q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode())
        i += 1 + q[i]
    name, end = '.'.join(labels) + '.', i + 5
    flags = 0x8180 | (0x0200 if mode == 'tc' else 0)
    records = b''
    count = 0
    if mode_certs == 'certs':
        for c in certs:
            rdata = bytes([len(c)]) + c
            records += b'\xc0\x0c' + struct.pack('>HHIH', 16, 1, 60, len(rdata)) + rdata
            count += 1
    print(transport, name, flush=True)
    return q[:2] + struct.pack('>HHHHH', flags, 1, count, 0, 0) + q[12:end] + records
def read_exact(c, n):
    data = b''
    while len(data) < n:
        part = c.recv(n - len(data))
        if not part:
            raise EOFError()
        data += part
    return data
udp = socket.socket(family, socket.SOCK_DGRAM)
udp.bind((host, port))
tcp = socket.socket(family, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind((host, port))
tcp.listen(8)
print('ready', flush=True)
while True:
    ready, _, _ = select.select([udp, tcp], [], [])
    if udp in ready:
        q, peer = udp.recvfrom(65535)
        udp.sendto(answer(q, 'udp'), peer)
    if tcp in ready:
        c, _ = tcp.accept()
        c.settimeout(5)
        try:
            q = read_exact(c, struct.unpack('>H', read_exact(c, 2))[0])
            a = answer(q, 'tcp')
            c.sendall(struct.pack('>H', len(a)) + a)
        except Exception:
            pass
        c.close()
)PY";

class CertPeer {
public:
    CertPeer(const std::string& mode, const std::string& host, uint16_t port,
             const std::vector<std::filesystem::path>& certs = {}) {
        std::vector<std::string> argv{"/usr/bin/python3", "-c", kCertPeer, mode, host, std::to_string(port)};
        for (const auto& c : certs) {
            argv.push_back(c.string());
        }
        child_ = std::make_unique<testsupport::Child>(argv);
        ready_ = testsupport::wait_until([&] { return child_->out().find("ready") != std::string::npos; },
                                         std::chrono::seconds(20));
    }
    bool ready() const { return ready_; }
    std::string queries() const { return child_->out().substr(6); }

private:
    std::unique_ptr<testsupport::Child> child_;
    bool ready_ = false;
};

}  // namespace hc::dns::test
