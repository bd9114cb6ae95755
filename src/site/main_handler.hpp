#pragma once
// mainHandler: the host gate in front of the file server.
#include <string>
#include <vector>

#include "http/handler.hpp"

namespace onesite::site {

class MainHandler final : public http::Handler {
 public:
  MainHandler(http::Handler& next, std::vector<std::string> allowedHosts);
  http::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  http::Handler& next_;
  std::vector<std::string> allowedHosts_;
  // The allowed names that are lower-case ASCII: a host spelled exactly as
  // one of them is allowed without being lowered first.
  std::vector<std::string> plainHosts_;
};

}  // namespace onesite::site
