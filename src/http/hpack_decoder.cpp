/*
 * Turns header block fragments into calls of the sink, as a state machine that can stop after any
 * byte and resume with the next fragment. decodeFragment() consumes bytes as step_ directs. A
 * finished integer goes to integerRead() and a finished string to stringRead(), which choose the
 * next step, emit fields and change the table. Both return an empty text for success; any other
 * text goes through fail(). Fragments must come in order, since the step and the table carry over
 * between calls.
 */
#include "http/hpack_decoder.hpp"

#include <algorithm>

namespace onesite::http::hpack {
namespace {

// At most a lowest and a final value since the previous block.
constexpr int kMaxSizeUpdates = 2;

constexpr std::string_view kIntegerOverflow = "integer overflow";
constexpr std::string_view kBadHuffman = "invalid Huffman code";

// Scratch grown past this for one long field is let go when its block ends.
constexpr std::size_t kKeepCapacity = 4 * 1024;

// Name and value of wire index `index` (1-based), or an error.
std::string_view lookUp(const DynamicTable& table, std::uint32_t index, Field& out) {
  // Only an indexed field gets here with 0: for a literal, integerRead() takes 0 to mean that the
  // name follows as a string.
  if (index == 0) return "index 0";
  if (index <= kStaticEntries) {
    out = staticField(index);
    return {};
  }
  // The subtraction cannot wrap, as static indexes have returned above. With 61 static entries,
  // wire index 62 is entry 0, the newest, and needs a count of at least 1.
  if (index - kStaticEntries > table.count()) return "index beyond the tables";
  out = table.at(index - kStaticEntries - 1);
  return {};
}

}  // namespace

Decoder::Decoder() : table_(kTableLimit) {}

// Keeps only a view of the reason, so callers must pass text that lives as long as the program, as
// the literals here do.
DecodeResult Decoder::fail(std::string_view why) {
  error_ = why;
  return {why};
}

// anyField_ is set even when the sink has stopped listening, so a size update after a field is
// still refused.
void Decoder::emit(std::string_view name, std::string_view value, FieldSink& sink) {
  anyField_ = true;
  if (emitting_) emitting_ = sink.field(name, value);
}

DecodeResult Decoder::decodeFragment(std::span<const std::uint8_t> in, bool endOfBlock, FieldSink& sink) {
  if (!error_.empty()) return {error_};
  std::size_t pos = 0;
  while (pos < in.size()) {
    switch (step_) {
      case Step::start: {
        // The first byte says which representation follows and carries the
        // prefix of its first integer; it is read again as such below.
        const std::uint8_t first = in[pos];
        // The byte is looked at without advancing pos. For example 0x82 is an indexed field with
        // index 2, and 0x44 a literal to be indexed whose name is that of entry 4.
        if (first & 0x80) {
          kind_ = Kind::indexed;
          prefixBits_ = 7;
        } else if ((first & 0xe0) == 0x20) {
          if (anyField_) return fail("size update after a field");
          if (++sizeUpdates_ > kMaxSizeUpdates) return fail("more than two size updates");
          kind_ = Kind::sizeUpdate;
          prefixBits_ = 5;
        } else {
          // 01 with incremental indexing (6-bit index), 0000 without indexing
          // and 0001 never indexed (4-bit index).
          kind_ = Kind::literal;
          indexing_ = (first & 0x40) != 0;
          prefixBits_ = indexing_ ? 6 : 4;
        }
        step_ = Step::index;
        integerBegun_ = false;
        break;
      }
      case Step::index:
      case Step::nameLength:
      case Step::valueLength: {
        const std::uint8_t b = in[pos++];
        IntegerStatus s;
        if (!integerBegun_) {
          integerBegun_ = true;
          // The top bit of a length's first byte is the Huffman flag, outside the 7-bit prefix:
          // 0x85 means five bytes of Huffman code. In an index byte that bit belongs to the
          // representation, so huffman_ is left alone.
          if (step_ != Step::index) huffman_ = (b & 0x80) != 0;
          s = integer_.start(b, prefixBits_);
        } else {
          s = integer_.next(b);
        }
        // A status that is neither overflow nor ok means more bytes are needed: the step stays,
        // and the next byte goes to integer_.next(), perhaps in a later call.
        if (s == IntegerStatus::overflow) return fail(kIntegerOverflow);
        if (s == IntegerStatus::ok) {
          if (std::string_view e = integerRead(sink); !e.empty()) return fail(e);
        }
        break;
      }
      case Step::name:
      case Step::value: {
        // Takes what this fragment has of the string: with 10 bytes due and 4 at hand, n is 4 and
        // 6 stay due. n is at least 1, because integerRead() finishes empty strings itself, so the
        // loop always advances.
        const std::size_t n = std::min<std::size_t>(stringLeft_, in.size() - pos);
        const auto bytes = in.subspan(pos, n);
        pos += n;
        stringLeft_ -= static_cast<std::uint32_t>(n);
        std::string& into = step_ == Step::name ? name_ : value_;
        std::string_view whole;
        if (huffman_) {
          // stringLeft_ counts coded bytes, while `into` receives decoded ones, so the two lengths
          // differ.
          if (!huffmanState_.feed(bytes, into)) return fail(kBadHuffman);
          whole = into;
        } else if (step_ == Step::value && stringLeft_ == 0 && into.empty()) {
          // The whole value lies in this fragment: the sink sees it in place.
          // (A name is always copied: its value may come in a later fragment.)
          whole = {reinterpret_cast<const char*>(bytes.data()), n};
        } else {
          into.append(reinterpret_cast<const char*>(bytes.data()), n);
          whole = into;
        }
        if (stringLeft_ == 0) {
          if (std::string_view e = stringRead(whole, sink); !e.empty()) return fail(e);
        }
        break;
      }
    }
  }
  // Only Step::start lies between fields; a block ending in any other step was cut inside one.
  if (endOfBlock) {
    switch (step_) {
      case Step::start: break;
      case Step::index: return fail("truncated integer");
      case Step::nameLength:
      case Step::valueLength: return fail(integerBegun_ ? "truncated string length" : "block ends before a string");
      case Step::name:
      case Step::value: return fail("string beyond the block");
    }
    // These rules hold per block, so they are reset here and not between fragments.
    sizeUpdates_ = 0;
    anyField_ = false;
    emitting_ = true;
    for (std::string* scratch : {&name_, &value_})
      if (scratch->capacity() > kKeepCapacity) std::string().swap(*scratch);
  }
  return {};
}

// The integer in hand is complete.
std::string_view Decoder::integerRead(FieldSink& sink) {
  const std::uint32_t v = integer_.value();
  auto expectString = [this](Step next) {
    step_ = next;
    integerBegun_ = false;
    prefixBits_ = 7;
  };
  switch (step_) {
    case Step::index: {
      if (kind_ == Kind::sizeUpdate) {
        // The table's capacity is kTableLimit, and setMaxSize() requires a size within it, so the
        // check must come first.
        if (v > kTableLimit) return "size update above the limit";
        table_.setMaxSize(v);
        ++tableChanges_;
        step_ = Step::start;
        return {};
      }
      if (v == 0 && kind_ == Kind::literal) {
        expectString(Step::nameLength);
        return {};
      }
      Field f;
      if (std::string_view e = lookUp(table_, v, f); !e.empty()) return e;
      if (kind_ == Kind::indexed) {
        emit(f.name, f.value, sink);
        step_ = Step::start;
        return {};
      }
      fieldName_ = f.name;
      // Without indexing nothing is inserted before the field is emitted, so a view into the table
      // lasts long enough. Static names are not touched by an insert either.
      if (indexing_ && v > kStaticEntries) {
        name_.assign(f.name);
        fieldName_ = name_;
      }
      expectString(Step::valueLength);
      return {};
    }
    case Step::nameLength:
    case Step::valueLength: {
      const bool name = step_ == Step::nameLength;
      (name ? name_ : value_).clear();
      step_ = name ? Step::name : Step::value;
      stringLeft_ = v;
      huffmanState_ = HuffmanDecoder();
      // An empty string has no bytes to wait for. Left to the loop, one at the end of a block
      // would be reported as running beyond it.
      if (v == 0) return stringRead(name ? name_ : value_, sink);
      return {};
    }
    default: return {};
  }
}

// The string in hand is complete.
std::string_view Decoder::stringRead(std::string_view whole, FieldSink& sink) {
  // Every byte may have been accepted and the code still be unfinished at the string's end.
  if (huffman_ && !huffmanState_.complete()) return kBadHuffman;
  if (step_ == Step::name) {
    fieldName_ = name_;
    step_ = Step::valueLength;
    integerBegun_ = false;
    prefixBits_ = 7;
    return {};
  }
  emit(fieldName_, whole, sink);
  if (indexing_) {
    // Counted whatever insert() returns, since an entry too large to add still empties the table.
    table_.insert(fieldName_, whole);
    ++tableChanges_;
  }
  step_ = Step::start;
  return {};
}

std::size_t Decoder::unfinishedFieldSize() const {
  if (step_ == Step::start || kind_ != Kind::literal) return 0;
  std::size_t size = DynamicTable::kEntryOverhead;
  // A literal counts 32 from its first byte. With a 6-byte name and 100 value bytes decoded so far
  // the result is 138.
  switch (step_) {
    case Step::name: size += name_.size(); break;
    case Step::valueLength: size += fieldName_.size(); break;
    case Step::value: size += fieldName_.size() + value_.size(); break;
    default: break;
  }
  return size;
}

std::size_t Decoder::heldBytes() const { return name_.capacity() + value_.capacity() + table_.heldBytes(); }

}  // namespace onesite::http::hpack
