/*
 * Checks base64url coding, JWK building with thumbprints, and ES256 signing against published
 * examples and against OpenSSL. Signatures from the code under test go from their fixed-width form
 * to DER and then to the helper verifyDer, so signing and verifying share no code. The JWK and
 * signature tests lean on base64urlDecode to take values apart, so a decoding fault shows up in
 * them as well. JWK members are read by position, crv, kty, x, y, which makes their order part of
 * what is checked.
 */
#include "certs/jws.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "certs/base64url.hpp"
#include "certs/key_gen.hpp"
#include "unit/certs/jose_keys.hpp"

namespace onesite::certs {
namespace {

namespace json = boost::json;

TEST(Base64url, EncodesWithoutPaddingAndDecodesStrictly) {
  struct Case {
    std::string bytes, text;
  };
  // One byte gives two symbols, two give three and three give four, so each remainder is covered.
  // The bytes fb ff split into 62, 63 and 60, which are "-", "_" and "8". The last row needs its
  // explicit length because it starts with a NUL byte.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg"},
                                         {"fo", "Zm8"},
                                         {"foo", "Zm9v"},
                                         {"\xfb\xff", "-_8"},
                                         {std::string("\x00\x10\x83", 3), "ABCD"}}) {
    EXPECT_EQ(base64url(c.bytes), c.text);
    EXPECT_EQ(base64urlDecode(c.text), c.bytes) << c.text;
  }
  // Padding, the standard alphabet, blanks, a lone symbol and stray low bits
  // are all refused.
  for (std::string_view bad : {"Zg==", "Zm9v+", "Zm/v", "Zm 9v", "Z", "Zh", "Zm9"}) {
    // In "Zh" the h is 33, binary 100001, but a single byte uses only its top two bits, so 0001 is
    // left over; "Zg" ends in 100000. In "Zm9" the 9 is 61, binary 111101, with 01 left over.
    EXPECT_EQ(base64urlDecode(bad), std::nullopt) << bad;
  }
}

TEST(Jwk, ThumbprintOfTheRfc7638Example) {
  // RFC 7638, section 3.1: the RSA key's required members, in a shuffled
  // order; the optional "alg" and "kid" take no part.
  JwkMembers members{
      {"n",
       "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknj"
       "hMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQ"
       "vRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnq"
       "DKgw"},
      {"kty", "RSA"},
      {"e", "AQAB"}};
  // The digest is taken over the members in the order e, kty, n, so the function has to sort them
  // itself and not rely on its caller.
  EXPECT_EQ(jwkThumbprint(members), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(Jwk, P256CoordinatesArePaddedTo32Bytes) {
  // About one key in 128 has a coordinate with a leading zero byte.
  std::shared_ptr<EVP_PKEY> key;
  // Declared outside the loop so that it still holds the JWK of the last candidate, which is the
  // one kept in key.
  std::optional<JwkMembers> jwk;
  // At odds of one in 128, the chance that 5000 keys all lack a leading zero is about e to the
  // minus 39.
  for (int i = 0; i < 5000 && !key; ++i) {
    std::shared_ptr<EVP_PKEY> candidate = generateKey(KeyType::ecdsaP256);
    jwk = ecP256Jwk(candidate.get());
    ASSERT_TRUE(jwk);
    std::string x = *base64urlDecode((*jwk)[2].second), y = *base64urlDecode((*jwk)[3].second);
    if (x[0] == '\0' || y[0] == '\0') key = candidate;
  }
  ASSERT_TRUE(key) << "no key with a short coordinate turned up";
  ASSERT_EQ(jwk->size(), 4u);
  EXPECT_EQ((*jwk)[0], (std::pair<std::string, std::string>{"crv", "P-256"}));
  EXPECT_EQ((*jwk)[1], (std::pair<std::string, std::string>{"kty", "EC"}));
  EXPECT_EQ((*jwk)[2].first, "x");
  EXPECT_EQ((*jwk)[3].first, "y");
  // Without padding a short coordinate would decode to 31 bytes or fewer, and p256FromJwk below
  // would return null.
  for (int i : {2, 3}) EXPECT_EQ(base64urlDecode((*jwk)[i].second)->size(), 32u);
  // The padded coordinates still name the same key.
  std::shared_ptr<EVP_PKEY> rebuilt = testing::p256FromJwk((*jwk)[2].second, (*jwk)[3].second);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(EVP_PKEY_eq(rebuilt.get(), key.get()), 1);
}

TEST(Jwk, OnlyP256KeysHaveOne) {
  EXPECT_FALSE(ecP256Jwk(generateKey(KeyType::rsa2048).get()));
  // This is an EC key too, so looking at the key type alone is not enough: the curve has to be
  // checked.
  std::shared_ptr<EVP_PKEY> p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp384r1"), EVP_PKEY_free);
  EXPECT_FALSE(ecP256Jwk(p384.get()));
  EXPECT_FALSE(ecP256Jwk(nullptr));
}

TEST(Jwk, KeyAuthorisationIsTokenDotThumbprint) {
  EXPECT_EQ(keyAuthorization("evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA", "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs"),
            "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

// RFC 7515, appendix A.3: ES256 over a JWT claims set.
constexpr std::string_view kA3Header = "{\"alg\":\"ES256\"}";
// The line breaks and blanks are signed bytes. Tidying the JSON would change the signing input and
// break the signature.
constexpr std::string_view kA3Payload = "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";
constexpr std::string_view kA3SigningInput =
    "eyJhbGciOiJFUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
constexpr std::string_view kA3X = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
constexpr std::string_view kA3Y = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
constexpr std::string_view kA3Signature =
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";

TEST(Es256, Rfc7515ExampleA3) {
  EXPECT_EQ(jwsSigningInput(kA3Header, kA3Payload), kA3SigningInput);
  std::shared_ptr<EVP_PKEY> key = testing::p256FromJwk(kA3X, kA3Y);
  ASSERT_TRUE(key);

  // The RFC's fixed-width signature verifies once converted to DER, and
  // converts back unchanged.
  std::optional<std::string> rs = base64urlDecode(kA3Signature);
  ASSERT_TRUE(rs);
  // R and S take 32 bytes each, with no length fields between them.
  ASSERT_EQ(rs->size(), 64u);
  std::optional<std::string> der = rsSignatureToDer(*rs);
  ASSERT_TRUE(der);
  EXPECT_TRUE(testing::verifyDer(key.get(), kA3SigningInput, *der));
  EXPECT_EQ(derSignatureToRs(*der), rs);

  // Ours, over the same input, verify with the key that made them. ECDSA
  // signatures differ each time, and about one in 128 has a short R or S.
  std::shared_ptr<EVP_PKEY> ourKey = generateKey(KeyType::ecdsaP256);
  // At those odds 300 rounds bring about two short values, so padding is exercised with real
  // signatures in most runs.
  for (int i = 0; i < 300; ++i) {
    std::optional<std::string> ours = signEs256(ourKey.get(), kA3SigningInput);
    ASSERT_TRUE(ours);
    ASSERT_EQ(ours->size(), 64u);
    std::optional<std::string> ourDer = rsSignatureToDer(*ours);
    ASSERT_TRUE(ourDer);
    ASSERT_TRUE(testing::verifyDer(ourKey.get(), kA3SigningInput, *ourDer));
    // A changed input and a foreign key must both fail, which shows that the success above is not
    // simply what verifyDer says to everything.
    ASSERT_FALSE(testing::verifyDer(ourKey.get(), std::string(kA3SigningInput) + "x", *ourDer));
    ASSERT_FALSE(testing::verifyDer(key.get(), kA3SigningInput, *ourDer));
  }
  // Dropping a byte leaves 63, which cannot be split into two full halves. Below, the DER lengths
  // promise one byte more than is there.
  EXPECT_EQ(rsSignatureToDer(rs->substr(1)), std::nullopt);
  EXPECT_EQ(derSignatureToRs(der->substr(0, der->size() - 1)), std::nullopt);
}

TEST(Es256, ShortRAndSArePaddedToTheirFullWidth) {
  // R = 1, S = 0x0100: DER keeps them short, the JOSE form is fixed width.
  std::string rs(64, '\0');
  // R fills bytes 0 to 31 and S bytes 32 to 63, both big-endian, so a one in byte 62 is worth
  // 0x0100.
  rs[31] = '\x01';
  rs[62] = '\x01';
  std::optional<std::string> der = rsSignatureToDer(rs);
  ASSERT_TRUE(der);
  // 30 07 opens a sequence of seven bytes, 02 01 01 is R and 02 02 01 00 is S. The length 9 is
  // given because the string ends in a NUL byte.
  EXPECT_EQ(*der, std::string("\x30\x07\x02\x01\x01\x02\x02\x01\x00", 9));
  EXPECT_EQ(derSignatureToRs(*der), rs);
}

TEST(Jws, FlattenedSerialisationWithKidOrJwk) {
  std::optional<AccountKey> account = makeAccountKey(generateKey(KeyType::ecdsaP256));
  ASSERT_TRUE(account);
  struct Case {
    std::string kid, payload;
  };
  // An empty kid asks for the public key in the header, a set one for the kid in its place. The
  // second row also has an empty payload, which must still appear as a member.
  for (const Case& c : std::vector<Case>{{"", "{\"termsOfServiceAgreed\":true}"},
                                         {"https://ca.test/acct/1", ""}}) {
    std::optional<std::string> jws = signJws(*account, c.kid, "nonce-1", "https://ca.test/x", c.payload);
    ASSERT_TRUE(jws);
    json::value parsed = json::parse(*jws);
    const json::object& object = parsed.as_object();
    EXPECT_EQ(object.size(), 3u);
    std::string protectedPart(object.at("protected").as_string());
    std::string payloadPart(object.at("payload").as_string());
    EXPECT_EQ(base64urlDecode(payloadPart), c.payload);

    json::object header = json::parse(*base64urlDecode(protectedPart)).as_object();
    EXPECT_EQ(header.at("alg"), "ES256");
    EXPECT_EQ(header.at("nonce"), "nonce-1");
    EXPECT_EQ(header.at("url"), "https://ca.test/x");
    if (c.kid.empty()) {
      EXPECT_FALSE(header.contains("kid"));
      const json::object& jwk = header.at("jwk").as_object();
      EXPECT_EQ(jwk.size(), 4u);
      EXPECT_EQ(jwk.at("x"), account->jwk[2].second.c_str());
    } else {
      EXPECT_FALSE(header.contains("jwk"));
      EXPECT_EQ(header.at("kid"), c.kid.c_str());
    }
    // That is alg, nonce and url plus exactly one of jwk and kid.
    EXPECT_EQ(header.size(), 4u);

    std::optional<std::string> signature = base64urlDecode(std::string(object.at("signature").as_string()));
    ASSERT_TRUE(signature);
    std::optional<std::string> der = rsSignatureToDer(*signature);
    ASSERT_TRUE(der);
    // The signature is checked over the encoded parts exactly as they stand in the output, so a
    // header that was signed in one form and sent in another would fail here.
    EXPECT_TRUE(testing::verifyDer(account->key.get(), protectedPart + "." + payloadPart, *der));
  }
}

}  // namespace
}  // namespace onesite::certs
