#include "tls/record_ramp.hpp"

namespace onesite::tls {

namespace {
constexpr std::size_t kRecordSize = 1208;
constexpr std::size_t kHeader = 5;
}  // namespace

RecordOverhead recordOverhead(std::uint16_t version, std::uint16_t suite) {
  RecordOverhead o;
  o.tls13 = version == 0x0304;
  switch (suite) {
    case 0xC02B:  // ECDHE AES-GCM: an 8-byte explicit nonce and a 16-byte tag
    case 0xC02F:
    case 0xC02C:
    case 0xC030:
      o.explicitNonce = 8;
      o.tag = 16;
      break;
    case 0xC009:  // ECDHE AES-CBC with HMAC-SHA1: an explicit IV of one block
    case 0xC013:
    case 0xC00A:
    case 0xC014:
      o.explicitNonce = 16;
      o.blockSize = 16;
      o.mac = 20;
      break;
    default:  // TLS 1.3 suites and ChaCha20-Poly1305: an implicit nonce and a 16-byte tag
      o.tag = 16;
      break;
  }
  return o;
}

std::size_t basePayload(const RecordOverhead& o) {
  std::size_t n = kRecordSize - kHeader - o.explicitNonce;
  if (o.blockSize > 0) {
    n -= n % o.blockSize;
    n -= 1;  // the padding-length byte
    n -= o.mac;
  } else {
    n -= o.tag;
  }
  if (o.tls13) n -= 1;
  return n;
}

}  // namespace onesite::tls
