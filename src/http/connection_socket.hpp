#pragma once
// The socket of a connection, bound to the executor of the io_context it
// lives on rather than to the polymorphic one: the socket is 48 bytes
// smaller, and so is every wait and operation started on it, which matters
// for the many connections that only wait.
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace onesite::http {

using ConnectionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

}  // namespace onesite::http
