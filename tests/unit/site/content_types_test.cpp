/*
 * Checks how a file name's extension becomes a media type, from the built-in list and from entries
 * added by glob and mime.types data. Most tests build their own TypeTables, feed it text through
 * addGlobs or addMimeTypes, or files through load, and compare what lookup gives; an empty type
 * means nothing was found. Precedence runs through them: a glob line leaves an existing exact key
 * alone, a mime.types line replaces it, and load turns to mime.types files only when no glob file
 * opens. The concurrent test alone uses the process-wide tables, which draw on the host's files.
 */
#include "site/content_types.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace onesite::site {
namespace {

namespace fs = std::filesystem;

struct Lookup {
  std::string_view ext;
  std::string_view type;
};

void expectLookups(const TypeTables& tables, const std::vector<Lookup>& lookups) {
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(testing::PrintToString(std::string(l.ext)));
    EXPECT_EQ(tables.lookup(l.ext), l.type);
  }
}

// A scratch directory for media-type files, removed with the test.
class TypeFiles {
 public:
  // The directory is named after the running test, so tests do not share one. An object must be
  // made inside a test, as current_test_info is null elsewhere. Removing the directory first
  // clears what an interrupted run may have left.
  TypeFiles() {
    dir_ = fs::path(testing::TempDir()) /
           ("content_types_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~TypeFiles() { fs::remove_all(dir_); }

  // Writes the file and returns its path; a name never written stays missing.
  std::string write(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the content is written before
    // the path is handed out. Binary mode keeps "\r\n" as given.
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return path(name);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

TypeTables loadFrom(const std::vector<std::string>& globs, const std::vector<std::string>& mimeTypes) {
  std::vector<std::string_view> g(globs.begin(), globs.end());
  std::vector<std::string_view> m(mimeTypes.begin(), mimeTypes.end());
  return TypeTables::load(g, m);
}

// The extension runs from the last dot and includes it: "archive.tar.gz" gives ".gz", ".profile"
// is all extension, and a name without a dot gives an empty one.
TEST(ContentTypes, ExtensionOfBaseName) {
  struct Case {
    std::string_view name, ext;
  } cases[] = {
      {"archive.tar.gz", ".gz"}, {".profile", ".profile"}, {"README", ""},
      {"photo.JPG", ".JPG"},     {"trailing.", "."},       {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extensionOf(c.name), c.ext) << c.name;
}

TEST(ContentTypes, BuiltInListIsComplete) {
  struct Group {
    std::vector<std::string_view> exts;
    std::string_view type;
  } groups[] = {
      {{".ai", ".eps", ".ps"}, "application/postscript"},
      {{".apk"}, "application/vnd.android.package-archive"},
      {{".apng"}, "image/apng"},
      {{".avif"}, "image/avif"},
      {{".bin", ".com", ".exe"}, "application/octet-stream"},
      {{".bmp"}, "image/bmp"},
      {{".css"}, "text/css; charset=utf-8"},
      {{".csv"}, "text/csv; charset=utf-8"},
      {{".doc"}, "application/msword"},
      {{".docx"}, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {{".ehtml", ".htm", ".html", ".shtml"}, "text/html; charset=utf-8"},
      {{".eml"}, "message/rfc822"},
      {{".flac"}, "audio/flac"},
      {{".gif"}, "image/gif"},
      {{".gz"}, "application/gzip"},
      {{".ico"}, "image/vnd.microsoft.icon"},
      {{".ics"}, "text/calendar; charset=utf-8"},
      {{".jfif", ".jpeg", ".jpg", ".pjp", ".pjpeg"}, "image/jpeg"},
      {{".js", ".mjs"}, "text/javascript; charset=utf-8"},
      {{".json"}, "application/json"},
      {{".m4a"}, "audio/mp4"},
      {{".mp3"}, "audio/mpeg"},
      {{".mp4"}, "video/mp4"},
      {{".oga", ".ogg", ".opus"}, "audio/ogg"},
      {{".ogv"}, "video/ogg"},
      {{".pdf"}, "application/pdf"},
      {{".png"}, "image/png"},
      {{".ppt"}, "application/vnd.ms-powerpoint"},
      {{".pptx"}, "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {{".rdf"}, "application/rdf+xml"},
      {{".rtf"}, "application/rtf"},
      {{".svg"}, "image/svg+xml"},
      {{".text", ".txt"}, "text/plain; charset=utf-8"},
      {{".tif", ".tiff"}, "image/tiff"},
      {{".vtt"}, "text/vtt; charset=utf-8"},
      {{".wasm"}, "application/wasm"},
      {{".wav"}, "audio/wav"},
      {{".webm"}, "audio/webm"},
      {{".webp"}, "image/webp"},
      {{".xbl", ".xml", ".xsl"}, "text/xml; charset=utf-8"},
      {{".xbm"}, "image/x-xbitmap"},
      {{".xht", ".xhtml"}, "application/xhtml+xml"},
      {{".xls"}, "application/vnd.ms-excel"},
      {{".xlsx"}, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {{".zip"}, "application/zip"},
  };
  // Default-built tables hold the built-in list and nothing from the host, so the types can be
  // expected exactly.
  TypeTables tables;
  std::size_t count = 0;
  for (const Group& g : groups) {
    for (std::string_view ext : g.exts) {
      EXPECT_EQ(tables.lookup(ext), g.type) << ext;
      ++count;
    }
  }
  // Counts the rows of this test, not the entries of the tables: an extension dropped from the
  // list above would otherwise go unnoticed.
  EXPECT_EQ(count, 64u);
}

// The exact spelling is tried first, then the lower-case form: ".JPG" has no entry of its own and
// so finds ".jpg".
TEST(ContentTypes, LookupFallsBackToLowerCase) {
  expectLookups(TypeTables{}, {
                                  {".JPG", "image/jpeg"},
                                  {".Gz", "application/gzip"},
                                  {"", ""},
                                  {".", ""},
                                  {"jpg", ""},  // the dot is part of the key
                                  {".unknown", ""},
                              });
}

// The process-wide tables, whatever the host's files say, keep the built-in
// list and agree between threads racing to build them.
TEST(ContentTypes, SystemTablesServeConcurrentFirstLookups) {
  // The async policy forces a thread for each lookup; the default one may put the call off until
  // get(), and then nothing would race.
  std::vector<std::future<std::string_view>> racers;
  for (int i = 0; i < 8; ++i)
    racers.push_back(std::async(std::launch::async, [] { return typeByExtension(extensionOf("photo.JPG")); }));
  for (auto& r : racers) EXPECT_EQ(r.get(), "image/jpeg");
  EXPECT_EQ(typeByExtension(extensionOf("archive.tar.gz")), "application/gzip");
  EXPECT_EQ(typeByExtension(extensionOf("README")), "");
}

TEST(ContentTypes, GlobLines) {
  // An empty type expects the line to be passed over. Colons split a line into number, type, glob
  // and optional flags, and the glob must be "*." followed by a plain extension, without a further
  // "*", "?" or "[".
  struct Case {
    std::string_view line, ext, type;
  } cases[] = {
      {"50:application/x-foo:*.foo", ".foo", "application/x-foo"},
      {"50:application/x-foo:*.foo:cs", ".foo", "application/x-foo"},  // flags are ignored
      {"10:text/x-foo:*.foo", ".foo", "text/x-foo; charset=utf-8"},
      {"50:application/x-f:*.f", ".f", "application/x-f"},  // shortest usable glob
      {"50:application/x-foo:*.foo\r", ".foo", "application/x-foo"},
      {"#50:application/x-foo:*.foo", ".foo", ""},
      {":application/x-foo:*.foo", ".foo", ""},
      {"50:application/x-foo", ".foo", ""},
      {"50:application/x-foo:*.", ".", ""},
      {"50:application/x-foo:foo.*", ".foo", ""},
      {"50:application/x-foo:x*.foo", ".foo", ""},
      {"50:application/x-foo:*.fo?", ".fo?", ""},
      {"50:application/x-foo:*.[ch]", ".[ch]", ""},
      {"50:application/x-foo:*.tar.*", ".tar.*", ""},
      {"50:not a type:*.foo", ".foo", ""},
      {"50:application/x-foo;\x0Bq=1:*.foo", ".foo", ""},  // only spaces and tabs inside a type
      {"50: application/x-foo\x0B:*.foo", ".foo", "application/x-foo"},  // the ends are trimmed
      {"50:image/x-jpeg:*.jpg", ".jpg", "image/jpeg"},  // the built-in list wins
      // Only the exact case is protected: ".JPG" is new and also claims the
      // lower-case key.
      {"50:image/x-jpeg:*.JPG", ".JPG", "image/x-jpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each line gets fresh tables; with shared ones the first row would claim ".foo" and the later
    // ".foo" rows would see its type.
    TypeTables tables;
    tables.addGlobs(c.line);
    EXPECT_EQ(tables.lookup(c.ext), c.type);
  }

  TypeTables tables;
  // The numbers do not rank the lines: the first ".foo" stays although the second has 90. ".JPG"
  // has no exact entry, so it is added and takes over the lower-case key too. ".jpg" still hits
  // its built-in exact key, while ".Jpg" misses there and falls to the lower-case one, now
  // "image/x-jpeg".
  tables.addGlobs("50:application/x-first:*.foo\n90:application/x-second:*.foo\n50:image/x-jpeg:*.JPG\n");
  expectLookups(tables, {
                            {".foo", "application/x-first"},  // earlier lines win
                            {".jpg", "image/jpeg"},           // exact key first
                            {".Jpg", "image/x-jpeg"},         // lower-case key was replaced
                        });
}

TEST(ContentTypes, MimeTypesLines) {
  // A line is a type followed by extensions without their dots, parted by spaces or tabs, up to a
  // word that starts with "#". A type that does not parse discards the whole line. A text type
  // without a charset gets utf-8.
  struct Case {
    std::string_view line, ext, type;
  } cases[] = {
      {"application/x-foo foo bar", ".bar", "application/x-foo"},
      {" \tapplication/x-foo\t\t foo  \r", ".foo", "application/x-foo"},
      {"application/x-foo foo #bar", ".bar", ""},
      {"application/x-foo foo #bar", ".foo", "application/x-foo"},
      {"# application/x-foo foo", ".foo", ""},
      {"#application/x-foo foo", ".foo", ""},
      {"application/x-foo", ".foo", ""},
      {"bogus foo", ".foo", ""},
      {"a/b/c foo", ".foo", ""},
      {"application/x-foo;a=1;A=2 foo", ".foo", ""},  // repeated parameter
      {"application/x-foo;a foo", ".foo", ""},
      {"application/x-foo;a=\"open foo", ".foo", ""},
      {"text/x-foo\x01 foo", ".foo", ""},
      {"text/html html", ".html", "text/html; charset=utf-8"},
      {"text/x-web html", ".html", "text/x-web; charset=utf-8"},  // replaces the built-in entry
      {"text/markdown md", ".md", "text/markdown; charset=utf-8"},
      {"text/markdown md", ".MD", "text/markdown; charset=utf-8"},
      {"text/plain;charset=latin1 txt", ".txt", "text/plain;charset=latin1"},  // kept as written
      {"application/x-foo;Q=1 foo", ".foo", "application/x-foo;Q=1"},
      // Rewritten: lower-case type and names, parameters sorted, values
      // quoted where they need it.
      {"text/Markdown;variant=GFM;a=\"x;y\" md", ".md", "text/markdown; a=\"x;y\"; charset=utf-8; variant=GFM"},
      {"text/x-foo; foo", ".foo", "text/x-foo; charset=utf-8"},  // a trailing ";" is harmless
      {"application/x-foo \xC3\x84" "BC", ".\xC3\xA4" "bc", "application/x-foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    TypeTables tables;
    tables.addMimeTypes(c.line);
    EXPECT_EQ(tables.lookup(c.ext), c.type);
  }

  TypeTables tables;
  tables.addMimeTypes("application/x-first foo\napplication/x-second foo");
  EXPECT_EQ(tables.lookup(".foo"), "application/x-second");  // later lines win
}

TEST(ContentTypes, FirstGlobFileThatOpensEndsTheSearch) {
  TypeFiles files;
  // "html" stands in both files: the glob line loses to the built-in entry, while the mime.types
  // line would replace it if that file were read.
  std::string globs = files.write("globs2", "50:text/x-web:*.html\n50:application/x-glob:*.glob\n");
  std::string empty = files.write("empty-globs2", "");
  std::string mime = files.write("mime.types", "text/x-web html\napplication/x-mt mt\n");

  // The missing path is passed over, the next one opens, and the mime.types file is then left
  // unread, as the empty ".mt" shows.
  TypeTables fromGlobs = loadFrom({files.path("missing-globs2"), globs}, {mime});
  expectLookups(fromGlobs, {
                               {".html", "text/html; charset=utf-8"},
                               {".glob", "application/x-glob"},
                               {".mt", ""},
                           });

  // An empty glob file still counts as found.
  TypeTables fromEmpty = loadFrom({empty, globs}, {mime});
  // ".glob" is empty as well, so the search stopped at the empty file without going on to the
  // second glob file.
  expectLookups(fromEmpty, {{".glob", ""}, {".mt", ""}});
}

TEST(ContentTypes, MimeTypesFilesWhenNoGlobFileOpens) {
  TypeFiles files;
  std::string first = files.write("first.types", "text/x-web html\ntext/markdown md\napplication/x-a both\n");
  std::string second = files.write("second.types", "application/x-b both\n");
  // A missing file does not end this list: the files on both sides of it are read in order, so
  // "both" ends with the type from second.types.
  TypeTables tables = loadFrom({files.path("missing-globs2")},
                               {first, files.path("missing.types"), second});
  expectLookups(tables, {
                            {".html", "text/x-web; charset=utf-8"},
                            {".md", "text/markdown; charset=utf-8"},
                            {".both", "application/x-b"},  // the later file wins
                            {".jpg", "image/jpeg"},
                        });
}

// Lines beyond the limit are passed over without losing the rest of the
// file; lines just within it still count, even across read boundaries.
TEST(ContentTypes, OverlongLinesAreSkipped) {
  const std::size_t limit = TypeTables::kMaxLineLength;
  // 18 is the length of "application/x-long" and 5 that of " long", so the padding brings the line
  // to exactly the limit, which still counts.
  std::string nearLimit = "application/x-long" + std::string(limit - 18 - 5, ' ') + " long";
  ASSERT_EQ(nearLimit.size(), limit);
  // The good lines after the overlong ones are found only if skipping ends at the next newline.
  // The first line ends in "\r\n" and the last has no newline at all; both must count.
  std::string content = "application/x-before before\r\n" + std::string(limit + 1, 'x') + " overlong\n" +
                        "application/x-over " + std::string(3 * limit, 'y') + "\n" + nearLimit + "\n" +
                        "application/x-after after";

  TypeFiles files;
  std::string path = files.write("mime.types", content);
  TypeTables fromFile = loadFrom({}, {path});
  TypeTables fromBuffer;
  fromBuffer.addMimeTypes(content);
  // The same bytes go through a file and through the in-memory call, and both ways must skip and
  // keep the same lines.
  for (const TypeTables* tables : {&fromFile, &fromBuffer}) {
    expectLookups(*tables, {
                               {".before", "application/x-before"},
                               {".overlong", ""},
                               {".long", "application/x-long"},
                               {".after", "application/x-after"},
                           });
  }
}

// A directory opens but cannot be read: it still ends the glob search, and
// the tables stay usable.
TEST(ContentTypes, UnreadableGlobFileLeavesBuiltInList) {
  TypeFiles files;
  std::string mime = files.write("mime.types", "application/x-mt mt\n");
  // A readable mime.types file is offered too, so the empty ".mt" shows that the failed read did
  // not send load on to it.
  TypeTables tables = loadFrom({testing::TempDir()}, {mime});
  expectLookups(tables, {{".png", "image/png"}, {".mt", ""}});
}

TEST(ContentTypes, LowerCaseCoversCommonAlphabets) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {".HTML", ".html"},
      {".\xC3\x84\xC3\x96\xC3\x9C\xC3\x97", ".\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x97"},  // ÄÖÜ×: the sign stays
      {".\xC5\x81\xC5\xB9\xC5\xB8", ".\xC5\x82\xC5\xBA\xC3\xBF"},                  // ŁŹŸ
      {".\xC4\xB0", ".i"},                                                         // dotted capital I
      {".\xCE\xA3\xCE\x8F", ".\xCF\x83\xCF\x8E"},                                  // ΣΏ
      {".\xD0\x81\xD0\x96", ".\xD1\x91\xD0\xB6"},                                  // ЁЖ
      {".\xD4\xB1", ".\xD5\xA1"},                                                  // Armenian Ա
      {".\xE1\xBA\x9E", ".\xC3\x9F"},                                              // capital sharp s
      {".\xEF\xBC\xA1", ".\xEF\xBD\x81"},                                          // full-width A
      {".\xE4\xB8\xAD", ".\xE4\xB8\xAD"},                                          // no case
      {".\xFF" "A\xC3", ".\xFF" "a\xC3"},                                          // malformed bytes kept
      {".\xC0\x81", ".\xC0\x81"},                                                  // overlong form kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(lowerCaseExtension(c.in), c.out);
  }

  TypeTables tables;
  tables.addMimeTypes("application/x-cyr \xD0\x96\xD0\x96");
  // Registered as two capitals, looked up as small then capital: the exact key misses, and both
  // spellings meet in the lower-case form.
  EXPECT_EQ(tables.lookup(".\xD0\xB6\xD0\x96"), "application/x-cyr");
}

// Lookups lower-case into a 256-byte stack buffer and fall back to the heap
// past it: extensions on either side of that size, and multi-byte letters
// across its end, find their type all the same.
TEST(ContentTypes, LongExtensionsAroundTheLookupBuffer) {
  const std::string capitalA = "\xC3\x84", smallA = "\xC3\xA4";  // Ä, ä
  // The std::string constructor repeats a single char, but these letters take two bytes each in
  // UTF-8.
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Sizes count the dot, so the first four rows are 255, 256, 257 and 1001 bytes long. In the row
  // of 128 two-byte letters the last one takes offsets 255 and 256, beginning inside the buffer
  // and ending outside it.
  struct Case {
    std::string registered, looked;
  } cases[] = {
      {"." + std::string(254, 'x'), "." + std::string(254, 'X')},
      {"." + std::string(255, 'x'), "." + std::string(255, 'X')},
      {"." + std::string(256, 'x'), "." + std::string(256, 'X')},
      {"." + std::string(1000, 'x'), "." + std::string(1000, 'X')},
      {"." + repeat(smallA, 127) + "x", "." + repeat(capitalA, 127) + "X"},  // 256 bytes
      {"." + repeat(smallA, 128), "." + repeat(capitalA, 128)},              // 257 bytes, a letter across the end
      {"." + repeat(smallA, 600), "." + repeat(capitalA, 600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered.size());
    TypeTables tables;
    // The dot is cut off because mime.types data names extensions without it, while lookup expects
    // it.
    tables.addMimeTypes("application/x-long " + c.registered.substr(1));
    EXPECT_EQ(tables.lookup(c.looked), "application/x-long");
    // One byte less must find nothing, which a comparison of only the leading bytes would get
    // wrong. In the rows that end in a two-byte letter, the cut leaves its first byte alone at the
    // end.
    EXPECT_EQ(tables.lookup(c.looked.substr(0, c.looked.size() - 1)), "");
  }
}

}  // namespace
}  // namespace onesite::site
