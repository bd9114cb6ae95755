#pragma once
// fileServer: answers requests from the files below one root directory.
#include <string>

#include "http/handler.hpp"

namespace onesite::site {

class FileServer final : public http::Handler {
 public:
  explicit FileServer(std::string root);
  http::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  std::string root_;
};

}  // namespace onesite::site
