#pragma once
// The endpoints: listen, accept, and serve each connection in its own task.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/io_pool.hpp"

namespace onesite::http {

// Serves plain HTTP/1.x on addr (":80") until listening or accepting fails;
// returns that error with its text in `what`. Runs on the pool's first context.
boost::asio::awaitable<error_code> servePlain(IoPool& pool, std::string_view addr, Handler& handler,
                                              std::string& what);

}  // namespace onesite::http
