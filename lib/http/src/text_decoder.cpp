/*
 * Decodes bytes in a web encoding to UTF-8. encoding_for_label maps a label to an Encoding; decode
 * picks a handler for it and appends the output to text, except for UTF-8, which a common routine
 * converts directly. run feeds a handler one byte at a time from a ByteQueue, appending U+FFFD for
 * each error, until it finishes; handlers that read past a character put bytes back on the queue's
 * small stack, which are read again before the rest of the input. Each decode call builds a fresh
 * decoder, so no state crosses calls.
 */
#include "http/text_decoder.hpp"

#include "common/utf8.hpp"
#include "encoding_tables.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <iterator>

// Each decoder below is the Encoding Standard's, step for step: a handler given one byte (or
// the end of the queue) that gives a code point, an error, "continue" or "finished", and may put
// bytes back at the front of the queue.
namespace http {
namespace {

using common::append_utf8;

// -1 lies outside 0..255, so no byte can be mistaken for it; read returns it on every call once
// the input is used up, so a handler that reports an error at the end is simply called with it
// again.
constexpr int kEnd = -1;  // end-of-queue
constexpr char32_t kReplacement = U'\uFFFD';

// Error makes run append one U+FFFD and go on; Finished ends the run; Continue just goes on, the
// handler having written any output itself.
enum class Step { Continue, Error, Finished };

// The input bytes with the bytes a handler restores in front of them.
class ByteQueue {
 public:
  // Only views the input, so the bytes must outlive the queue, as they do for the length of run.
  explicit ByteQueue(std::string_view bytes) : bytes_(bytes) {}

  // Restored bytes come first, newest on top, then the input, then kEnd on every later call.
  int read() {
    if (restored_count_ > 0) return restored_[--restored_count_];
    if (at_ == bytes_.size()) return kEnd;
    return static_cast<unsigned char>(bytes_[at_++]);
  }

  // Puts the bytes back so that the first of them is read next.
  void restore(std::initializer_list<int> bytes) {
    assert(restored_count_ + bytes.size() <= restored_.size() && "no decoder restores more");
    // Pushed last to first so the first listed ends on top: restore({a, b, c}) pushes c, b, a and
    // reads then give a, b, c.
    for (auto it = std::rbegin(bytes); it != std::rend(bytes); ++it) {
      assert(*it >= 0 && *it <= 0xFF);
      restored_[restored_count_++] = static_cast<unsigned char>(*it);
    }
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  std::array<unsigned char, 4> restored_{};  // a stack: the next byte is at the top
  std::size_t restored_count_ = 0;
};

bool is_ascii(int byte) { return byte >= 0 && byte <= 0x7F; }
bool in_range(int byte, int first, int last) { return byte >= first && byte <= last; }

// The standard's "process a queue": runs the handler until it reports finished.
template <typename Handler>
void run(Handler handler, std::string_view bytes, std::string& out) {
  // The handler is taken by value, so the stateful decoders keep their state in this copy for the
  // whole run.
  ByteQueue queue(bytes);
  for (;;) {
    Step step = handler(queue.read(), queue, out);
    if (step == Step::Finished) return;
    // An error does not stop decoding: the handler is called again with the next byte, restored
    // ones included.
    if (step == Step::Error) append_utf8(out, kReplacement);
  }
}

// Looks a pointer up in a dense index whose missing entries are 0.
template <std::size_t N>
std::optional<char32_t> index_code_point(const std::uint16_t (&index)[N], std::size_t pointer) {
  // Out-of-range pointers give std::nullopt too, so callers need not bound their computed
  // pointers; 0 cannot stand for a character in these tables.
  if (pointer >= N || index[pointer] == 0) return std::nullopt;
  return index[pointer];
}

class SingleByteDecoder {
 public:
  explicit SingleByteDecoder(const std::uint16_t* index) : index_(index) {}

  Step operator()(int byte, ByteQueue&, std::string& out) const {
    if (byte == kEnd) return Step::Finished;
    if (is_ascii(byte)) {
      out += static_cast<char>(byte);
      return Step::Continue;
    }
    // The index has one entry per byte 0x80 to 0xFF: 0x80 reads index_[0] and 0xFF index_[127]; 0
    // means the byte has no character.
    char32_t code_point = index_[byte - 0x80];
    if (code_point == 0) return Step::Error;
    append_utf8(out, code_point);
    return Step::Continue;
  }

 private:
  const std::uint16_t* index_;
};

std::optional<char32_t> gb18030_ranges_code_point(std::uint32_t pointer) {
  // These pointers have no character and 7457 has a fixed one; both are settled before the range
  // search.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
  if (pointer == 7457) return U'\uE7C7';
  const auto& ranges = encoding_tables::kGb18030Ranges;
  // upper_bound finds the first range starting after the pointer, so the one before it is the last
  // starting at or below it; kGb18030Ranges must be sorted by pointer.
  const auto* after =
      std::upper_bound(std::begin(ranges), std::end(ranges), pointer,
                       [](std::uint32_t value, const encoding_tables::Gb18030Range& range) {
                         return value < range.pointer;
                       });
  assert(after != std::begin(ranges) && "the first range starts at pointer 0");
  const auto& range = *(after - 1);
  // The offset into the range is added to its first code point: a range starting at pointer P with
  // code point C gives C + 5 for P + 5.
  return static_cast<char32_t>(range.code_point + pointer - range.pointer);
}

// gb18030's decoder, which is also GBK's.
class Gb18030Decoder {
 public:
  // A four-byte sequence is a lead 0x81..0xFE, a digit 0x30..0x39, a byte 0x81..0xFE and a digit;
  // a lead followed by anything but a digit is the two-byte form.
  Step operator()(int byte, ByteQueue& queue, std::string& out) {
    if (byte == kEnd) {
      if (first_ == 0 && second_ == 0 && third_ == 0) return Step::Finished;
      // A sequence cut off by the end gives one U+FFFD however many of its bytes were read.
      first_ = second_ = third_ = 0;
      return Step::Error;
    }
    if (third_ != 0) {
      if (!in_range(byte, 0x30, 0x39)) {
        // Only the lead is dropped: the other two bytes and this one are read again from the
        // start, so 0x81 0x30 0x81 0x20 gives U+FFFD, '0', another U+FFFD for 0x81, then the
        // space.
        queue.restore({second_, third_, byte});
        first_ = second_ = third_ = 0;
        return Step::Error;
      }
      // Each position is weighted by the count of values after it, 10 and 126: 0x81 0x30 0x81 0x30
      // gives pointer 0 and 0x82 0x30 0x81 0x30 gives 12600.
      auto pointer = static_cast<std::uint32_t>((first_ - 0x81) * (10 * 126 * 10) +
                                                (second_ - 0x30) * (10 * 126) +
                                                (third_ - 0x81) * 10 + byte - 0x30);
      first_ = second_ = third_ = 0;
      auto code_point = gb18030_ranges_code_point(pointer);
      if (!code_point) return Step::Error;
      append_utf8(out, *code_point);
      return Step::Continue;
    }
    if (second_ != 0) {
      if (in_range(byte, 0x81, 0xFE)) {
        third_ = byte;
        return Step::Continue;
      }
      queue.restore({second_, byte});
      first_ = second_ = 0;
      return Step::Error;
    }
    if (first_ != 0) {
      if (in_range(byte, 0x30, 0x39)) {
        second_ = byte;
        return Step::Continue;
      }
      int leading = first_;
      first_ = 0;
      // Trail 0x40..0x7E gives 0..62 and 0x80..0xFE gives 63..189, so each lead covers 190
      // pointers: 0x81 0x80 gives 63 and 0x82 0x40 gives 190.
      int offset = byte < 0x7F ? 0x40 : 0x41;
      std::optional<char32_t> code_point;
      if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0x80, 0xFE)) {
        auto pointer = static_cast<std::size_t>((leading - 0x81) * 190 + (byte - offset));
        code_point = index_code_point(encoding_tables::kGb18030, pointer);
      }
      if (code_point) {
        append_utf8(out, *code_point);
        return Step::Continue;
      }
      // An ASCII trail byte is read again as its own character: 0x81 0x20 gives U+FFFD and a
      // space.
      if (is_ascii(byte)) queue.restore({byte});
      return Step::Error;
    }
    if (is_ascii(byte)) {
      out += static_cast<char>(byte);
      return Step::Continue;
    }
    if (byte == 0x80) {
      append_utf8(out, U'\u20AC');
      return Step::Continue;
    }
    if (in_range(byte, 0x81, 0xFE)) {
      first_ = byte;
      return Step::Continue;
    }
    // 0xFF cannot start anything.
    return Step::Error;
  }

 private:
  // The bytes of an unfinished sequence in the order read, 0 meaning none yet.
  int first_ = 0;
  int second_ = 0;
  int third_ = 0;
};

// Pointers below kBig5First have no character, so kBig5 starts there; for pointers listed in
// kBig5Astral, which must be sorted, the 16-bit entry holds only the low bits and 0x20000 is
// added.
std::optional<char32_t> big5_code_point(std::size_t pointer) {
  using encoding_tables::kBig5;
  using encoding_tables::kBig5Astral;
  using encoding_tables::kBig5First;
  if (pointer < kBig5First) return std::nullopt;
  auto code_point = index_code_point(kBig5, pointer - kBig5First);
  if (!code_point) return std::nullopt;
  if (std::binary_search(std::begin(kBig5Astral), std::end(kBig5Astral), pointer)) {
    return 0x20000 + *code_point;
  }
  return code_point;
}

class Big5Decoder {
 public:
  Step operator()(int byte, ByteQueue& queue, std::string& out) {
    if (byte == kEnd) {
      if (leading_ == 0) return Step::Finished;
      leading_ = 0;
      return Step::Error;
    }
    if (leading_ != 0) {
      int leading = leading_;
      leading_ = 0;
      // Trail 0x40..0x7E gives 0..62 and 0xA1..0xFE gives 63..156, 157 pointers per lead: 0x81
      // 0xA1 gives 63 and 0x82 0x40 gives 157.
      int offset = byte < 0x7F ? 0x40 : 0x62;
      std::optional<char32_t> code_point;
      if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0xA1, 0xFE)) {
        auto pointer = static_cast<std::size_t>((leading - 0x81) * 157 + (byte - offset));
        // Pointers whose characters are two code points: no index can hold them.
        switch (pointer) {
          case 1133:
            append_utf8(out, U'\u00CA');
            append_utf8(out, U'\u0304');
            return Step::Continue;
          case 1135:
            append_utf8(out, U'\u00CA');
            append_utf8(out, U'\u030C');
            return Step::Continue;
          case 1164:
            append_utf8(out, U'\u00EA');
            append_utf8(out, U'\u0304');
            return Step::Continue;
          case 1166:
            append_utf8(out, U'\u00EA');
            append_utf8(out, U'\u030C');
            return Step::Continue;
          default:
            code_point = big5_code_point(pointer);
        }
      }
      if (code_point) {
        append_utf8(out, *code_point);
        return Step::Continue;
      }
      // As in gb18030, an ASCII trail byte is reread rather than swallowed with the error.
      if (is_ascii(byte)) queue.restore({byte});
      return Step::Error;
    }
    if (is_ascii(byte)) {
      out += static_cast<char>(byte);
      return Step::Continue;
    }
    if (in_range(byte, 0x81, 0xFE)) {
      leading_ = byte;
      return Step::Continue;
    }
    return Step::Error;
  }

 private:
  int leading_ = 0;
};

class EucJpDecoder {
 public:
  Step operator()(int byte, ByteQueue& queue, std::string& out) {
    if (byte == kEnd) {
      if (leading_ == 0) return Step::Finished;
      leading_ = 0;
      return Step::Error;
    }
    // 0x8E introduces half-width katakana: 0x8E 0xA1 gives U+FF61 and 0x8E 0xDF gives U+FF9F.
    if (leading_ == 0x8E && in_range(byte, 0xA1, 0xDF)) {
      leading_ = 0;
      append_utf8(out, static_cast<char32_t>(0xFF61 - 0xA1 + byte));
      return Step::Continue;
    }
    // 0x8F marks a three-byte character: the next byte becomes the lead and jis0212_ switches the
    // trail's lookup to kJis0212.
    if (leading_ == 0x8F && in_range(byte, 0xA1, 0xFE)) {
      jis0212_ = true;
      leading_ = byte;
      return Step::Continue;
    }
    if (leading_ != 0) {
      int leading = leading_;
      leading_ = 0;
      std::optional<char32_t> code_point;
      // A lead left over from 0x8E or 0x8F with a bad following byte fails this range check and
      // becomes an error.
      if (in_range(leading, 0xA1, 0xFE) && in_range(byte, 0xA1, 0xFE)) {
        // Both bytes span 0xA1..0xFE, 94 values each: 0xA1 0xA1 gives 0 and 0xB0 0xA1 gives 1410.
        auto pointer = static_cast<std::size_t>((leading - 0xA1) * 94 + byte - 0xA1);
        code_point = jis0212_ ? index_code_point(encoding_tables::kJis0212, pointer)
                              : index_code_point(encoding_tables::kJis0208, pointer);
      }
      // Cleared on every two-byte outcome so the next character is looked up in kJis0208 again.
      jis0212_ = false;
      if (code_point) {
        append_utf8(out, *code_point);
        return Step::Continue;
      }
      if (is_ascii(byte)) queue.restore({byte});
      return Step::Error;
    }
    if (is_ascii(byte)) {
      out += static_cast<char>(byte);
      return Step::Continue;
    }
    if (byte == 0x8E || byte == 0x8F || in_range(byte, 0xA1, 0xFE)) {
      leading_ = byte;
      return Step::Continue;
    }
    return Step::Error;
  }

 private:
  bool jis0212_ = false;
  int leading_ = 0;
};

class Iso2022JpDecoder {
 public:
  Step operator()(int byte, ByteQueue& queue, std::string& out) {
    switch (state_) {
      case State::Ascii:
        if (byte == 0x1B) return escape_start();
        // SO and SI (0x0E, 0x0F) are errors even in ASCII mode; emit clears output_.
        if (in_range(byte, 0x00, 0x7F) && byte != 0x0E && byte != 0x0F) return emit(out, byte);
        if (byte == kEnd) return Step::Finished;
        output_ = false;
        return Step::Error;
      case State::Roman:
        if (byte == 0x1B) return escape_start();
        // In Roman mode 0x5C and 0x7E become the yen sign and overline; other ASCII bytes stay
        // themselves.
        if (byte == 0x5C) return emit(out, U'\u00A5');
        if (byte == 0x7E) return emit(out, U'\u203E');
        if (in_range(byte, 0x00, 0x7F) && byte != 0x0E && byte != 0x0F) return emit(out, byte);
        if (byte == kEnd) return Step::Finished;
        output_ = false;
        return Step::Error;
      case State::Katakana:
        if (byte == 0x1B) return escape_start();
        // 0x21 gives U+FF61 and 0x5F gives U+FF9F.
        if (in_range(byte, 0x21, 0x5F)) return emit(out, 0xFF61 - 0x21 + byte);
        if (byte == kEnd) return Step::Finished;
        output_ = false;
        return Step::Error;
      case State::LeadingByte:
        if (byte == 0x1B) return escape_start();
        if (in_range(byte, 0x21, 0x7E)) {
          // A lead byte clears output_ even though nothing is written until its trail arrives.
          output_ = false;
          leading_ = byte;
          state_ = State::TrailingByte;
          return Step::Continue;
        }
        if (byte == kEnd) return Step::Finished;
        output_ = false;
        return Step::Error;
      case State::TrailingByte:
        // An escape in mid-character drops the lead with one error; the escape is then handled
        // from EscapeStart.
        if (byte == 0x1B) {
          state_ = State::EscapeStart;
          return Step::Error;
        }
        // The mode returns to LeadingByte before the trail is judged, so a bad pair still leaves
        // the decoder in the two-byte mode.
        state_ = State::LeadingByte;
        if (in_range(byte, 0x21, 0x7E)) {
          auto pointer = static_cast<std::size_t>((leading_ - 0x21) * 94 + byte - 0x21);
          auto code_point = index_code_point(encoding_tables::kJis0208, pointer);
          if (!code_point) return Step::Error;
          append_utf8(out, *code_point);
          return Step::Continue;
        }
        return Step::Error;
      case State::EscapeStart:
        if (byte == 0x24 || byte == 0x28) {
          leading_ = byte;
          state_ = State::Escape;
          return Step::Continue;
        }
        // The byte after ESC is read again in the mode in effect before; the U+FFFD stands for the
        // lone ESC. kEnd is not put back but is read again anyway.
        if (byte != kEnd) queue.restore({byte});
        output_ = false;
        state_ = output_state_;
        return Step::Error;
      case State::Escape: {
        int leading = leading_;
        leading_ = 0;
        std::optional<State> state;
        // ESC ( B, ESC ( J, ESC ( I, ESC $ @ and ESC $ B are the only sequences recognised; the
        // last two both choose the two-byte mode.
        if (leading == 0x28 && byte == 0x42) state = State::Ascii;
        if (leading == 0x28 && byte == 0x4A) state = State::Roman;
        if (leading == 0x28 && byte == 0x49) state = State::Katakana;
        if (leading == 0x24 && (byte == 0x40 || byte == 0x42)) state = State::LeadingByte;
        if (state) {
          state_ = output_state_ = *state;
          bool output = output_;
          output_ = true;
          // An escape right after another, with nothing written between, gives one U+FFFD but
          // still switches: ESC ( B ESC ( J errors on the second.
          return output ? Step::Error : Step::Continue;
        }
        // The bytes after ESC are put back, lead first, to be read in the previous mode; at the
        // end only the lead can be.
        if (byte == kEnd) {
          queue.restore({leading});
        } else {
          queue.restore({leading, byte});
        }
        output_ = false;
        state_ = output_state_;
        return Step::Error;
      }
    }
    return Step::Error;
  }

 private:
  enum class State { Ascii, Roman, Katakana, LeadingByte, TrailingByte, EscapeStart, Escape };

  Step escape_start() {
    state_ = State::EscapeStart;
    return Step::Continue;
  }

  Step emit(std::string& out, int code_point) {
    output_ = false;
    append_utf8(out, static_cast<char32_t>(code_point));
    return Step::Continue;
  }

  State state_ = State::Ascii;
  // The mode to return to when an escape sequence turns out invalid; it is never TrailingByte or
  // an escape state.
  State output_state_ = State::Ascii;
  int leading_ = 0;
  // True only right after a recognised escape sequence, until a character, a lead byte or an error
  // clears it.
  bool output_ = false;
};

class ShiftJisDecoder {
 public:
  Step operator()(int byte, ByteQueue& queue, std::string& out) {
    if (byte == kEnd) {
      if (leading_ == 0) return Step::Finished;
      leading_ = 0;
      return Step::Error;
    }
    if (leading_ != 0) {
      int leading = leading_;
      leading_ = 0;
      int offset = byte < 0x7F ? 0x40 : 0x41;
      // Leads 0x81..0x9F count from 0x81 and 0xE0..0xFC from 0xC1, so the two blocks run on
      // without a gap: 0x9F is lead 30 and 0xE0 lead 31.
      int leading_offset = leading < 0xA0 ? 0x81 : 0xC1;
      std::optional<char32_t> code_point;
      if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0x80, 0xFC)) {
        // 188 pointers per lead, trail 0x40..0x7E giving 0..62 and 0x80..0xFC 63..187: 0xE0 0x40
        // gives 31 × 188 = 5828.
        int pointer = (leading - leading_offset) * 188 + byte - offset;
        // Windows' end-user-defined characters, which the whole web decodes so.
        if (in_range(pointer, 8836, 10715)) {
          append_utf8(out, static_cast<char32_t>(0xE000 - 8836 + pointer));
          return Step::Continue;
        }
        code_point = index_code_point(encoding_tables::kJis0208, static_cast<std::size_t>(pointer));
      }
      if (code_point) {
        append_utf8(out, *code_point);
        return Step::Continue;
      }
      if (is_ascii(byte)) queue.restore({byte});
      return Step::Error;
    }
    if (is_ascii(byte) || byte == 0x80) {
      // ASCII bytes and 0x80 map to the code point of the same number.
      append_utf8(out, static_cast<char32_t>(byte));
      return Step::Continue;
    }
    if (in_range(byte, 0xA1, 0xDF)) {
      // Single bytes 0xA1..0xDF are half-width katakana, U+FF61..U+FF9F.
      append_utf8(out, static_cast<char32_t>(0xFF61 - 0xA1 + byte));
      return Step::Continue;
    }
    if (in_range(byte, 0x81, 0x9F) || in_range(byte, 0xE0, 0xFC)) {
      leading_ = byte;
      return Step::Continue;
    }
    return Step::Error;
  }

 private:
  int leading_ = 0;
};

class EucKrDecoder {
 public:
  Step operator()(int byte, ByteQueue& queue, std::string& out) {
    if (byte == kEnd) {
      if (leading_ == 0) return Step::Finished;
      leading_ = 0;
      return Step::Error;
    }
    if (leading_ != 0) {
      int leading = leading_;
      leading_ = 0;
      std::optional<char32_t> code_point;
      if (in_range(byte, 0x41, 0xFE)) {
        // Trail 0x41..0xFE gives 0..189 per lead: 0x81 0x41 gives 0 and 0x82 0x41 gives 190.
        auto pointer = static_cast<std::size_t>((leading - 0x81) * 190 + (byte - 0x41));
        code_point = index_code_point(encoding_tables::kEucKr, pointer);
      }
      if (code_point) {
        append_utf8(out, *code_point);
        return Step::Continue;
      }
      if (is_ascii(byte)) queue.restore({byte});
      return Step::Error;
    }
    if (is_ascii(byte)) {
      out += static_cast<char>(byte);
      return Step::Continue;
    }
    if (in_range(byte, 0x81, 0xFE)) {
      leading_ = byte;
      return Step::Continue;
    }
    return Step::Error;
  }

 private:
  int leading_ = 0;
};

// The replacement encoding hides content in an encoding that could be abused: a non-empty
// input gives one U+FFFD and nothing else.
class ReplacementDecoder {
 public:
  Step operator()(int byte, ByteQueue&, std::string&) {
    // Empty input ends at once with no output; otherwise the first byte gives the error and the
    // next call ends, whatever bytes remain.
    if (byte == kEnd || error_returned_) return Step::Finished;
    error_returned_ = true;
    return Step::Error;
  }

 private:
  bool error_returned_ = false;
};

class Utf16Decoder {
 public:
  explicit Utf16Decoder(bool big_endian) : big_endian_(big_endian) {}

  Step operator()(int byte, ByteQueue& queue, std::string& out) {
    if (byte == kEnd) {
      // An odd final byte or an unpaired leading surrogate gives one U+FFFD.
      if (leading_byte_ < 0 && leading_surrogate_ == 0) return Step::Finished;
      leading_byte_ = -1;
      leading_surrogate_ = 0;
      return Step::Error;
    }
    if (leading_byte_ < 0) {
      leading_byte_ = byte;
      return Step::Continue;
    }
    // Bytes 0x00 0x41 make unit 0x0041 big-endian and 0x4100 little-endian.
    char32_t unit = big_endian_ ? static_cast<char32_t>((leading_byte_ << 8) + byte)
                                : static_cast<char32_t>((byte << 8) + leading_byte_);
    leading_byte_ = -1;
    if (leading_surrogate_ != 0) {
      char32_t leading = leading_surrogate_;
      leading_surrogate_ = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // E.g. 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((leading - 0xD800) << 10) + (unit - 0xDC00));
        return Step::Continue;
      }
      int high = static_cast<int>(unit >> 8);
      int low = static_cast<int>(unit & 0xFF);
      if (big_endian_) {
        // The unit that broke the pair is put back in its original byte order, so it is decoded
        // afresh after the error.
        queue.restore({high, low});
      } else {
        queue.restore({low, high});
      }
      return Step::Error;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      leading_surrogate_ = unit;
      return Step::Continue;
    }
    // A trailing surrogate with no leading one before it.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return Step::Error;
    append_utf8(out, unit);
    return Step::Continue;
  }

 private:
  bool big_endian_;
  int leading_byte_ = -1;           // none while negative
  char32_t leading_surrogate_ = 0;  // none while 0
};

Step decode_x_user_defined(int byte, ByteQueue&, std::string& out) {
  if (byte == kEnd) return Step::Finished;
  if (is_ascii(byte)) {
    out += static_cast<char>(byte);
  } else {
    // Bytes 0x80..0xFF map to U+F780..U+F7FF, so this decoder never reports an error.
    append_utf8(out, static_cast<char32_t>(0xF780 + byte - 0x80));
  }
  return Step::Continue;
}

// The Encoding Standard's ASCII whitespace; vertical tab is not included.
bool is_ascii_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Only A..Z change, independent of locale, so every other byte passes through.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<Encoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  constexpr std::size_t kLongestLabel = 32;
  // A longer label is rejected before the copy, which keeps the copy inside the 32-byte buffer.
  if (label.size() > kLongestLabel) return std::nullopt;
  std::array<char, kLongestLabel> lower{};
  std::transform(label.begin(), label.end(), lower.begin(), ascii_lower);
  // key covers only the copied characters, not the rest of the zeroed buffer.
  std::string_view key(lower.data(), label.size());

  const auto& labels = encoding_tables::kLabels;
  // kLabels must be sorted by name for lower_bound, which lands on the first name not less than
  // the key.
  const auto* found = std::lower_bound(std::begin(labels), std::end(labels), key,
                                       [](const encoding_tables::Label& known,
                                          std::string_view wanted) { return known.name < wanted; });
  // Only an exact name counts: a key that is a prefix of a longer label lands on that label and is
  // rejected.
  if (found == std::end(labels) || found->name != key) return std::nullopt;
  return found->encoding;
}

// Appends to text without clearing it.
void decode(Encoding encoding, std::string_view bytes, std::string& text) {
  // Any encoding with a single-byte index is decoded through it, before the switch.
  if (const std::uint16_t* index = encoding_tables::single_byte_index(encoding)) {
    run(SingleByteDecoder(index), bytes, text);
    return;
  }
  switch (encoding) {
    case Encoding::Utf8: {
      // The standard's UTF-8 decoder replaces each maximal invalid subpart with one U+FFFD.
      common::append_utf8_replacing_invalid(text, bytes);
      return;
    }
    // GBK is decoded with the gb18030 decoder.
    case Encoding::Gbk:
    case Encoding::Gb18030:
      run(Gb18030Decoder(), bytes, text);
      return;
    case Encoding::Big5:
      run(Big5Decoder(), bytes, text);
      return;
    case Encoding::EucJp:
      run(EucJpDecoder(), bytes, text);
      return;
    case Encoding::Iso2022Jp:
      run(Iso2022JpDecoder(), bytes, text);
      return;
    case Encoding::ShiftJis:
      run(ShiftJisDecoder(), bytes, text);
      return;
    case Encoding::EucKr:
      run(EucKrDecoder(), bytes, text);
      return;
    case Encoding::Replacement:
      run(ReplacementDecoder(), bytes, text);
      return;
    case Encoding::Utf16Be:
    case Encoding::Utf16Le:
      run(Utf16Decoder(encoding == Encoding::Utf16Be), bytes, text);
      return;
    case Encoding::XUserDefined:
      run(decode_x_user_defined, bytes, text);
      return;
    default:
      // Reaching here means an Encoding value with neither an index nor a case.
      assert(false && "every single-byte encoding has an index");
  }
}

}  // namespace http
