#include "base/content_sniff.hpp"
namespace onesite {
std::string_view detectContentType(std::span<const unsigned char>) { return "application/octet-stream"; }
}
