#pragma once
// The endpoints: listen, accept, and serve each connection in its own task.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/io_pool.hpp"
#include "base/failure.hpp"

namespace onesite::http {

// Serves plain HTTP/1.x on addr (":80") until listening or accepting fails;
// returns that failure. Runs on the pool's first context.
boost::asio::awaitable<Failure> servePlain(IoPool& pool, std::string_view addr, Handler& handler);

}  // namespace onesite::http
