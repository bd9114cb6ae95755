/*
 * Parses the request that makeCsr returns with OpenSSL and checks its key, signature, subject and
 * single extension, once for an ECDSA key and once for an RSA key. It also checks that a missing
 * key or an empty name gives no request.
 */
#include "certs/csr.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "certs/openssl_ptr.hpp"
#include "unit/certs/cert_factory.hpp"

namespace onesite::certs {
namespace {

using UniqueReq = std::unique_ptr<X509_REQ, OpenSslFree<X509_REQ_free>>;

TEST(Csr, SubjectAltNameOnlySignedWithTheSlotKey) {
  for (KeyType type : {KeyType::ecdsaP256, KeyType::rsa2048}) {
    std::shared_ptr<EVP_PKEY> key = testing::testKey(type);
    std::optional<std::vector<std::uint8_t>> der = makeCsr("www.example.com", key.get());
    ASSERT_TRUE(der);
    const unsigned char* cursor = der->data();
    // d2i_X509_REQ moves the cursor past what it has read, so the comparison below shows that no
    // bytes follow the request.
    UniqueReq request(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der->size())));
    ASSERT_TRUE(request);
    EXPECT_EQ(cursor, der->data() + der->size());

    // Signed by the key it carries, with SHA-256.
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), key.get()), 1);
    EXPECT_EQ(X509_REQ_verify(request.get(), key.get()), 1);
    int digest = 0, publicKey = 0;
    // Splits the signature algorithm into its digest and its key type, so the SHA-256 check is the
    // same for both kinds of key.
    ASSERT_EQ(OBJ_find_sigid_algs(X509_REQ_get_signature_nid(request.get()), &digest, &publicKey), 1);
    EXPECT_EQ(digest, NID_sha256);
    EXPECT_EQ(publicKey, type == KeyType::rsa2048 ? NID_rsaEncryption : NID_X9_62_id_ecPublicKey);

    // Subject: the common name alone.
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    char commonName[256];
    ASSERT_GT(X509_NAME_get_text_by_NID(subject, NID_commonName, commonName, sizeof commonName), 0);
    EXPECT_STREQ(commonName, "www.example.com");

    // One extension: subjectAltName with one DNS name.
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request.get());
    ASSERT_NE(extensions, nullptr);
    ASSERT_EQ(sk_X509_EXTENSION_num(extensions), 1);
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), NID_subject_alt_name);
    EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0);
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    int kind = 0;
    // The value points into names and must not be freed by itself or used after names is freed.
    auto* value = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &kind));
    EXPECT_EQ(kind, GEN_DNS);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                               static_cast<std::size_t>(ASN1_STRING_length(value))),
              "www.example.com");
    // The decoded names and the extension stack both belong to the caller. pop_free releases the
    // extensions together with the stack that holds them.
    GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  }
}

TEST(Csr, NoRequestWithoutKeyOrName) {
  EXPECT_FALSE(makeCsr("example.com", nullptr));
  EXPECT_FALSE(makeCsr("", testing::testKey(KeyType::ecdsaP256).get()));
}

}  // namespace
}  // namespace onesite::certs
