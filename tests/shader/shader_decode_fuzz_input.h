#pragma once
// The input of the shader decode fuzz target, shared with the writer of its
// seeds: which stream the words are (a program of a given version, a program
// with its own version word, or a vertex declaration), the decoding mode, the
// pixel import's options, the fragment emitter's sample signature and
// options, then the token words. Any bytes decode: a field past the end
// reads 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/ir/shader/module.h"
#include "runtime/shader/pixel/pixel_import.h"
#include "runtime/shader/pixel/semantic_fragment.h"

namespace vorla::shader::fuzz {

// The version word the target puts before a program's words, so that the
// fuzzer spends its time inside the instruction rules.
inline constexpr uint32_t kDecodeFuzzVersions[] = {0xFFFE0101, 0xFFFF0101, 0xFFFF0102, 0xFFFF0103,
                                                   0xFFFF0104, 0xFFFE0200, 0xFFFE0201, 0xFFFE0300,
                                                   0xFFFF0200, 0xFFFF0201, 0xFFFF0300};
inline constexpr uint8_t kDecodeFuzzVersionCount = sizeof kDecodeFuzzVersions / sizeof kDecodeFuzzVersions[0];
// The dialects after the versions.
inline constexpr uint8_t kRawProgram = kDecodeFuzzVersionCount;
inline constexpr uint8_t kDeclaration = kDecodeFuzzVersionCount + 1;
inline constexpr uint8_t kDialectCount = kDecodeFuzzVersionCount + 2;

// Flags.
inline constexpr uint8_t kAnalysisMode = 1;
inline constexpr uint8_t kLinkedInputs = 2;  // the emitter's linked input ABI and 256 uniform rows
inline constexpr uint8_t kSoftShadow = 4;

inline constexpr size_t kDecodeFuzzHeaderBytes = 2 + sizeof(PixelImportOptions) + 8 + 3;

struct ShaderDecodeFuzzCase {
  uint8_t dialect = 0;  // taken modulo kDialectCount
  uint8_t flags = 0;
  PixelImportOptions import{};
  // Per sampler slot: shape in bits 0-1, projected in bit 2, the projection
  // component in bits 3-5.
  std::array<uint8_t, 8> samples{};
  uint8_t resident_mask = 0;
  uint8_t mixed_sign_mask = 0;
  uint8_t receiver_output = 0;
  std::vector<uint32_t> words;  // after the version word the dialect supplies

  // A whole program (version word first) under the dialect of its version.
  static ShaderDecodeFuzzCase program(const std::vector<uint32_t>& tokens) {
    ShaderDecodeFuzzCase c;
    c.dialect = kRawProgram;
    for (uint8_t i = 0; i < kDecodeFuzzVersionCount; ++i) {
      if (!tokens.empty() && tokens[0] == kDecodeFuzzVersions[i]) c.dialect = i;
    }
    c.words.assign(tokens.begin() + (c.dialect == kRawProgram ? 0 : 1), tokens.end());
    return c;
  }

  bool declaration() const { return dialect % kDialectCount == kDeclaration; }

  // The stream the decoder reads.
  std::vector<uint32_t> stream() const {
    std::vector<uint32_t> out;
    if (dialect % kDialectCount < kDecodeFuzzVersionCount) out.push_back(kDecodeFuzzVersions[dialect % kDialectCount]);
    out.insert(out.end(), words.begin(), words.end());
    return out;
  }

  ir::shader::SampleSignature signature() const {
    ir::shader::SampleSignature signature;
    for (size_t i = 0; i < samples.size(); ++i) {
      signature.entries[i].shape = samples[i] & 3;
      signature.entries[i].projected = (samples[i] >> 2) & 1;
      signature.entries[i].projection_component = (samples[i] >> 3) & 7;
    }
    return signature;
  }

  // The masks the program was bound under are the emitter's too.
  PixelGlslOptions emitter_options() const {
    static constexpr uint32_t kLocations[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    PixelGlslOptions options;
    options.individual_samplers = 1;
    options.available_coordinates = import.available_coordinates;
    options.available_samplers = import.available_samplers;
    options.signed_sources_available = import.signed_sources_available;
    options.signed_sources_unrestricted = import.signed_sources_unrestricted;
    options.soft_shadow = flags & kSoftShadow ? 1 : 0;
    options.resident_mask = resident_mask;
    options.mixed_sign_mask = mixed_sign_mask;
    options.receiver_output = receiver_output;
    if (flags & kLinkedInputs) {
      options.native_input_locations = kLocations;
      options.constant_abi = kConstantAbiUniforms256;
    }
    return options;
  }

  std::vector<uint8_t> encode() const {
    std::vector<uint8_t> out{dialect, flags};
    const auto* options = reinterpret_cast<const uint8_t*>(&import);
    out.insert(out.end(), options, options + sizeof import);
    out.insert(out.end(), samples.begin(), samples.end());
    out.insert(out.end(), {resident_mask, mixed_sign_mask, receiver_output});
    for (const uint32_t word : words)
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
    return out;
  }

  static ShaderDecodeFuzzCase decode(const uint8_t* data, size_t size) {
    size_t at = 0;
    const auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    ShaderDecodeFuzzCase c;
    c.dialect = byte();
    c.flags = byte();
    uint8_t options[sizeof(PixelImportOptions)];
    for (uint8_t& b : options) b = byte();
    std::memcpy(&c.import, options, sizeof options);
    for (uint8_t& sample : c.samples) sample = byte();
    c.resident_mask = byte();
    c.mixed_sign_mask = byte();
    c.receiver_output = byte();
    c.words.resize((size - at) / 4);
    if (!c.words.empty()) std::memcpy(c.words.data(), data + at, c.words.size() * sizeof(uint32_t));
    return c;
  }
};

}  // namespace vorla::shader::fuzz
