/*
 * Finds predefined header fields by index, or by name and value. A second table, computed at
 * compile time, maps each distinct name to its first entry, so a search hashes the name, probes to
 * that entry and then walks the neighbours that share the name. Both tables are constant, so
 * look-ups share no mutable state and need no locks.
 */
#include "http/hpack_static_table.hpp"

#include <array>

namespace onesite::http::hpack {
namespace {

// An entry's position is the index that peers send, so none may be moved, inserted or dropped.
constexpr std::array<Field, kStaticEntries + 1> kTable = {{
    {"", ""},  // index 0 is not a field
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
}};

// Names hash into an open-addressing table of the first index of each
// distinct name; entries sharing a name are adjacent in kTable.
constexpr std::size_t kSlots = 128;

constexpr std::uint32_t hashName(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return h;
}

// A slot holding 0 is empty, which works because index 0 is not a field. The 52 distinct names
// leave 76 of the 128 slots empty, so every probe comes to an end.
constexpr std::array<std::uint8_t, kSlots> makeSlots() {
  std::array<std::uint8_t, kSlots> slots{};
  for (std::size_t i = 1; i <= kStaticEntries; ++i) {
    // Only the first entry of a run gets a slot: :method is stored as 2, and 3 is skipped.
    if (kTable[i].name == kTable[i - 1].name) continue;
    std::size_t s = hashName(kTable[i].name) % kSlots;
    while (slots[s] != 0) s = (s + 1) % kSlots;
    slots[s] = static_cast<std::uint8_t>(i);
  }
  return slots;
}
constexpr std::array<std::uint8_t, kSlots> kSlotsByName = makeSlots();

}  // namespace

Field staticField(std::size_t index) { return kTable[index]; }

StaticMatch findStatic(std::string_view name, std::string_view value) {
  StaticMatch m;
  // Probes in the same order as makeSlots, so reaching an empty slot proves that the name is
  // absent.
  for (std::size_t s = hashName(name) % kSlots; kSlotsByName[s] != 0; s = (s + 1) % kSlots) {
    std::size_t i = kSlotsByName[s];
    if (kTable[i].name != name) continue;
    m.name = static_cast<std::uint8_t>(i);
    // For :status, 404 the walk goes from 8 to 13 and gives name 8, field 13. For :status, 201 it
    // leaves the run at 15, so field stays 0.
    for (; i <= kStaticEntries && kTable[i].name == name; ++i) {
      if (kTable[i].value == value) {
        m.field = static_cast<std::uint8_t>(i);
        break;
      }
    }
    break;
  }
  return m;
}

}  // namespace onesite::http::hpack
