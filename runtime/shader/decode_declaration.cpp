// Vertex shader declarations: stream selectors, vertex elements, skips and
// constant blocks, accepted only in the conservative form the device maps.

#include <array>
#include <new>

#include "runtime/core/log.h"
#include "runtime/shader/token_decoder.h"

namespace vorla::shader {
namespace {

// Bytes an element takes in its stream, indexed by the token's type field. The table's length is
// also the limit for accepted types.
constexpr std::array<uint32_t, 8> kStreamTypeBytes = {4, 8, 12, 16, 4, 4, 4, 8};
constexpr uint32_t kDeclarationEnd = 0xFFFFFFFFu;
// Lies outside the selectable streams 0 to 15, so it cannot be mistaken for one.
constexpr uint32_t kNoStream = 0xFFFFFFFFu;
constexpr uint32_t kDeclarationConstantRegisters = 96;

// Builds a fresh result, so a refusal carries no elements or constants from the tokens before it.
// `offset` counts tokens, not bytes.
DecodedDeclaration refused(DecodeReason code, size_t offset, uint32_t token, const char* reason,
                           bool log) {
  DecodedDeclaration result;
  result.status = DecodeStatus::failure(code, static_cast<uint32_t>(offset), token, reason);
  if (log) {
    log_message(LogLevel::Error, "shader decode kind=%s code=%s offset=%zu token=%08x reason=%s",
                "declaration", decode_reason_name(code), offset, token, reason);
  }
  return result;
}

// Walks the tokens once, choosing a branch by the top three bits; a branch either refuses the
// whole declaration or moves `i` forward. `stream` is the stream that data tokens currently
// extend, and `selector_pending` stays set until a selector has been followed by data.
DecodedDeclaration decode(const uint32_t* tokens, size_t count, bool log) {
  if (count == 0) {
    return refused(DecodeReason::EmptyInput, 0, 0, "declaration END token missing", log);
  }
  if (count > kMaxDecodeTokens) {
    return refused(DecodeReason::TokenLimit, 0, 0, "input exceeds decoder token budget", log);
  }
  const bool trace = log && log_level_enabled(LogLevel::Trace);
  DecodedDeclaration result;
  uint32_t stream = kNoStream;
  bool selector_pending = false;
  size_t i = 0;
  while (i < count) {
    const uint32_t t = tokens[i];
    const uint32_t kind = t >> 29;
    // Tested before the kinds, since END is one exact word; other words with the same top bits are
    // refused at the bottom of the loop.
    if (t == kDeclarationEnd) {
      if (selector_pending) {
        return refused(DecodeReason::InvalidDeclaration, i, t, "stream selector has no stream data", log);
      }
      // END must be the last word supplied: with count 5 and END at index 3, the refusal names
      // index 4.
      if (i + 1 != count) {
        return refused(DecodeReason::TrailingTokens, i + 1, tokens[i + 1],
                       "tokens follow declaration END", log);
      }
      result.tokens.assign(tokens, tokens + count);
      if (log) {
        log_message(LogLevel::Debug,
                    "shader declaration decoded tokens=%zu elements=%zu constants=%zu streams=%04x "
                    "inputs=%04x",
                    count, result.elements.size(), result.constants.size(),
                    static_cast<unsigned>(result.stream_mask), static_cast<unsigned>(result.input_mask));
      }
      return result;
    }
    // A zero word is a NOP. It leaves the selected stream and the pending selector as they are, so
    // it may stand between a selector and its data.
    if (t == 0) {
      ++i;
      continue;
    }
    if (kind == 1) {
      if (t & 0x10000000u) {
        return refused(DecodeReason::UnsupportedDeclaration, i, t, "tessellator streams are not decoded", log);
      }
      if (t & 0x0FFFFFF0u) {
        return refused(DecodeReason::ReservedBits, i, t, "stream selector reserved bits are nonzero", log);
      }
      if (selector_pending) {
        return refused(DecodeReason::InvalidDeclaration, i, t, "previous stream selector has no data", log);
      }
      // 0x20000002 has kind 1 and selects stream 2, which sets mask bit 4.
      const uint32_t s = t & 0xF;
      // With each stream selected at most once, its extent grows in a single run and the element
      // offsets stay in ascending order.
      if (result.stream_mask & (1u << s)) {
        return refused(DecodeReason::UnsupportedDeclaration, i, t,
                       "repeated stream selector is outside conservative declaration subset", log);
      }
      result.stream_mask = static_cast<uint16_t>(result.stream_mask | (1u << s));
      stream = s;
      selector_pending = true;
      ++i;
      continue;
    }
    if (kind == 2) {
      // A constant block clears the selection, so data after one needs a new selector.
      if (stream == kNoStream) {
        return refused(DecodeReason::InvalidDeclaration, i, t,
                       "stream data requires a contiguous selected stream", log);
      }
      if (t & 0x10000000u) {
        if (t & 0x0FF0FFFFu) {
          return refused(DecodeReason::ReservedBits, i, t, "skip reserved bits are nonzero", log);
        }
        // The skip field counts four-byte words: 0x50030000 adds 12 bytes. A skip also counts as
        // the data a pending selector waits for.
        result.stream_extents[stream] += 4 * ((t >> 16) & 0xF);
      } else {
        if (t & 0x0FF0FFF0u) {
          return refused(DecodeReason::ReservedBits, i, t, "vertex element reserved bits are nonzero", log);
        }
        const uint32_t type = (t >> 16) & 0xF;
        if (type >= kStreamTypeBytes.size()) {
          return refused(DecodeReason::UnsupportedDeclaration, i, t,
                         "vertex element type is outside the eight D3D8 stream types", log);
        }
        const uint32_t r = t & 0xF;
        if (result.input_mask & (1u << r)) {
          return refused(DecodeReason::UnsupportedDeclaration, i, t,
                         "repeated input register is outside conservative declaration subset", log);
        }
        // The extent before this element is its byte offset. In a new stream, type 2 (12 bytes)
        // followed by type 4 (4 bytes) gives offsets 0 and 12 and leaves the extent at 16.
        result.elements.push_back(DeclarationElement{static_cast<uint8_t>(stream), static_cast<uint8_t>(r),
                                                     static_cast<uint8_t>(type), result.stream_extents[stream]});
        result.stream_extents[stream] += kStreamTypeBytes[type];
        result.input_mask = static_cast<uint16_t>(result.input_mask | (1u << r));
        if (trace) {
          log_message(LogLevel::Trace,
                      "shader declaration element offset=%zu stream=%d input=%u type=%u extent=%u", i,
                      static_cast<int>(stream), r, type, result.stream_extents[stream]);
        }
      }
      selector_pending = false;
      ++i;
      continue;
    }
    if (selector_pending) {
      return refused(DecodeReason::InvalidDeclaration, i, t,
                     "stream selector must be followed by stream data or NOP", log);
    }
    // Any token that is not stream data or NOP ends the current stream's run.
    stream = kNoStream;
    if (kind == 4) {
      if (t & 0x01FFFF80u) {
        return refused(DecodeReason::ReservedBits, i, t, "constant declaration reserved bits are nonzero", log);
      }
      const uint32_t first = t & 0x7F;
      // 0x84000005 names 2 registers from c5 on, so 8 payload words follow and `i` moves on by 9.
      const uint32_t n = (t >> 25) & 0xF;
      // `first` is tested first, so the subtraction cannot wrap. From c94 on, 2 registers fit and
      // 3 do not.
      if (first >= kDeclarationConstantRegisters || n > kDeclarationConstantRegisters - first) {
        return refused(DecodeReason::InvalidRegister, i, t, "declaration constants exceed c0 through c95", log);
      }
      // Compares the whole payload with the words left after this token, before the loop reads
      // one. `i < count` keeps the subtraction from wrapping.
      if (4 * static_cast<size_t>(n) > count - i - 1) {
        return refused(DecodeReason::Truncated, i, t, "constant payload exceeds supplied declaration span", log);
      }
      // A count of 0 adds nothing and passes over the token alone. Registers named by more than
      // one block get an entry for each, in token order.
      for (uint32_t k = 0; k < n; ++k) {
        DeclarationConstant constant;
        constant.register_index = static_cast<uint8_t>(first + k);
        for (size_t w = 0; w < 4; ++w) constant.words[w] = tokens[i + 1 + 4 * k + w];
        result.constants.push_back(constant);
      }
      if (trace) {
        log_message(LogLevel::Trace, "shader declaration constants offset=%zu first=%u count=%u", i, first, n);
      }
      i += 1 + 4 * static_cast<size_t>(n);
      continue;
    }
    if (kind == 3 || kind == 5) {
      return refused(DecodeReason::UnsupportedDeclaration, i, t,
                     "tessellator and extension declarations require separate support", log);
    }
    return refused(DecodeReason::InvalidDeclaration, i, t, "unknown declaration token or malformed NOP/END", log);
  }
  // The span ran out without END, so the reported offset is the token count and no token is named.
  return refused(DecodeReason::MissingEnd, count, 0, "declaration END is missing inside supplied token span", log);
}

}  // namespace

// The vectors in decode can throw, and an exception leaving a noexcept function would end the
// process, so a failed allocation becomes a refusal.
DecodedDeclaration decode_vertex_declaration(const uint32_t* tokens, size_t count, bool log) noexcept {
  try {
    return decode(tokens, count, log);
  } catch (const std::bad_alloc&) {
    // What was decoded so far is gone with the unwound result; a refusal
    // allocates nothing.
    return refused(DecodeReason::OutOfMemory, 0, 0, "allocation failed while decoding declaration", log);
  }
}

}  // namespace vorla::shader
