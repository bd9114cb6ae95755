#include "base/content_sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace onesite {
namespace {

using namespace std::string_literals;

struct Case {
  std::string sample;
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

void expectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sample));
    EXPECT_EQ(detectContentType(c.sample), c.type);
  }
}

// One sample per signature, in rule order: each must reach its own rule and
// not an earlier one.
TEST(ContentSniff, EverySignatureGivesItsType) {
  expectAll({
      {"<!DOCTYPE HTML>", kHtml},
      {"<HTML>", kHtml},
      {"<HEAD>", kHtml},
      {"<SCRIPT>", kHtml},
      {"<IFRAME>", kHtml},
      {"<H1>", kHtml},
      {"<DIV>", kHtml},
      {"<FONT>", kHtml},
      {"<TABLE>", kHtml},
      {"<A>", kHtml},
      {"<STYLE>", kHtml},
      {"<TITLE>", kHtml},
      {"<B>", kHtml},
      {"<BODY>", kHtml},
      {"<BR>", kHtml},
      {"<P>", kHtml},
      {"<!-->", kHtml},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x00"s, kText},  // the mark wins over the zero byte
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM\x36\x00\x0C\x00"s, "image/bmp"},
      {"GIF87a\x01\x00"s, "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"FORM\x00\x00\x10\x00" "AIFFCOMM"s, "audio/aiff"},
      {"ID3\x04\x00", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x24\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp41"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, "video/webm"},
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
      {"OTTO\x00\x0B"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00\xCF"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {"hello, world\n", kText},
  });
}

TEST(ContentSniff, HtmlTagsStartAfterWhiteSpaceAndNeedATerminator) {
  expectAll({
      {"   <html>", kHtml},
      {"\t\n\x0C\r <p class=x>", kHtml},  // every white-space byte is skipped, " " ends the tag
      {"<hTmL>", kHtml},                  // letters match in either case
      {"<!doctype html>", kHtml},
      {"<htmlx>", kText},
      {"<html", kText},   // no byte after the pattern
      {"<a\n", kText},    // only " " or ">" end the tag
      {"\x0B<html>", kBinary},  // vertical tab is not white space here
      {"  <?xml", "text/xml; charset=utf-8"},
      {"<?XML", kText},  // the XML prefix is exact
  });
}

TEST(ContentSniff, BinarySignaturesAnchorAtTheFirstByte) {
  expectAll({
      {" %PDF-1.7", kText},
      {"\n\x89PNG\r\n\x1A\n"s, kBinary},
      {"%PDF", kText},  // shorter than the pattern
  });
}

TEST(ContentSniff, ByteOrderMarksNeedFourBytes) {
  expectAll({
      {"\xFE\xFF", kText},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE", kText},
      {"\xEF\xBB\xBF", kText},
      {"\xEF\xBB\xBF<html>", kText},  // the mark comes first, so no HTML
  });
}

TEST(ContentSniff, Mp4BoxRules) {
  const std::string brands = "ftypisom\x00\x00\x02\x00"s;
  expectAll({
      {"\x00\x00\x00\x14"s + brands + "mp41", "video/mp4"},
      // The minor version at offset 12 is not a brand.
      {"\x00\x00\x00\x10" "ftypisommp41"s, kBinary},
      // The box size must be a multiple of four...
      {"\x00\x00\x00\x15"s + brands + "mp41\x00"s, kBinary},
      // ...and within the sample.
      {"\x00\x00\x00\x18"s + brands + "mp41", kBinary},
      // A brand beyond the box does not count.
      {"\x00\x00\x00\x14"s + brands + "isommp41", kBinary},
      {"\x00\x00\x00\x08" "ftypmp42"s, kBinary},  // a box too small to hold a brand
  });
}

TEST(ContentSniff, TextRuleRejectsControlBytes) {
  expectAll({
      {"", kText},
      {"   ", kText},
      {"plain \x1B[1m escape\x0C\r\n\t", kText},  // ESC, form feed and the line bytes are text
      {"\xC3\xA9t\xC3\xA9", kText},
      {"abc\x00"s, kBinary},
      {"abc\x08", kBinary},
      {"abc\x0B", kBinary},
      {"abc\x0E", kBinary},
      {"abc\x1A", kBinary},
      {"abc\x1C", kBinary},
      {"abc\x1F", kBinary},
  });
}

TEST(ContentSniff, OnlyTheFirst512BytesCount) {
  std::string sample(kSniffLength, 'a');
  EXPECT_EQ(detectContentType(sample + '\x00'), kText);
  sample.back() = '\x00';
  EXPECT_EQ(detectContentType(sample), kBinary);

  // A leading run of white space can push a tag past the cut.
  std::string padded(kSniffLength - 5, ' ');
  EXPECT_EQ(detectContentType(padded + "<html>"), kText);
  EXPECT_EQ(detectContentType(padded.substr(1) + "<html>"), kHtml);
}

}  // namespace
}  // namespace onesite
