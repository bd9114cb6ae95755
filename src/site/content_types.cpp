#include "site/content_types.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "site/unicode_case.hpp"

namespace onesite::site {
namespace {

// The system's media-type files, in the order they are tried. A glob file
// that opens ends the search; the mime.types files are all read, later ones
// overriding earlier ones.
constexpr std::array<std::string_view, 2> kGlobFiles{
    "/usr/local/share/mime/globs2",
    "/usr/share/mime/globs2",
};
constexpr std::array<std::string_view, 4> kMimeTypesFiles{
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

// Types a site commonly needs, so that they do not depend on what the host
// happens to have installed.
constexpr std::pair<std::string_view, std::string_view> kBuiltInTypes[] = {
    {".ai", "application/postscript"},
    {".eps", "application/postscript"},
    {".ps", "application/postscript"},
    {".apk", "application/vnd.android.package-archive"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bin", "application/octet-stream"},
    {".com", "application/octet-stream"},
    {".exe", "application/octet-stream"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".ehtml", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".shtml", "text/html; charset=utf-8"},
    {".eml", "message/rfc822"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jfif", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".pjp", "image/jpeg"},
    {".pjpeg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rdf", "application/rdf+xml"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".text", "text/plain; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "audio/webm"},
    {".webp", "image/webp"},
    {".xbl", "text/xml; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".xsl", "text/xml; charset=utf-8"},
    {".xbm", "image/x-xbitmap"},
    {".xht", "application/xhtml+xml"},
    {".xhtml", "application/xhtml+xml"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".zip", "application/zip"},
};
static_assert(std::size(kBuiltInTypes) == 64);

// ---- Media-type text ------------------------------------------------------
//
// A registered type must read as type "/" subtype with optional
// "; name=value" parameters (value a token or a quoted string). Control
// characters other than tab are refused everywhere, so no type text can
// break the header it is later written into.

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && std::string_view(R"(()<>@,;:\"/[]?=)").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return out;
}

struct MediaType {
  std::string essence;                                   // "type/subtype", lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case, values unquoted
};

// Reads a quoted string at the front of s (s starts with the opening quote).
std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string value;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return value;
    }
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      c = s[i];
      u = static_cast<unsigned char>(c);
    }
    if ((u < 0x20 && c != '\t') || u == 0x7F) return std::nullopt;
    value.push_back(c);
  }
  return std::nullopt;
}

std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
}

// Inside a type only spaces and tabs separate its parts; any other control
// byte makes it unusable.
bool isOws(char c) { return c == ' ' || c == '\t'; }

void skipOws(std::string_view& s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
}

std::string_view trimOws(std::string_view s) {
  skipOws(s);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<MediaType> parseMediaType(std::string_view text) {
  std::size_t semi = text.find(';');
  std::string_view essence = trimOws(text.substr(0, semi));
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos || !isToken(essence.substr(0, slash)) || !isToken(essence.substr(slash + 1)))
    return std::nullopt;
  MediaType mt{asciiLower(essence), {}};
  if (semi == std::string_view::npos) return mt;

  std::string_view rest = text.substr(semi + 1);
  for (;;) {
    skipOws(rest);
    if (rest.empty()) return mt;  // a trailing ";" is harmless
    std::string name = asciiLower(takeToken(rest));
    if (name.empty()) return std::nullopt;
    skipOws(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    skipOws(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      auto quoted = takeQuoted(rest);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      std::string_view token = takeToken(rest);
      if (token.empty()) return std::nullopt;
      value = token;
    }
    for (const auto& [n, v] : mt.params)
      if (n == name) return std::nullopt;  // a repeated parameter is ambiguous
    mt.params.emplace_back(std::move(name), std::move(value));
    skipOws(rest);
    if (rest.empty()) return mt;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
  }
}

std::string formatMediaType(MediaType mt) {
  std::sort(mt.params.begin(), mt.params.end());
  std::string out = std::move(mt.essence);
  for (const auto& [name, value] : mt.params) {
    out += "; ";
    out += name;
    out += '=';
    if (isToken(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

// The text stored for a registered type, or nothing when it is not a media
// type. Blanks around it are dropped, as a header value may not begin or end
// with one. Text types without a charset are served as UTF-8, which is what
// files on a web site overwhelmingly are.
std::optional<std::string> storedTypeText(std::string_view text) {
  text = trim(text);
  auto mt = parseMediaType(text);
  if (!mt) return std::nullopt;
  bool hasCharset = std::any_of(mt->params.begin(), mt->params.end(), [](const auto& p) { return p.first == "charset"; });
  if (!text.starts_with("text/") || hasCharset) return std::string(text);
  mt->params.emplace_back("charset", "utf-8");
  return formatMediaType(std::move(*mt));
}

// ---- Reading the files ----------------------------------------------------

// Splits a byte stream into lines without their "\n" (and a "\r" before
// it). A line longer than the limit is dropped whole and reading goes on
// with the next one, so one bad line costs only itself.
class LineSplitter {
 public:
  template <class OnLine>
  void feed(std::string_view chunk, OnLine& onLine) {
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (nl != std::string_view::npos && pending_.empty() && !overlong_ && piece.size() <= kLimit) {
        emit(piece, onLine);  // the common case: a whole line inside the chunk
      } else {
        if (!overlong_ && pending_.size() + piece.size() > kLimit) {
          overlong_ = true;
          pending_.clear();
        }
        if (!overlong_) pending_.append(piece);
        if (nl == std::string_view::npos) return;
        if (!overlong_) emit(pending_, onLine);
        pending_.clear();
        overlong_ = false;
      }
      chunk.remove_prefix(nl + 1);
    }
  }

  // The last line need not end in "\n".
  template <class OnLine>
  void finish(OnLine& onLine) {
    if (!overlong_ && !pending_.empty()) emit(pending_, onLine);
    pending_.clear();
    overlong_ = false;
  }

 private:
  static constexpr std::size_t kLimit = TypeTables::kMaxLineLength;

  template <class OnLine>
  static void emit(std::string_view line, OnLine& onLine) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    onLine(line);
  }

  std::string pending_;
  bool overlong_ = false;
};

template <class OnLine>
void forEachLine(std::string_view content, OnLine onLine) {
  LineSplitter lines;
  lines.feed(content, onLine);
  lines.finish(onLine);
}

// False when the file cannot be opened. A read error ends the file early:
// the lines before it count, the unfinished one does not.
template <class OnLine>
bool forEachLineOfFile(std::string_view path, OnLine onLine) {
  UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  LineSplitter lines;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    if (n == 0) break;
    lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), onLine);
  }
  lines.finish(onLine);
  return true;
}

const TypeTables& systemTables() {
  // Built by the first lookup; concurrent first lookups wait for it, and
  // every later one reads the finished tables without a lock.
  static const TypeTables tables = TypeTables::load(kGlobFiles, kMimeTypesFiles);
  return tables;
}

}  // namespace

std::string lowerCaseExtension(std::string_view ext) {
  std::string out;
  out.reserve(ext.size());
  appendLowerCase(ext, out);
  return out;
}

TypeTables::TypeTables() {
  for (auto [ext, type] : kBuiltInTypes) {
    byExtension_.emplace(ext, type);
    byLowerExtension_.emplace(ext, type);
  }
}

TypeTables TypeTables::load(std::span<const std::string_view> globFiles,
                            std::span<const std::string_view> mimeTypesFiles) {
  TypeTables t;
  for (std::string_view path : globFiles)
    if (forEachLineOfFile(path, [&](std::string_view line) { t.addGlobLine(line); })) return t;
  for (std::string_view path : mimeTypesFiles)
    forEachLineOfFile(path, [&](std::string_view line) { t.addMimeTypesLine(line); });
  return t;
}

void TypeTables::addGlobs(std::string_view content) {
  forEachLine(content, [this](std::string_view line) { addGlobLine(line); });
}

void TypeTables::addMimeTypes(std::string_view content) {
  forEachLine(content, [this](std::string_view line) { addMimeTypesLine(line); });
}

// "weight:type:glob[:flags...]". Only plain "*.ext" globs name an
// extension; the weight matters to desktop file managers, not to us.
void TypeTables::addGlobLine(std::string_view line) {
  std::array<std::string_view, 3> fields;
  std::size_t count = 0;
  for (std::string_view rest = line; count < fields.size();) {
    std::size_t colon = rest.find(':');
    fields[count++] = rest.substr(0, colon);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (count < 3) return;
  auto [weight, type, glob] = fields;
  if (weight.empty() || weight.front() == '#') return;
  if (glob.size() < 3 || !glob.starts_with("*.")) return;
  std::string_view ext = glob.substr(1);
  if (ext.find_first_of("?*[") != std::string_view::npos) return;
  // The built-in list and earlier lines win.
  if (byExtension_.contains(ext)) return;
  add(ext, type);
}

// "type ext ext ... [# comment]". Later lines and files replace earlier
// registrations, the built-in list included.
void TypeTables::addMimeTypesLine(std::string_view line) {
  std::string_view type;
  std::vector<std::string_view> exts;
  for (std::string_view rest = line;;) {
    skipBlanks(rest);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size() && !isBlank(rest[end])) ++end;
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    if (type.empty()) {
      if (field.front() == '#') return;
      type = field;
    } else {
      if (field.front() == '#') break;
      exts.push_back(field);
    }
  }
  if (exts.empty()) return;
  auto stored = storedTypeText(type);
  if (!stored) return;
  for (std::string_view ext : exts) {
    std::string dotted = "." + std::string(ext);
    byExtension_.insert_or_assign(dotted, *stored);
    byLowerExtension_.insert_or_assign(lowerCaseExtension(dotted), *stored);
  }
}

void TypeTables::add(std::string_view ext, std::string_view type) {
  auto stored = storedTypeText(type);
  if (!stored) return;
  byExtension_.insert_or_assign(std::string(ext), *stored);
  byLowerExtension_.insert_or_assign(lowerCaseExtension(ext), *stored);
}

std::string_view TypeTables::lookup(std::string_view ext) const {
  if (ext.empty()) return {};
  if (auto it = byExtension_.find(ext); it != byExtension_.end()) return it->second;

  // Lower-case into a stack buffer so that lookups allocate nothing; only
  // absurdly long extensions fall back to the heap.
  char buffer[256];
  std::size_t length = 0;
  lowerCaseUtf8(ext, [&](char c) {
    if (length < sizeof buffer) buffer[length] = c;
    ++length;
  });
  std::string heap;
  std::string_view lower(buffer, std::min(length, sizeof buffer));
  if (length > sizeof buffer) {
    heap = lowerCaseExtension(ext);
    lower = heap;
  }
  if (auto it = byLowerExtension_.find(lower); it != byLowerExtension_.end()) return it->second;
  return {};
}

std::string_view typeByExtension(std::string_view ext) {
  // The tables never change once built, and a thread's requests mostly ask
  // for the extension its previous request did: that one answer is kept,
  // for extensions short enough to be kept without a heap block.
  struct Last {
    char ext[15];
    std::uint8_t length = 0xff;  // none kept yet
    std::string_view type;
  };
  thread_local Last last;
  if (ext.empty()) return {};
  if (ext.size() == last.length && std::memcmp(ext.data(), last.ext, ext.size()) == 0) return last.type;
  std::string_view type = systemTables().lookup(ext);
  if (ext.size() <= sizeof last.ext) {
    std::memcpy(last.ext, ext.data(), ext.size());
    last.length = static_cast<std::uint8_t>(ext.size());
    last.type = type;
  }
  return type;
}

std::string_view extensionOf(std::string_view baseName) {
  for (std::size_t i = baseName.size(); i-- > 0;) {
    if (baseName[i] == '.') return baseName.substr(i);
    if (baseName[i] == '/') break;
  }
  return {};
}

}  // namespace onesite::site
