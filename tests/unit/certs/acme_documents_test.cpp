// What the issuance reads from the authority's bodies: problem documents,
// the directory, orders, authorisations and the certificate chain.
#include <gtest/gtest.h>

#include "support/result_text.hpp"

#include "certs/acme_chain.hpp"
#include "certs/acme_objects.hpp"
#include "certs/acme_problem.hpp"
#include "unit/certs/cert_factory.hpp"

namespace onesite::certs {
namespace {

using testing::testKey;

TEST(AcmeProblem, RenderedWithStatusTypeDetailAndSubproblems) {
  struct Case {
    int status;
    std::string body, text;
  };
  const std::vector<Case> cases{
      {400,
       R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"Error creating new order",)"
       R"("subproblems":[{"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"forbidden name",)"
       R"("identifier":{"type":"dns","value":"bad.example.com"}},)"
       R"({"type":"urn:ietf:params:acme:error:caa","detail":"CAA forbids"}]})",
       "HTTP 400 urn:ietf:params:acme:error:rejectedIdentifier: Error creating new order\n"
       "urn:ietf:params:acme:error:rejectedIdentifier (dns bad.example.com): forbidden name\n"
       "urn:ietf:params:acme:error:caa: CAA forbids"},
      {403, R"({"type":"urn:ietf:params:acme:error:unauthorized"})",
       "HTTP 403 urn:ietf:params:acme:error:unauthorized"},
      // Not a problem document: the body's text, made fit for one line.
      {502, "<html>Bad\r\ngateway</html>\n", "HTTP 502: <html>Bad  gateway</html>"},
      {500, "[1,2]", "HTTP 500: [1,2]"},
      {500, R"({"type":7,"detail":["x"]})", R"(HTTP 500: {"type":7,"detail":["x"]})"},
      // An empty body leaves the status alone.
      {503, "", "HTTP 503"},
      // Subproblems of the wrong shape are passed over.
      {400, R"({"type":"t","detail":"d","subproblems":[3,"x",{"detail":"only detail"}]})",
       "HTTP 400 t: d\nsubproblem: only detail"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(readProblem(c.status, c.body)), c.text) << c.body;
}

TEST(AcmeProblem, LongTextsAreCut) {
  std::string detail(5000, 'a');
  std::string text = describe(readProblem(400, R"({"type":"t","detail":")" + detail + R"("})"));
  EXPECT_LT(text.size(), 1100u);
  EXPECT_TRUE(text.ends_with("aaa...")) << text;
  // A cut never leaves half a UTF-8 sequence behind.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xc3\xa9";
  std::string cut = plainText(wide);
  EXPECT_TRUE(cut.ends_with("\xc3\xa9...")) << cut.substr(cut.size() - 8);
}

TEST(AcmeProblem, BadNonceByTypeSuffixWithoutRegardToCase) {
  for (std::string_view type : {"urn:ietf:params:acme:error:badNonce", "urn:ietf:params:acme:error:BADNONCE",
                                "urn:acme:error:badNonce"})
    EXPECT_TRUE(isBadNonce(readProblem(400, R"({"type":")" + std::string(type) + R"("})"))) << type;
  for (std::string_view type : {"urn:ietf:params:acme:error:badNonceX", "badNonce", "urn:x:notbadNonce"})
    EXPECT_FALSE(isBadNonce(readProblem(400, R"({"type":")" + std::string(type) + R"("})"))) << type;
}

TEST(AcmeDirectory, ReadsTheUrlsAndTheTermsOfService) {
  Result<AcmeDirectory> read = readDirectory(
      R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct","newOrder":"https://ca/order",)"
      R"("revokeCert":"https://ca/revoke","meta":{"termsOfService":"https://ca/tos.pdf"},"x":[1]})");
  ASSERT_TRUE(read) << failureText(read);
  EXPECT_EQ(read->newNonce, "https://ca/nonce");
  EXPECT_EQ(read->newAccount, "https://ca/acct");
  EXPECT_EQ(read->newOrder, "https://ca/order");
  EXPECT_TRUE(read->hasTermsOfService);

  read = readDirectory(R"({"newAccount":"a","newOrder":"o","meta":{"website":"w"}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->newNonce, "");
  EXPECT_FALSE(read->hasTermsOfService);
}

TEST(AcmeDirectory, UnusableDirectoriesAreErrors) {
  struct Case {
    std::string body, error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"newAccount":"a","newNonce":"n"})", "the certificate authority does not support RFC 8555"},
           {R"({"newAccount":"a","newOrder":""})", "the certificate authority does not support RFC 8555"},
           {R"({"newAccount":"a","newOrder":5})", "directory member \"newOrder\" is not a string"},
           {R"({"newOrder":"o"})", "the directory names no newAccount"},
           {R"({"newOrder":"o",)", "the directory is not a JSON object"},
           {R"(["newOrder"])", "the directory is not a JSON object"},
           {"", "the directory is not a JSON object"},
           {"{\"newOrder\":\"\xff\"}", "the directory is not a JSON object"},
           {std::string(100, '[') + std::string(100, ']'), "the directory is not a JSON object"},
       }) {
    Result<AcmeDirectory> read = readDirectory(c.body);
    EXPECT_FALSE(read) << c.body;
    EXPECT_EQ(failureText(read), c.error) << c.body;
  }
}

TEST(AcmeOrder, ReadsStatusUrlsAndError) {
  Result<AcmeOrder> read = readOrder(
      R"({"status":"invalid","expires":"2030-01-01T00:00:00Z","identifiers":[{"type":"dns","value":"a.b"}],)"
      R"("authorizations":["https://ca/authz/1","https://ca/authz/2"],"finalize":"https://ca/fin",)"
      R"("certificate":"https://ca/cert","error":{"type":"urn:x:caa","detail":"no","status":403}})");
  ASSERT_TRUE(read) << failureText(read);
  EXPECT_EQ(read->status, "invalid");
  EXPECT_EQ(read->authorizations, (std::vector<std::string>{"https://ca/authz/1", "https://ca/authz/2"}));
  EXPECT_EQ(read->finalize, "https://ca/fin");
  EXPECT_EQ(read->certificate, "https://ca/cert");
  ASSERT_TRUE(read->error);
  EXPECT_EQ(describe(*read->error), "HTTP 403 urn:x:caa: no");

  for (std::string_view bad : {R"({"authorizations":[]})", R"({"status":1})", R"({"status":"pending","finalize":{}})",
                               R"({"status":"pending","authorizations":"https://ca/authz/1"})",
                               R"({"status":"pending","authorizations":[1]})", "{]"}) {
    EXPECT_FALSE(readOrder(bad)) << bad;
    EXPECT_FALSE(failureText(readOrder(bad)).empty()) << bad;
  }
}

TEST(AcmeAuthorization, ReadsChallengesAndLeavesOutUnusableOnes) {
  Result<AcmeAuthorization> read = readAuthorization(
      R"({"status":"pending","identifier":{"type":"dns","value":"example.com"},"challenges":[)"
      R"({"type":"http-01","url":"https://ca/c/1","token":"tok_1-A"},)"
      R"({"type":"tls-alpn-01","uri":"https://ca/c/2","token":"tok2"},)"
      R"({"type":"dns-01","url":"https://ca/c/3","token":"../../etc"},)"
      R"({"type":"http-01","url":"https://ca/c/4"},)"
      R"({"type":"http-01","token":"t5"},)"
      R"({"type":5,"url":"https://ca/c/6","token":"t6"},)"
      R"(7,)"
      R"({"type":"tls-alpn-01","url":"https://ca/c/8","token":"t8","status":"invalid",)"
      R"("error":{"type":"urn:x:connection","detail":"refused"}}]})");
  ASSERT_TRUE(read) << failureText(read);
  EXPECT_EQ(read->status, "pending");
  EXPECT_EQ(read->identifier, "example.com");
  ASSERT_EQ(read->challenges.size(), 3u);
  EXPECT_EQ(read->challenges[0].type, "http-01");
  EXPECT_EQ(read->challenges[0].url, "https://ca/c/1");
  EXPECT_EQ(read->challenges[0].token, "tok_1-A");
  EXPECT_EQ(read->challenges[1].url, "https://ca/c/2");
  ASSERT_TRUE(read->challenges[2].error);
  EXPECT_EQ(describe(*read->challenges[2].error), "urn:x:connection: refused");

  for (std::string_view bad : {R"({"challenges":[]})", R"({"status":"pending","challenges":{}})",
                               R"({"status":"pending","identifier":{"value":3}})", "null"}) {
    EXPECT_FALSE(readAuthorization(bad)) << bad;
  }
}

class AcmeChain : public ::testing::Test {
 protected:
  std::string chainPem(int count) {
    std::string pem;
    for (int i = 0; i < count; ++i)
      pem += testing::certPem(testing::makeCert(testKey(KeyType::ecdsaP256, i).get(), {}).get());
    return pem;
  }
};

TEST_F(AcmeChain, OneToFiveCertificates) {
  for (int count = 1; count <= 5; ++count) {
    Result<DownloadedChain> chain = readChain(chainPem(count), false);
    ASSERT_TRUE(chain) << failureText(chain);
    EXPECT_EQ(chain->der.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(chain->chain.size(), static_cast<std::size_t>(count));
  }
}

TEST_F(AcmeChain, RefusedDownloads) {
  struct Case {
    std::string label, body;
    bool tooLarge;
    std::string error;
  };
  const std::string key = testing::keyPem(testKey(KeyType::ecdsaP256).get());
  for (const Case& c : std::vector<Case>{
           {"six certificates", chainPem(6), false, "acme: certificate chain too long"},
           {"cut by the size limit", chainPem(1), true, "acme: certificate chain too big"},
           {"empty", "", false, "acme: certificate chain empty"},
           {"blank only", " \r\n\n", false, "acme: certificate chain empty"},
           {"a key block", chainPem(1) + key, false,
            "acme: certificate chain holds a PEM block of type \"PRIVATE KEY\""},
           {"text around", "chain:\n" + chainPem(1), false, "acme: certificate chain is not PEM text of certificates"},
           {"bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", false,
            "acme: certificate chain is not PEM text of certificates"},
           {"not DER", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false,
            "acme: certificate chain is not PEM text of certificates"},
       }) {
    Result<DownloadedChain> chain = readChain(c.body, c.tooLarge);
    EXPECT_FALSE(chain) << c.label;
    EXPECT_EQ(failureText(chain), c.error) << c.label;
  }
}

}  // namespace
}  // namespace onesite::certs
