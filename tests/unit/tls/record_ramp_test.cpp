/*
 * Checks how the payload limit for TLS records starts at a small base and grows to 16384 bytes.
 * The base is what the cipher's overhead leaves of a small record; nextLimit weighs it against the
 * records counted by recordSent and the bytes sent so far.
 */
#include "tls/record_ramp.hpp"

#include <gtest/gtest.h>

namespace onesite::tls {
namespace {

TEST(RecordRamp, BasePayloadIsA1208ByteRecordLessItsOverhead) {
  struct Case {
    std::uint16_t version;
    std::uint16_t suite;
    std::size_t base;
  };
  // The header comes off in every row: 0xC02B gives 1208 - 5 - 8 - 16 = 1179.
  const Case cases[] = {
      {0x0304, 0x1301, 1186},  // 5 header, 16 tag, 1 content type
      {0x0304, 0x1302, 1186},
      {0x0304, 0x1303, 1186},
      {0x0303, 0xC02B, 1179},  // 8 explicit nonce, 16 tag
      {0x0303, 0xC030, 1179},
      {0x0303, 0xCCA8, 1187},  // no explicit nonce
      {0x0303, 0xC013, 1163},  // 16 IV, 1187 rounded to 1184, 1 padding length, 20 MAC
      {0x0303, 0xC00A, 1163},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    EXPECT_EQ(basePayload(recordOverhead(c.version, c.suite)), c.base);
  }
}

TEST(RecordRamp, TheKthRecordCarriesKBasesUpToAFullRecord) {
  RecordRamp ramp(1186);
  const std::size_t expected[] = {1186, 2372, 3558, 4744, 5930, 7116, 8302, 9488, 10674, 11860, 13046, 14232, 15418,
                                  16384, 16384};
  // The total reaches only 127618 by the last check, below 131072, so the cap comes from 14 * 1186
  // = 16604 exceeding 16384.
  std::uint64_t sent = 3000;  // a handshake's worth
  for (std::size_t limit : expected) {
    EXPECT_EQ(ramp.nextLimit(sent), limit);
    sent += limit + 22;
    ramp.recordSent();
  }
}

TEST(RecordRamp, FullRecordsOnce128KiBHaveBeenSent) {
  RecordRamp ramp(1186);
  EXPECT_EQ(ramp.nextLimit(131071), 1186u);
  EXPECT_EQ(ramp.nextLimit(131072), 16384u);
  ramp.recordSent();
  // Full size is not remembered: a lower total gives 2 * 1186 again.
  EXPECT_EQ(ramp.nextLimit(131071), 2372u);
  EXPECT_EQ(ramp.nextLimit(500000), 16384u);
}

TEST(RecordRamp, WithoutAKnownBaseRecordsAreFull) {
  EXPECT_EQ(RecordRamp().nextLimit(0), 16384u);
}

}  // namespace
}  // namespace onesite::tls
