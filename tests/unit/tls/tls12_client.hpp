/*
 * The namespace functions supply hashing, key derivation and record encryption, and the class
 * builds the client side of a handshake on them. Bytes from the server are cut into records,
 * decrypted once its ChangeCipherSpec has arrived, joined into handshake messages and handled one
 * at a time. ServerHelloDone triggers the whole client answer, which also derives the keys for
 * both directions. A running transcript of the handshake messages feeds the key derivation and
 * both Finished values, so the order in which messages are appended to it matters.
 */
#pragma once
// A small TLS 1.2 client over libcrypto, for driving the engine where a
// library client cannot go: it sends the ClientHello the test builds (with
// or without the renegotiation signal, for one), completes an ECDHE x25519
// handshake with AES-128-GCM, and afterwards seals records of any content
// type. It checks the server's Finished but not its signature.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "unit/tls/hello_builder.hpp"

namespace onesite::tls::test {

namespace tls12 {

inline Bytes sha256(std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

inline Bytes hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// The TLS 1.2 PRF with SHA-256 (P_SHA256 over label and seed).
inline Bytes prf(std::span<const std::uint8_t> secret, std::string_view label, std::span<const std::uint8_t> seed,
                 std::size_t size) {
  // Label and seed are joined once, since each round hashes them again behind the chaining value.
  Bytes labelSeed(label.begin(), label.end());
  labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
  Bytes out, a = hmac(secret, labelSeed);
  // Each round yields 32 bytes from the current chaining value, then hashes that value to get the
  // next. A request for 48 bytes runs twice and cuts 64 bytes down to 48; one for 12 runs once.
  while (out.size() < size) {
    Bytes input = a;
    input.insert(input.end(), labelSeed.begin(), labelSeed.end());
    Bytes block = hmac(secret, input);
    out.insert(out.end(), block.begin(), block.end());
    a = hmac(secret, a);
  }
  out.resize(size);
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-128-GCM with the TLS 1.2 nonce: 4 fixed bytes and the 8-byte
// explicit part, which is the record's sequence number.
inline std::optional<Bytes> gcm(bool seal, const Bytes& key, const Bytes& nonce, const Bytes& aad,
                                std::span<const std::uint8_t> in, std::span<std::uint8_t, 16> tag) {
  // The owner frees the context on each early return below.
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
  Bytes out(in.size() + 16);
  int len = 0, total = 0;
  // The cipher is chosen first without a key, because the nonce length must be set before the
  // nonce itself is given. Passing a null output marks the additional data, which is authenticated
  // but not encrypted and has to come before the payload.
  if (EVP_CipherInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, seal) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(c.get(), nullptr, nullptr, key.data(), nonce.data(), seal) != 1 ||
      EVP_CipherUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_CipherUpdate(c.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1)
    return std::nullopt;
  // The payload's update came last, so len holds its byte count and no longer that of the
  // additional data.
  total = len;
  // When opening, the expected tag must be in place before the final call, which does the
  // comparison; a mismatch there gives nullopt. When sealing, the tag exists only after the final
  // call.
  if (!seal && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return std::nullopt;
  if (EVP_CipherFinal_ex(c.get(), out.data() + total, &len) != 1) return std::nullopt;
  total += len;
  if (seal && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

}  // namespace tls12

// Call start() first, then pass server output to receive() and send back what it returns until
// established() is true. After that, seal() makes further records under the same keys and running
// sequence number.
class Tls12Client {
 public:
  enum ContentType : std::uint8_t { changeCipherSpec = 20, alertType = 21, handshakeType = 22, applicationData = 23 };
  struct Record {
    std::uint8_t type;
    Bytes data;  // decrypted once the server encrypts
  };

  // The hello must offer TLS_ECDHE_*_WITH_AES_128_GCM_SHA256 only and x25519
  // first, so that the server has nothing else to choose.
  explicit Tls12Client(HelloBuilder hello) : hello_(std::move(hello)) {}

  static HelloBuilder defaultHello(bool renegotiationSignal) {
    HelloBuilder h = tls12Hello();
    // One suite is for ECDSA certificates and the other for RSA; both use the same key size and
    // PRF hash, so the code never has to look at which was chosen.
    h.suites = {0xc02b, 0xc02f};
    // secp256r1 too: a P-256 certificate needs its curve in the list.
    h.set(ext::supportedGroups, groupsData({29, 23})).set(ext::alpn, alpnData({"http/1.1"}));
    if (!renegotiationSignal) h.drop(ext::renegotiationInfo);
    return h;
  }

  // The first flight: the ClientHello records.
  Bytes start() {
    Bytes m = hello_.message();
    // The transcript takes the bare handshake message, while the records returned below add their
    // headers, which are not hashed.
    transcript_.insert(transcript_.end(), m.begin(), m.end());
    clientRandom_ = hello_.random;
    return hello_.records();
  }

  // Takes the server's bytes; returns what the client sends in answer.
  Bytes receive(std::span<const std::uint8_t> bytes) {
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    Bytes out;
    // One call may bring several records or part of one; an incomplete record stays in in_ for the
    // next call. Length bytes 1 and 2 mean 258, so 263 bytes must be there with the header.
    while (!failed_ && in_.size() >= 5) {
      std::size_t size = std::size_t{in_[3]} << 8 | in_[4];
      if (in_.size() < 5 + size) break;
      std::uint8_t type = in_[0];
      Bytes fragment(in_.begin() + 5, in_.begin() + 5 + static_cast<std::ptrdiff_t>(size));
      in_.erase(in_.begin(), in_.begin() + 5 + static_cast<std::ptrdiff_t>(size));
      // This is tested for each record, so a Finished that arrives in the same call as the
      // ChangeCipherSpec is already decrypted.
      if (serverEncrypting_) {
        std::optional<Bytes> plain = open(type, fragment);
        if (!plain) {
          failed_ = true;
          break;
        }
        fragment = std::move(*plain);
      }
      onRecord(type, fragment, out);
    }
    return out;
  }

  // One record of `type`, sealed under the client's keys.
  Bytes seal(std::uint8_t type, std::span<const std::uint8_t> payload) {
    // The sequence number serves as the explicit nonce, so no nonce repeats under the client's key
    // as long as clientSeq_ goes up with each record.
    Bytes explicitNonce = sequence(clientSeq_);
    Bytes nonce = clientIv_;
    nonce.insert(nonce.end(), explicitNonce.begin(), explicitNonce.end());
    // The additional data is 13 bytes: sequence number, type, version and the length of the
    // plaintext, not of the encrypted record.
    Bytes aad = explicitNonce;
    aad.insert(aad.end(), {type, 3, 3});
    put16(aad, payload.size());
    std::array<std::uint8_t, 16> tag{};
    Bytes sealed = tls12::gcm(true, clientKey_, nonce, aad, payload, tag).value_or(Bytes{});
    ++clientSeq_;
    Bytes record{type, 3, 3};
    // On the wire the length also counts the explicit nonce and the tag: a 16-byte Finished
    // message gives 8 + 16 + 16 = 40.
    put16(record, 8 + sealed.size() + 16);
    record.insert(record.end(), explicitNonce.begin(), explicitNonce.end());
    record.insert(record.end(), sealed.begin(), sealed.end());
    record.insert(record.end(), tag.begin(), tag.end());
    return record;
  }

  bool established() const { return established_; }
  // An alert from the server does not set this; it is kept in received() instead.
  bool failed() const { return failed_; }
  // Records of the server after its Finished, and every alert it sent.
  const std::vector<Record>& received() const { return received_; }
  // The ClientHello of a renegotiation, as a plaintext handshake message.
  Bytes renegotiationHello() const {
    // Works on a copy, so hello_ stays as first sent. If that hello had renegotiation_info, the
    // new one carries the client's verify data from the first handshake; otherwise it still goes
    // without.
    HelloBuilder again = hello_;
    if (again.extensions.end() != std::find_if(again.extensions.begin(), again.extensions.end(),
                                               [](auto& e) { return e.first == ext::renegotiationInfo; }))
      again.set(ext::renegotiationInfo, vec8(clientVerifyData_));
    return again.message();
  }

 private:
  // Big-endian, as the record layer needs it: 258 ends in the bytes 1, 2 after six zeros.
  static Bytes sequence(std::uint64_t n) {
    Bytes b(8);
    for (int i = 7; i >= 0; --i, n >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
    return b;
  }

  std::optional<Bytes> open(std::uint8_t type, const Bytes& fragment) {
    // Rejecting anything shorter than nonce plus tag keeps the size subtraction below from
    // wrapping around.
    if (fragment.size() < 8 + 16) return std::nullopt;
    Bytes nonce = serverIv_;
    nonce.insert(nonce.end(), fragment.begin(), fragment.begin() + 8);
    // The nonce comes from the record, but the sequence number is counted here, so a lost or
    // reordered record fails authentication.
    Bytes aad = sequence(serverSeq_++);
    aad.insert(aad.end(), {type, 3, 3});
    std::size_t size = fragment.size() - 8 - 16;
    put16(aad, size);
    std::array<std::uint8_t, 16> tag{};
    std::memcpy(tag.data(), fragment.data() + 8 + size, 16);
    return tls12::gcm(false, serverKey_, nonce, aad, std::span(fragment).subspan(8, size), tag);
  }

  void onRecord(std::uint8_t type, const Bytes& data, Bytes& out) {
    if (type == changeCipherSpec && !established_) {
      serverEncrypting_ = true;
      return;
    }
    // Alerts are kept at any stage. Once established, handshake records are kept too instead of
    // being parsed.
    if (type != handshakeType || established_) {
      received_.push_back({type, data});
      return;
    }
    // Handshake messages need not line up with records: one may span several, or several may share
    // one.
    handshake_.insert(handshake_.end(), data.begin(), data.end());
    while (!failed_ && handshake_.size() >= 4) {
      std::size_t size = std::size_t{handshake_[1]} << 16 | std::size_t{handshake_[2]} << 8 | handshake_[3];
      if (handshake_.size() < 4 + size) break;
      Bytes message(handshake_.begin(), handshake_.begin() + 4 + static_cast<std::ptrdiff_t>(size));
      handshake_.erase(handshake_.begin(), handshake_.begin() + 4 + static_cast<std::ptrdiff_t>(size));
      onMessage(message, out);
    }
  }

  void onMessage(const Bytes& m, Bytes& out) {
    std::span<const std::uint8_t> body(m.data() + 4, m.size() - 4);
    switch (m[0]) {
      case 2:  // ServerHello
        // 35 bytes cover the version, the random and the session id length, which hasExtension
        // reads without a check of its own.
        if (body.size() < 35) break;
        serverRandom_.assign(body.begin() + 2, body.begin() + 34);
        extendedMasterSecret_ = hasExtension(body, ext::extendedMasterSecret);
        break;
      case 12: {  // ServerKeyExchange: named curve x25519 and its point
        if (body.size() < 4 + 32 || body[0] != 3 || body[1] != 0 || body[2] != 29 || body[3] != 32) {
          failed_ = true;
          return;
        }
        serverShare_.assign(body.begin() + 4, body.begin() + 36);
        break;
      }
      case 14:  // ServerHelloDone
        // ServerHelloDone must be in the transcript before the answer is built, and the return
        // keeps it from being appended twice.
        transcript_.insert(transcript_.end(), m.begin(), m.end());
        finishFlight(out);
        return;
      case 20: {  // the server's Finished
        // The hash covers everything up to and including the client's Finished, but not this
        // message.
        Bytes expected = tls12::prf(master_, "server finished", tls12::sha256(transcript_), 12);
        if (!std::equal(body.begin(), body.end(), expected.begin(), expected.end())) failed_ = true;
        else established_ = true;
        return;
      }
      default:
        break;
    }
    transcript_.insert(transcript_.end(), m.begin(), m.end());
  }

  static bool hasExtension(std::span<const std::uint8_t> serverHello, std::uint16_t type) {
    // Skips version and random (34), the session id with its length byte, the suite (2) and the
    // compression method (1). With a 32-byte session id the extensions' length is at 70.
    std::size_t at = 34 + 1 + serverHello[34] + 2 + 1;
    if (at + 2 > serverHello.size()) return false;
    std::size_t end = at + 2 + (std::size_t{serverHello[at]} << 8 | serverHello[at + 1]);
    for (at += 2; at + 4 <= end && end <= serverHello.size();) {
      std::uint16_t t = static_cast<std::uint16_t>(serverHello[at] << 8 | serverHello[at + 1]);
      if (t == type) return true;
      at += 4 + (std::size_t{serverHello[at + 2]} << 8 | serverHello[at + 3]);
    }
    return false;
  }

  // ClientKeyExchange, ChangeCipherSpec, Finished.
  void finishFlight(Bytes& out) {
    std::unique_ptr<EVP_PKEY, tls12::PkeyFree> mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    std::unique_ptr<EVP_PKEY, tls12::PkeyFree> theirs(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, serverShare_.data(), serverShare_.size()));
    Bytes share(32), premaster(32);
    std::size_t shareLen = share.size(), secretLen = premaster.size();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> derive(
        mine ? EVP_PKEY_CTX_new(mine.get(), nullptr) : nullptr, &EVP_PKEY_CTX_free);
    if (!mine || !theirs || !derive || EVP_PKEY_get_raw_public_key(mine.get(), share.data(), &shareLen) != 1 ||
        EVP_PKEY_derive_init(derive.get()) != 1 || EVP_PKEY_derive_set_peer(derive.get(), theirs.get()) != 1 ||
        EVP_PKEY_derive(derive.get(), premaster.data(), &secretLen) != 1) {
      failed_ = true;
      return;
    }
    Bytes keyExchange{16};
    put24(keyExchange, 1 + share.size());
    append(keyExchange, vec8(share));
    transcript_.insert(transcript_.end(), keyExchange.begin(), keyExchange.end());
    // The extended form binds the master secret to the transcript, which at this point must end
    // with ClientKeyExchange. The older form uses the two randoms instead.
    if (extendedMasterSecret_) {
      master_ = tls12::prf(premaster, "extended master secret", tls12::sha256(transcript_), 48);
    } else {
      Bytes seed = clientRandom_;
      append(seed, serverRandom_);
      master_ = tls12::prf(premaster, "master secret", seed, 48);
    }
    // Key expansion takes the server's random first, the reverse of the master secret's seed.
    Bytes seed = serverRandom_;
    append(seed, clientRandom_);
    // 40 bytes are two 16-byte keys and two 4-byte fixed nonce parts, client before server; GCM
    // needs no MAC keys.
    Bytes block = tls12::prf(master_, "key expansion", seed, 40);
    clientKey_.assign(block.begin(), block.begin() + 16);
    serverKey_.assign(block.begin() + 16, block.begin() + 32);
    clientIv_.assign(block.begin() + 32, block.begin() + 36);
    serverIv_.assign(block.begin() + 36, block.begin() + 40);

    Bytes record{handshakeType, 3, 3};
    put16(record, keyExchange.size());
    append(record, keyExchange);
    append(out, record);
    append(out, Bytes{changeCipherSpec, 3, 3, 0, 1, 1});
    // ChangeCipherSpec is not a handshake message, so it is left out of this hash.
    clientVerifyData_ = tls12::prf(master_, "client finished", tls12::sha256(transcript_), 12);
    Bytes finished{20};
    put24(finished, 12);
    append(finished, clientVerifyData_);
    // The server's Finished also covers this message, so it is added in plaintext form before that
    // one is checked.
    transcript_.insert(transcript_.end(), finished.begin(), finished.end());
    append(out, seal(handshakeType, finished));
  }

  HelloBuilder hello_;
  // Handshake messages so far, raw bytes not yet cut into records, and handshake bytes not yet cut
  // into messages.
  Bytes transcript_, in_, handshake_;
  Bytes clientRandom_, serverRandom_, serverShare_;
  Bytes master_, clientKey_, serverKey_, clientIv_, serverIv_, clientVerifyData_;
  // Each counts only encrypted records in its direction, so both Finished records use number 0.
  std::uint64_t clientSeq_ = 0, serverSeq_ = 0;
  bool extendedMasterSecret_ = false;
  bool serverEncrypting_ = false;
  bool established_ = false;
  bool failed_ = false;
  std::vector<Record> received_;
};

}  // namespace onesite::tls::test
