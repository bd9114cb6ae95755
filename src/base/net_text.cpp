/*
 * Turns endpoints and error codes into the short text used in log lines.
 */
#include "base/net_text.hpp"

namespace onesite {

std::string formatRemote(const boost::asio::ip::tcp::endpoint& ep) {
  boost::asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  std::string s = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  s += ':';
  s += std::to_string(ep.port());
  return s;
}

std::string errorText(const boost::system::error_code& ec) {
  std::string s = ec.message();
  // A message that starts with two capitals, such as an acronym, keeps its case; a lone leading
  // capital is lowered.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
  return s;
}

}  // namespace onesite
