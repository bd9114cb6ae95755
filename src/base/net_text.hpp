#pragma once
// How addresses and system errors read in log lines.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>

namespace onesite {

// "ip:port", with an IPv6 address in brackets and IPv4-mapped addresses as IPv4.
std::string formatRemote(const boost::asio::ip::tcp::endpoint& ep);

// The lower-case text of a system error ("address already in use").
std::string errorText(const boost::system::error_code& ec);

}  // namespace onesite
