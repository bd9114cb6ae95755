/*
 * Puts MainHandler in front of a Recorder and checks which hosts it lets through. Each gate test
 * sends a TestRequest through testing::serve and judges the result by what the Recorder saw, what
 * the FakeResponse was given, or both. The last test calls appendLowerCase directly, with letters
 * of several scripts and with malformed bytes.
 */
#include <cctype>
#include "site/main_handler.hpp"

#include <gtest/gtest.h>

#include "site/unicode_case.hpp"
#include "unit/site/fake_response.hpp"

namespace onesite::site {
namespace {

using testing::FakeResponse;
using testing::TestRequest;

// Stands in for the file server: records what reached it.
class Recorder final : public http::Handler {
 public:
  // Answers 204, which differs from the 404 of a refusal, so the status alone tells a test whether
  // the request got this far.
  http::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) override {
    ++calls;
    host = r.host;
    path = r.path;
    w.writeHeader(204);
    co_return;
  }
  int calls = 0;
  std::string host, path;
};

struct GateCase {
  std::string_view host;
  bool served;
};

// Readable test names in reports: "example_com_8443_served".
std::string gateCaseName(const ::testing::TestParamInfo<GateCase>& info) {
  std::string name;
  // The cast matters because std::isalnum is undefined for negative values, and a plain char may
  // be signed.
  for (char c : info.param.host) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  // The index keeps names unique and non-empty where the host cannot: the empty host becomes
  // "14__refused".
  return std::to_string(info.index) + "_" + name + (info.param.served ? "_served" : "_refused");
}

class GateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTest, ServesOnlyAllowedHosts) {
  Recorder next;
  MainHandler gate(next, {"example.com", "www.example.com", "localhost"});
  TestRequest req("GET", "/some/path", "q=1", GetParam().host);
  FakeResponse w;
  testing::serve(gate, w, req.r);
  if (GetParam().served) {
    EXPECT_EQ(next.calls, 1);
    EXPECT_EQ(w.status, 204);
  } else {
    // The 404 alone would not show that the next handler stayed out of it; the untouched counter
    // does.
    EXPECT_EQ(next.calls, 0);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 Not Found - Host Unrecognized\n");
  }
}

// A port is ignored, even an empty one as in "localhost:", but a trailing dot is not, so
// "example.com." is refused with or without a port. The last three hosts each differ from a listed
// name by a few characters at one end, so a prefix or suffix match would fail here.
INSTANTIATE_TEST_SUITE_P(Hosts, GateTest,
                         ::testing::Values(GateCase{"example.com", true}, GateCase{"EXAMPLE.COM", true},
                                           GateCase{"Www.Example.Com", true}, GateCase{"example.com:8443", true},
                                           GateCase{"www.example.com:443", true}, GateCase{"localhost", true},
                                           GateCase{"LOCALHOST:80", true}, GateCase{"localhost:", true},
                                           GateCase{"example.com.", false}, GateCase{"example.com.:443", false},
                                           GateCase{"[::1]", false}, GateCase{"[::1]:443", false},
                                           GateCase{"127.0.0.1", false}, GateCase{"127.0.0.1:80", false},
                                           GateCase{"", false}, GateCase{":example.com", false},
                                           GateCase{"example.com.evil", false}, GateCase{"xexample.com", false},
                                           GateCase{"example.co", false}),
                         gateCaseName);

TEST(Gate, PassesTheRequestOnUnchanged) {
  Recorder next;
  MainHandler gate(next, {"localhost"});
  // The host matches "localhost" only once lowered and without its port, yet the next handler must
  // see it as it was sent, with the dot segments of the path unresolved.
  TestRequest req("POST", "/a/../b", "", "LocalHost:8080");
  FakeResponse w;
  testing::serve(gate, w, req.r);
  EXPECT_EQ(next.host, "LocalHost:8080");
  EXPECT_EQ(next.path, "/a/../b");
}

TEST(Gate, RefusedHeadGetsTheErrorHeaders) {
  Recorder next;
  MainHandler gate(next, {"localhost"});
  TestRequest req("HEAD", "/", "", "other.test");
  FakeResponse w;
  // Set before the gate runs, so that the last check proves the refusal removes a length that was
  // meant for another body.
  w.header().set("Content-Length", "12");
  testing::serve(gate, w, req.r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.sent.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent.value("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent.has("Content-Length"));
}

// A host spelled exactly as an allowed name passes only where lowering it
// would reach that name: a name listed with capitals or with bytes outside
// ASCII is never reached by its own spelling.
TEST(Gate, ExactSpellingPassesOnlyWhereLoweringWould) {
  struct Case {
    std::string_view allowed, host;
    int status;
  };
  // Lowering applies to the host and not to the listed name: with "Site.test" listed, the host
  // "Site.test" becomes "site.test" and gets 404.
  const Case cases[] = {
      {"site.test", "site.test", 204},    {"site.test", "site.test:80", 204},
      {"site.test", "Site.test", 204},    {"Site.test", "Site.test", 404},
      {"Site.test", "site.test", 404},    {"caf\xC3\xA9.test", "caf\xC3\xA9.test", 204},
      {"CAF\xC3\xA9.test", "CAF\xC3\xA9.test", 404}, {"site.test", "site.tes", 404},
  };
  for (const Case& c : cases) {
    Recorder next;
    MainHandler gate(next, {std::string(c.allowed)});
    TestRequest req("GET", "/", "", c.host);
    FakeResponse w;
    testing::serve(gate, w, req.r);
    EXPECT_EQ(w.status, c.status) << c.allowed << " " << c.host;
  }
}

// The two non-ASCII characters that lower-case to ASCII letters reach an
// allowed name; other scripts never do.
TEST(Gate, UnicodeLowerCaseCanReachAnAllowedName) {
  Recorder next;
  MainHandler gate(next, {"kiosk.test"});
  // U+212A lowers to "k" and U+0130 to "i", so both hosts become "kiosk.test"; the second also
  // loses its port.
  for (std::string_view host : {"\u212Aiosk.test", "k\u0130osk.test:1"}) {
    TestRequest req("GET", "/", "", host);
    FakeResponse w;
    testing::serve(gate, w, req.r);
    EXPECT_EQ(w.status, 204) << host;
  }
  // The fullwidth K lowers to a fullwidth k, not to ASCII, and the stray bytes stay in the name,
  // so none of these equals it.
  for (std::string_view host : {"\uFF2Biosk.test", "\xFFkiosk.test", "kiosk.test\xC3"}) {
    TestRequest req("GET", "/", "", host);
    FakeResponse w;
    testing::serve(gate, w, req.r);
    EXPECT_EQ(w.status, 404) << host;
  }
}

// The multiplication sign sits among the Latin-1 capitals but has no lower case, so shifting that
// whole block by 32 would break it. The last input is written as two literals because a hex escape
// would otherwise swallow the "B".
TEST(HostCase, LowerCasesLettersAndKeepsInvalidBytes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"ABC-xyz.09", "abc-xyz.09"},
      {"ÀÉÎÕÜ×Þ", "àéîõü×þ"},
      {"ŁĄŻŸ", "łążÿ"},
      {"ΣΑΡΆ", "σαρά"},
      {"ПРИВЕТ.ЁЖ", "привет.ёж"},
      {"ＡＢ", "ａｂ"},
      {"\u0130", "i"},
      {"\u212A", "k"},
      {"\xC3(", "\xC3("},          // a lead byte without its continuation
      {"\xC0\xAF", "\xC0\xAF"},    // an overlong slash
      {"\xED\xA0\x80", "\xED\xA0\x80"},  // a surrogate
      {"A\xFF" "B", "a\xFF" "b"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendLowerCase(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace onesite::site
