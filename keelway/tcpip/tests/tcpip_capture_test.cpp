// The stack's pcap capture in packet mode: the file's header and records in both directions, length
// fields above the snapshot length, the file's mode, and the failures that leave the stack running.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "log_capture.h"
#include "tcpip_test_support.h"

namespace hc {
namespace {

using namespace tcpiptest;

// The level must match exactly, while the text may be any part of the line.
bool logged(const test::LogCapture& log, LogLevel level, const std::string& text) {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.first == level && l.second.find(text) != std::string::npos; });
}

TEST(TcpipCapture, RecordsBothDirectionsWithFullLengthsInAPrivateFile) {
    testsupport::TempDir dir("tcpip-pcap");
    // params.pcap_file keeps just a pointer, so this string has to outlive the open call.
    const std::string path = (dir / "c.pcap").string();
    // A file that exists already with a looser mode is truncated and made private.
    testsupport::write_file(path, "old", 0644);
    Stack s;
    s.params.mtu = 16000;
    s.params.pcap_file = path.c_str();
    ASSERT_NE(s.open(), nullptr);
    const Bytes big(20000, 0x5a);
    s.input(udp_packet("10.0.0.2", 1111, "192.0.2.20", 2222, big));
    const uint64_t id = s.owner.requests.at(0).id;
    // Forwarding feeds the queued datagram through lwIP a second time. The count of three records
    // below therefore also shows that it is captured once.
    tcpip_complete_connect_request(s.ctx, id, TCPIP_ACT_FORWARD);
    const std::string reply(12000, 'r');
    ASSERT_EQ(tcpip_send(s.ctx, id, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), 12000);
    s.input(packet(ip("fd00::2"), ip("2001:db8::1"), PROTO_ICMP6, icmp_echo(true, {1, 2}, {3, 4})));
    s.close();

    // The file is examined after the stack is closed, when nothing more is written to it.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string header;
    const auto records = read_pcap(testsupport::read_file(path), &header);
    ASSERT_EQ(header.size(), 24u);
    uint32_t magic;
    uint16_t major;
    uint16_t minor;
    uint32_t snaplen;
    // Offsets 8 to 15 of the header are not checked. Link type 101 is raw IP: each record starts
    // at its IP header, so IPv4 and IPv6 packets can share the file.
    uint32_t linktype;
    std::memcpy(&magic, header.data(), 4);
    std::memcpy(&major, header.data() + 4, 2);
    std::memcpy(&minor, header.data() + 6, 2);
    std::memcpy(&snaplen, header.data() + 16, 4);
    std::memcpy(&linktype, header.data() + 20, 4);
    EXPECT_EQ(magic, 0xa1b2c3d4u);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 4);
    EXPECT_EQ(snaplen, 9000u);
    EXPECT_EQ(linktype, 101u);
    ASSERT_EQ(records.size(), 3u);
    // 20000 bytes of data plus 20 of IPv4 and 8 of UDP header. The record is complete although the
    // header's snapshot length is 9000.
    EXPECT_EQ(records[0].caplen, 20028u);
    EXPECT_EQ(records[0].len, 20028u);
    EXPECT_EQ(parse(records[0].data).dst, "192.0.2.20");
    // 12000 + 28 bytes, below the MTU of 16000, so the reply leaves as one packet and one record.
    EXPECT_EQ(records[1].caplen, 12028u);
    EXPECT_EQ(records[1].len, 12028u);
    EXPECT_EQ(parse(records[1].data).src, "192.0.2.20");
    EXPECT_EQ(parse(records[2].data).dst, "2001:db8::1");

    // An independent reader checks the same file where it is installed; elsewhere the checks above
    // stand alone.
    if (testsupport::have_program("tshark")) {
        const auto r = testsupport::run({"tshark", "-n", "-r", path, "-T", "fields", "-e", "ip.src", "-e", "ipv6.dst"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("10.0.0.2"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("192.0.2.20"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("2001:db8::1"), std::string::npos) << r.out;
    }
}

TEST(TcpipCapture, UnwritableCaptureLeavesTheStackRunning) {
    testsupport::TempDir dir("tcpip-pcap");
    // The two cases fail at different steps: the first path cannot be opened, while /dev/full
    // opens but refuses the header write.
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {(dir / "missing" / "c.pcap").string(), "pcap: can't open output file: No such file or directory"},
        {"/dev/full", "pcap: failed to write file header: No space left on device"},
    };
    for (const auto& c : cases) {
        if (c.path == "/dev/full" && access("/dev/full", W_OK) != 0) {
            continue;
        }
        // Declared before the stack so that it catches messages from open and outlives the stack.
        test::LogCapture log;
        Stack s;
        s.params.pcap_file = c.path.c_str();
        ASSERT_NE(s.open(), nullptr) << c.path;
        EXPECT_TRUE(logged(log, LOG_LEVEL_ERROR, c.message)) << c.path;
        // A failed header write must end the capture as well, so both cases leave no descriptor
        // behind.
        EXPECT_EQ(s.ctx->pcap_fd, -1);
        // A packet that still leads to a connection request shows that the stack works without its
        // capture.
        s.input(udp_packet("10.0.0.2", 1, "192.0.2.1", 2, {1}));
        EXPECT_EQ(s.owner.requests.size(), 1u);
    }
}

}  // namespace
}  // namespace hc
