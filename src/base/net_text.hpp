#pragma once
// How addresses and system errors read in log lines.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace onesite {

// "ip:port", with an IPv6 address in brackets and IPv4-mapped addresses as IPv4.
std::string formatRemote(const boost::asio::ip::tcp::endpoint& ep);

// A client's address as formatRemote writes it, made from the endpoint only
// when something asks for the text (a log line): most turns of a connection
// never do, and should not pay for formatting it. Not copied: text() may
// point into the object itself.
class PeerAddress {
 public:
  explicit PeerAddress(std::string_view text) : text_(text), ready_(true) {}
  explicit PeerAddress(const boost::asio::ip::tcp::endpoint& ep) : endpoint_(&ep) {}
  PeerAddress(const PeerAddress&) = delete;
  PeerAddress& operator=(const PeerAddress&) = delete;

  std::string_view text() const {
    if (!ready_) {
      made_ = formatRemote(*endpoint_);
      text_ = made_;
      ready_ = true;
    }
    return text_;
  }

 private:
  const boost::asio::ip::tcp::endpoint* endpoint_ = nullptr;
  mutable std::string_view text_;
  mutable std::string made_;
  mutable bool ready_ = false;
};

// The lower-case text of a system error ("address already in use").
std::string errorText(const boost::system::error_code& ec);

}  // namespace onesite
