// Header blocks from arbitrary bytes, decoded in sequence on one connection.
// Besides memory errors, it traps when the table goes wrong or out of step:
// a second decoder whose sink stops early must end with the same table, and
// the fields re-encoded by our encoder must decode to themselves with both
// tables alike. They are re-encoded twice, field by field and as a whole
// block (which copies the bytes of a like block before it), into encoders
// that must stay alike; every other block is encoded again as a repeat. As all
// of those share the table code, the decoded fields also go into a bare table
// that is compared with a plain list after each insert.
//
// Input: blocks, each after a 2-byte big-endian header whose low 14 bits are
// the block's length (cut at the end of the input) and whose top 2 bits, if
// not 0, pick a table size the peer announces to our encoder first. A header
// with length 0 and a size only announces.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/hpack_decoder.hpp"
#include "http/hpack_encoder.hpp"

namespace {

using namespace onesite::http::hpack;
using Fields = std::vector<std::pair<std::string, std::string>>;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Collect final : Decoder::FieldSink {
  Fields fields;
  std::size_t stopAfter = SIZE_MAX;
  bool field(std::string_view name, std::string_view value) override {
    fields.emplace_back(name, value);
    return fields.size() < stopAfter;
  }
};

bool sameTable(const DynamicTable& a, const DynamicTable& b) {
  if (a.count() != b.count() || a.size() != b.size() || a.maxSize() != b.maxSize()) return false;
  for (std::size_t i = 0; i < a.count(); ++i)
    if (a.at(i).name != b.at(i).name || a.at(i).value != b.at(i).value) return false;
  return true;
}

// The table as a plain list.
struct Model {
  std::deque<std::pair<std::string_view, std::string_view>> entries;  // newest first; views into `fields`
  std::size_t size = 0;
  std::size_t maxSize = Decoder::kTableLimit;

  void evictTo(std::size_t limit) {
    for (; size > limit; entries.pop_back()) size -= entries.back().first.size() + entries.back().second.size() + 32;
  }
  void insert(std::string_view name, std::string_view value) {
    const std::size_t entrySize = name.size() + value.size() + 32;
    if (entrySize > maxSize) return evictTo(0);
    evictTo(maxSize - entrySize);
    entries.emplace_front(name, value);
    size += entrySize;
  }
  bool same(const DynamicTable& t) const {
    if (t.count() != entries.size() || t.size() != size || t.maxSize() != maxSize) return false;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (t.at(i).name != entries[i].first || t.at(i).value != entries[i].second) return false;
    return true;
  }
};

void checkSizes(const DynamicTable& t) {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < t.count(); ++i) sum += t.at(i).name.size() + t.at(i).value.size() + 32;
  check(sum == t.size() && t.size() <= t.maxSize() && t.maxSize() <= Decoder::kTableLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint32_t kAnnounced[] = {0, 0, 256, 65536};
  Decoder decoder, stopping, second;
  Encoder encoder, whole;
  std::string reencoded, asBlock;
  std::vector<Field> blockFields;
  DynamicTable bare(Decoder::kTableLimit);
  Model model;
  std::deque<Fields> kept;  // what the model's views point into
  std::span<const std::uint8_t> in(data, size);
  for (std::size_t pos = 0, n = 0; pos + 2 <= in.size(); ++n) {
    const unsigned header = in[pos] << 8 | in[pos + 1];
    pos += 2;
    const std::size_t len = std::min<std::size_t>(header & 0x3fff, in.size() - pos);
    auto block = in.subspan(pos, len);
    pos += len;
    if (header >> 14 != 0) {
      encoder.setPeerTableSize(kAnnounced[header >> 14]);
      whole.setPeerTableSize(kAnnounced[header >> 14]);
      model.maxSize = std::min(kAnnounced[header >> 14], Decoder::kTableLimit);
      model.evictTo(model.maxSize);
      bare.setMaxSize(static_cast<std::uint32_t>(model.maxSize));
      if (len == 0) continue;
    }

    Collect all;
    const DecodeResult r = decoder.decode(block, all);
    Collect few;
    few.stopAfter = n % 3;
    check(stopping.decode(block, few).ok() == r.ok());
    if (!r.ok()) return 0;  // a connection error: nothing follows
    check(sameTable(decoder.table(), stopping.table()));
    check(few.fields.size() <= std::max<std::size_t>(few.stopAfter, 1));
    checkSizes(decoder.table());

    reencoded.clear();
    encoder.beginBlock(reencoded);
    for (const auto& [name, value] : all.fields) encoder.field(name, value, reencoded);
    Collect again;
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(reencoded.data()), reencoded.size());
    check(second.decode(bytes, again).ok());
    check(again.fields == all.fields);
    check(sameTable(encoder.table(), second.table()));
    checkSizes(second.table());

    blockFields.clear();
    for (const auto& [name, value] : all.fields) blockFields.push_back({name, value});
    for (int round = 0; round < (n % 2 ? 2 : 1); ++round) {
      asBlock.clear();
      whole.block(blockFields, asBlock);
      if (round == 0) {
        check(asBlock == reencoded);
        check(sameTable(encoder.table(), whole.table()));
        continue;
      }
      // The repeat, decoded by the decoder that follows `whole`.
      reencoded.clear();
      encoder.beginBlock(reencoded);
      for (const auto& [name, value] : all.fields) encoder.field(name, value, reencoded);
      check(asBlock == reencoded);
      Collect repeat;
      bytes = std::span(reinterpret_cast<const std::uint8_t*>(asBlock.data()), asBlock.size());
      check(second.decode(bytes, repeat).ok());
      check(repeat.fields == all.fields);
      check(sameTable(whole.table(), second.table()));
    }

    const Fields& fields = kept.emplace_back(std::move(all.fields));
    for (const auto& [name, value] : fields) {
      bare.insert(name, value);
      model.insert(name, value);
      check(model.same(bare));
    }
  }
  return 0;
}
