/*
 * Copies a shader or declaration token stream into a vector the result owns, frame by frame. Each
 * pass reads the token at the current end of the copy, has the framing functions size the frame
 * from it, checks the budgets and reads the rest, until an End frame. The vector's size is also
 * the read position in the blob. A refusal returns a fresh result, so no partial words come with
 * it.
 */
#include "runtime/shader/token_capture.h"

#include <new>

#include "runtime/core/log.h"
#include "runtime/shader/framing.h"

namespace vorla::shader {
namespace {

constexpr size_t kInitialReservation = 256;

const char* kind_name(bool is_declaration) { return is_declaration ? "declaration" : "program"; }

ApiShaderCapture refused(bool is_declaration, bool log, DecodeReason code, size_t offset, uint32_t token,
                         const char* reason) {
  if (log) {
    log_message(LogLevel::Error, "shader API capture rejected: kind=%s code=%s offset=%zu token=%08x reason=%s",
                kind_name(is_declaration), decode_reason_name(code), offset, token, reason);
  }
  ApiShaderCapture result;
  result.status = DecodeStatus::failure(code, static_cast<uint32_t>(offset), token, reason);
  return result;
}

ApiShaderCapture capture(const uint32_t* blob, bool is_declaration, bool log, DecodeMode mode,
                         const TokenReader& reader) {
  const DecodeMode framing_mode = is_declaration ? DecodeMode::Device : mode;
  // A reader without a function counts as a failed read, so the caller gets InaccessibleInput
  // instead of a null call.
  auto read = [&](size_t index, uint32_t* destination, size_t count) {
    return reader.read != nullptr && reader.read(reader.context, blob, index, destination, count);
  };
  ApiShaderCapture result;
  result.words.reserve(kInitialReservation);
  uint32_t version = 0;
  if (!is_declaration) {
    if (!read(0, &version, 1)) {
      return refused(is_declaration, log, DecodeReason::InaccessibleInput, 0, 0, "version token is unreadable");
    }
    // Framing the version together with END lets a bad version be refused before any word after it
    // is read.
    const Frame check = frame_program_token(version, kEndToken, framing_mode);
    if (!check.status.ok) {
      return refused(is_declaration, log, check.status.code, 0, version, check.status.reason);
    }
    result.words.push_back(version);
  }
  size_t instructions = 0;
  for (;;) {
    const size_t h = result.words.size();
    if (h >= kMaxDecodeTokens) {
      return refused(is_declaration, log, DecodeReason::TokenLimit, h, 0, "END missing within capture budget");
    }
    uint32_t token = 0;
    if (!read(h, &token, 1)) {
      return refused(is_declaration, log, DecodeReason::InaccessibleInput, h, 0, "framing token is unreadable");
    }
    const Frame frame = is_declaration ? frame_declaration_token(token)
                                       : frame_program_token(version, token, framing_mode);
    if (!frame.status.ok) {
      return refused(is_declaration, log, frame.status.code, h, frame.status.token, frame.status.reason);
    }
    const size_t r = frame.words;
    // h is below kMaxDecodeTokens here, so the subtraction cannot wrap.
    if (r > kMaxDecodeTokens - h) {
      return refused(is_declaration, log, DecodeReason::TokenLimit, h, token, "framed payload exceeds capture budget");
    }
    // Declarations never reach the increment and log zero instructions; a count equal to the limit
    // is still accepted.
    if (!is_declaration && frame.kind == FrameKind::Instruction && ++instructions > kMaxDecodedInstructions) {
      return refused(is_declaration, log, DecodeReason::InstructionLimit, h, token,
                     "instruction count exceeds capture budget");
    }
    // r counts the token already read, so it must be at least 1 or r - 1 would wrap. With h = 1
    // and r = 3 the copy grows to 4 words and words 2 and 3 are read. The resize comes first
    // because it may move the storage.
    result.words.resize(h + r);
    result.words[h] = token;
    if (!read(h + 1, result.words.data() + h + 1, r - 1)) {
      return refused(is_declaration, log, DecodeReason::InaccessibleInput, h, token, "framed payload is unreadable");
    }
    // Tested after the copy, so END is the last captured word.
    if (frame.kind == FrameKind::End) break;
  }
  if (log) {
    log_message(LogLevel::Debug, "shader API captured: kind=%s words=%zu instructions=%zu owned=1",
                kind_name(is_declaration), result.words.size(), instructions);
  }
  return result;
}

}  // namespace

ApiShaderCapture capture_shader_tokens(const uint32_t* blob, bool is_declaration, bool log, DecodeMode mode,
                                       const TokenReader& reader) noexcept {
  try {
    return capture(blob, is_declaration, log, mode, reader);
  } catch (const std::bad_alloc&) {
    return refused(is_declaration, log, DecodeReason::OutOfMemory, 0, 0, "shader capture allocation failed");
  }
}

}  // namespace vorla::shader
