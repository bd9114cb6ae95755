// What the ACME client reads from the authority, on arbitrary bytes: the
// directory, orders, authorisations, problem documents and the certificate
// chain download.
//
// Beyond not crashing, the promises the issuance builds on are checked: a
// reader gives an object or an error, never both or neither; texts that
// reach a log line hold no control characters but the subproblems' line
// feeds; challenge tokens are base64url text; a read chain holds one to five
// certificates, parsed one for one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "certs/acme_chain.hpp"
#include "certs/acme_objects.hpp"
#include "certs/acme_problem.hpp"

namespace {

using namespace onesite::certs;

void check(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    std::fprintf(stderr, "acme_response_fuzz: check on line %d failed\n", line);
    std::abort();
  }
}

template <class T>
void checkRead(const onesite::Result<T>& read) {
  check(read.has_value() || !read.error().text.empty());
}

void checkLine(std::string_view text, bool lineFeeds = false) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    check(byte >= 0x20 || (lineFeeds && c == '\n'));
    check(byte != 0x7f);
  }
}

void checkProblem(const AcmeProblem& problem) {
  checkLine(problem.type);
  checkLine(problem.detail);
  for (const AcmeProblem::Subproblem& sub : problem.subproblems) {
    checkLine(sub.type);
    checkLine(sub.identifier);
    checkLine(sub.detail);
  }
  std::string text = describe(problem);
  checkLine(text, true);
  check(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) == problem.subproblems.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  onesite::Result<AcmeDirectory> directory = readDirectory(body);
  checkRead(directory);
  if (directory) check(!directory->newOrder.empty() && !directory->newAccount.empty());

  onesite::Result<AcmeOrder> order = readOrder(body);
  checkRead(order);
  if (order) {
    check(!order->status.empty());
    if (order->error) checkProblem(*order->error);
  }

  onesite::Result<AcmeAuthorization> authorization = readAuthorization(body);
  checkRead(authorization);
  if (authorization) {
    for (const AcmeChallenge& challenge : authorization->challenges) {
      check(!challenge.url.empty());
      check(!challenge.token.empty());
      for (char c : challenge.token)
        check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
      if (challenge.error) checkProblem(*challenge.error);
    }
  }

  for (int status : {400, 503}) {
    AcmeProblem problem = readProblem(status, body);
    check(problem.status == status);
    checkProblem(problem);
  }

  onesite::Result<DownloadedChain> chain = readChain(body, false);
  checkRead(chain);
  if (chain) {
    check(!chain->der.empty() && chain->der.size() <= kChainLengthLimit);
    check(chain->chain.size() == chain->der.size());
  }
  onesite::Result<DownloadedChain> cut = readChain(body, true);
  check(!cut && cut.error().text == "acme: certificate chain too big");
  return 0;
}
