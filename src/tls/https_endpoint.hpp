#pragma once
// The HTTPS endpoint: the listener and accept loop of the HTTP layer, and
// for every connection the TLS handshake and then the protocol ALPN agreed.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/io_pool.hpp"
#include "tls/tls_context.hpp"
#include "base/failure.hpp"

namespace onesite::tls {

// Serves on addr (":443") until listening or accepting fails; returns that
// failure. Runs on the pool's first context.
boost::asio::awaitable<Failure> serveSecure(http::IoPool& pool, std::string_view addr, http::Handler& handler,
                                            TlsContext& tls);

}  // namespace onesite::tls
