// A small HTTPS/1.1 client that runs over a connection already dialled
// through an engine: TLS with the server name, the certificate chain checked
// against the system trust store and the host name checked against the
// certificate; one request, and the status of the first response.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "handshake.h"

namespace vc {

struct HttpsRequest {
    std::string host;  // name for SNI, the certificate check and the Host field
    std::string port;  // "443" unless the URL says otherwise
    std::string path;  // "/..." with any query
    std::string method = "GET";
};

// Parses "https://host[:port][/path]"; false for anything else.
bool parseHttpsUrl(const std::string& url, HttpsRequest& out);

// Sends the request over TLS on `conn` and returns the status of the
// response (no redirect is followed), or -1 on any failure: TLS, the
// certificate, a connection that ends early or a malformed response.
// The caller bounds it by cancelling the connection. Must be awaited on the
// strand that owns the connection.
asio::awaitable<int> httpsStatus(bufferedConn& conn, const HttpsRequest& req);

}  // namespace vc
