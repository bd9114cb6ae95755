#include "site/dir_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace onesite::site {

namespace {

bool isDirectory(DIR* dir, const dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  // Some file systems leave the type out of the entry; ask for the entry
  // itself, never for what a link points to.
  struct stat st {};
  return ::fstatat(::dirfd(dir), e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Bytes that stay as they are in a link; every other byte is escaped.
bool keptInLink(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("-_.~$&+,/:;=@", c) != nullptr;
}

}  // namespace

void DirReader::Closer::operator()(DIR* d) const { ::closedir(d); }

std::error_code DirReader::open(int dirFd) {
  // The stream gets a duplicate so the caller keeps its descriptor.
  int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return {errno, std::generic_category()};
  dir_.reset(::fdopendir(dup));
  if (!dir_) {
    int err = errno;
    ::close(dup);
    return {err, std::generic_category()};
  }
  return {};
}

std::error_code DirReader::read(std::vector<DirEntry>& out, std::size_t max, bool& done) {
  done = false;
  for (std::size_t n = 0; n < max;) {
    errno = 0;
    const dirent* e = ::readdir(dir_.get());
    if (e == nullptr) {
      if (errno != 0) return {errno, std::generic_category()};
      done = true;
      return {};
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), isDirectory(dir_.get(), *e)});
    ++n;
  }
  return {};
}

void sortByName(std::vector<DirEntry>& entries) {
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values: no locale, upper case before lower case.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

void appendEscapedText(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

void appendLink(std::string_view displayName, std::string& out) {
  if (displayName == "*") {
    out.push_back('*');
    return;
  }
  std::size_t start = out.size();
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : displayName) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInLink(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  // A colon before the first slash would make the link read as a scheme.
  std::string_view link = std::string_view(out).substr(start);
  std::string_view head = link.substr(0, link.find('/'));
  if (head.find(':') != std::string_view::npos) out.insert(start, "./");
}

namespace {

constexpr std::string_view kPageStart = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
constexpr std::string_view kPageEnd = "</pre>\n";

}  // namespace

void ListingPage::appendPiece(std::size_t i, std::string& out) const {
  if (i == 0) out.append(kPageStart);
  if (!entries_.empty()) {
    const DirEntry& e = entries_[i];
    // The name as shown, in a per-thread buffer: a page waiting for its
    // client holds no copy of it.
    thread_local std::string display;
    display.assign(e.name);
    if (e.isDirectory) display.push_back('/');
    out.append("<a href=\"");
    appendLink(display, out);
    out.append("\">");
    appendEscapedText(display, out);
    out.append("</a>\n");
  }
  if (i + 1 == pieces()) out.append(kPageEnd);
}

void appendListingPage(const std::vector<DirEntry>& entries, std::string& out) {
  ListingPage page(entries);
  page.fill(out, SIZE_MAX, SIZE_MAX);
}

}  // namespace onesite::site
