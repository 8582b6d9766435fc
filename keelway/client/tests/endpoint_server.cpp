// The test endpoint as a program for the client's end-to-end runs (never installed):
// the tunnel protocol's server side on 127.0.0.1 of its namespace, until SIGTERM or
// SIGINT. The tests put forwarders from the namespace's outer address in front of it.
//
//   keelway_client_test_endpoint --user U --password P [--host NAME] [--port N] [--http3]
//       [--http3-idle-timeout MS] [--map HOST=ADDRESS]... [--allow ADDRESS]... [--auth-fail N]
//       [--tls-thread] --ca-file PATH --ready-file PATH
//
// A mapped HOST is a name or an address: CONNECTs to it reach ADDRESS instead. With
// --tls-thread each HTTP/2 connection's TLS runs on a thread of its own (benchmarks).
// --http3-idle-timeout is the QUIC idle timeout the endpoint offers (180 s by default).
// The ready file gets "<tcp port> <udp port>\n" once it listens; the CA file the PEM of
// the certificate's issuer. SIGUSR1 closes the listeners and every connection, SIGUSR2
// listens again on the same TCP port with the same certificates (a restarted endpoint;
// the ready file is written anew). At the end standard output gets one line "h2 streams N" and
// one "h3 request AUTHORITY" per HTTP/3 request, in arrival order.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <string>

#include <openssl/pem.h>

#include "test_endpoint.h"

using hc::SocketAddress;
using hc::vpn::test::TestEndpoint;
using hc::vpn::test::TestEndpointOptions;

int main(int argc, char** argv) {
    TestEndpointOptions options;
    std::string ca_file;
    std::string ready_file;
    uint16_t port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << a << "\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--user") {
            options.username = next();
        } else if (a == "--password") {
            options.password = next();
        } else if (a == "--host") {
            options.host = next();
        } else if (a == "--port") {
            port = static_cast<uint16_t>(std::stoi(next()));
        } else if (a == "--http3") {
            options.http3 = true;
        } else if (a == "--http3-idle-timeout") {
            options.http3_idle_timeout = std::chrono::milliseconds(std::stoul(next()));
        } else if (a == "--tls-thread") {
            options.tls_thread = true;
        } else if (a == "--map") {
            std::string v = next();
            size_t eq = v.find('=');
            options.hosts[v.substr(0, eq)] = SocketAddress(v.substr(eq + 1), 0);
        } else if (a == "--allow") {
            options.allowed_targets.emplace_back(next(), 0);
        } else if (a == "--auth-fail") {
            options.auth_fail_stream = std::stoul(next());
        } else if (a == "--ca-file") {
            ca_file = next();
        } else if (a == "--ready-file") {
            ready_file = next();
        } else {
            std::cerr << "unknown argument " << a << "\n";
            return 2;
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGUSR1);
    sigaddset(&stop, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A relay allocates and frees large buffers all the time: without these the heap's top
    // is given back and faulted in again for every few of them.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);

    TestEndpoint endpoint(options);
    if (!endpoint.start(port)) {
        std::cerr << "cannot listen\n";
        return 1;
    }
    if (!ca_file.empty()) {
        std::FILE* f = std::fopen(ca_file.c_str(), "w");
        PEM_write_X509(f, endpoint.ca_cert());
        std::fclose(f);
    }
    auto announce = [&] {
        {
            std::ofstream ready(ready_file + ".tmp");
            ready << endpoint.port() << " " << endpoint.http3_port() << "\n";
        }
        std::rename((ready_file + ".tmp").c_str(), ready_file.c_str());
    };
    announce();

    // The HTTP/3 record goes with each stop; the stream ids stay.
    hc::vpn::test::Http3Record h3;
    auto collect = [&] {
        if (options.http3) {
            auto record = endpoint.http3_record();
            h3.requests.insert(h3.requests.end(), record.requests.begin(), record.requests.end());
        }
    };
    bool listening = true;
    for (;;) {
        int sig = 0;
        sigwait(&stop, &sig);
        if (sig == SIGUSR1 && listening) {
            collect();
            endpoint.stop();
            listening = false;
        } else if (sig == SIGUSR2 && !listening) {
            std::remove(ready_file.c_str());
            if (!endpoint.start(endpoint.port())) {
                std::cerr << "cannot listen again\n";
                return 1;
            }
            listening = true;
            announce();
        } else if (sig == SIGTERM || sig == SIGINT) {
            break;
        }
    }
    if (listening) {
        collect();
    }
    size_t streams = endpoint.stream_ids().size();
    size_t h2 = streams - std::min(streams, h3.requests.size());
    endpoint.stop();
    std::cout << "h2 streams " << h2 << "\n";
    for (const auto& r : h3.requests) {
        std::cout << "h3 request " << r.method << " " << r.authority << "\n";
    }
    std::cout.flush();
    return 0;
}
