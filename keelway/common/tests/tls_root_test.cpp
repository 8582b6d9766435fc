// A CHROME ClientHello sent over loopback and decoded by tshark (capturing needs root).
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "keelway/common/tls_helpers.h"
#include "keelway/common/text_utils.h"
#include "tls_test_peers.h"

namespace hc::tls {
namespace {

TEST(TlsClientHelloOnTheWire, TsharkDecodesChromeHello) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("tshark");
    testsupport::TempDir dir("tls-tshark");
    test::Listener listener;
    const std::string port = std::to_string(listener.port());
    const std::string pcap = (dir / "hello.pcap").string();
    // The duration limit ends the capture after 20 seconds even if a failed assertion leaves the
    // test before the SIGINT below.
    testsupport::Child capture({"tshark", "-i", "lo", "-f", "tcp port " + port, "-w", pcap, "-a", "duration:20", "-q"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Running out of time is not a failure here: the assertion that follows asks for the
    // "Capturing on" text, so a tshark that prints no "Capture started" still passes after the
    // full wait.
    while (capture.err().find("Capture started") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(capture.err().find("Capturing on"), std::string::npos) << capture.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the filter is in place a moment later

    // Wire form of the list: a length byte, then the protocol name.
    const uint8_t alpn[] = {2, 'h', '2'};
    SslParameters p;
    p.profile = CHROME;
    p.alpn = alpn;
    p.server_name = "wire.example";
    CreateSslResult r = create_ssl(p);
    ASSERT_TRUE(std::holds_alternative<SslPtr>(r));
    test::Bytes hello = test::client_hello_of(std::get<SslPtr>(r).get());
    int fd = test::connect_loopback(listener.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, hello.data(), hello.size()), ssize_t(hello.size()));
    // Equality shows that the hello is a single record and has arrived before the capture is
    // stopped.
    EXPECT_EQ(listener.first_record(), hello);
    ::close(fd);
    // Leaves time for the packets to reach the file. SIGINT then lets tshark finish it properly.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    capture.signal(SIGINT);
    capture.wait(std::chrono::seconds(10));

    // The listener's port is not one tshark links with TLS, so -d forces the decoder. The -Y
    // filter keeps the ClientHello alone, which gives one line of four fields.
    auto decoded = testsupport::run({"tshark", "-r", pcap, "-d", "tcp.port==" + port + ",tls", "-Y",
                                     "tls.handshake.type == 1", "-T", "fields", "-E", "separator=|", "-e",
                                     "tls.handshake.extensions_server_name", "-e", "tls.handshake.extension.type", "-e",
                                     "tls.handshake.ciphersuite", "-e", "tls.handshake.extensions_alpn_str"});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    auto fields = utils::split_by(utils::trim(decoded.out), '|', true);
    ASSERT_EQ(fields.size(), 4u) << decoded.out << decoded.err << testsupport::run({"tshark", "-r", pcap}).out;
    EXPECT_EQ(fields[0], "wire.example");
    // The added commas make each search match a whole number: ",5," cannot be found inside 35 or
    // 65037.
    std::string types = "," + std::string(fields[1]) + ",";
    for (const char* t : {",0,", ",16,", ",27,", ",17513,", ",65037,", ",18,", ",5,"}) {
        EXPECT_NE(types.find(t), std::string::npos) << t << " in " << types;
    }
    // The first cipher suite is a GREASE value (0x?a?a).
    std::string first_cipher{utils::split_by(fields[2], ',').at(0)};
    ASSERT_EQ(first_cipher.size(), 6u) << fields[2];
    // In text such as 0x1a1a, positions 3 and 5 are the low digits of the two bytes.
    EXPECT_EQ(first_cipher[3], 'a');
    EXPECT_EQ(first_cipher[5], 'a');
    EXPECT_EQ(fields[3], "h2");
}

}  // namespace
}  // namespace hc::tls
