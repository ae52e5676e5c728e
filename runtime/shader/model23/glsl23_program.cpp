// Assembly of a model 2/3 program: option checks, the interface, the
// register file with its read functions, one GLSL function per subroutine
// and main.

#include <new>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/shader/glsl/fragment_snippets.h"
#include "runtime/shader/glsl/glsl_text.h"
#include "runtime/shader/glsl/pixel_output_snippets.h"
#include "runtime/shader/model23/glsl23_emitter.h"
#include "runtime/shader/model23/model23_tokens.h"

namespace vorla::shader {
namespace {

using namespace model23;

// Turns a prepared shader model 2 or 3 program into GLSL 450 text, or into a status that says why
// it was refused. emit_glsl23 builds an emitter whose emit checks the options, then appends the
// interface, the register file, the subroutines and main, in that order because GLSL needs names
// declared before use. The interface step fills per-register masks that emit_main reads again to
// copy inputs in and outputs out, so both must number registers alike. Refusals store a status in
// failure_ and return false, while text past the budget throws EmissionLimit, which emit_glsl23
// converts to a status.
constexpr uint32_t kReceiverSurfaceBinding = 24;
// The ReceiverNormal block in emit_interface spells this binding as a literal 25 inside its GLSL
// string, so the two have to change together.
constexpr uint32_t kReceiverNormalBinding = 25;
// Upper bound on the budget a caller may ask for, in bytes of generated text (1 MiB).
constexpr uint32_t kMaxSourceBudget = 1048576;
// Writes eight digits, highest nibble first, with an unsigned suffix: 0x3f800000 becomes
// "0x3f800000u". Passing constants as bit patterns keeps values such as NaN and negative zero
// exact, which decimal text might not.
std::string hex_word(uint32_t value) {
  static constexpr const char* kDigits = "0123456789abcdef";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text.push_back(kDigits[(value >> shift) & 15]);
  return text + "u";
}

}  // namespace

// Starts with each register at the location of its own number, inputs 0 to 15 and outputs 0 to 11.
// A caller can set an output to -1 to leave it out of the interface; a live input must keep a
// valid location.
Glsl23Options::Glsl23Options() {
  for (int32_t i = 0; i < 16; ++i) input_locations[static_cast<size_t>(i)] = i;
  for (int32_t i = 0; i < 12; ++i) output_locations[static_cast<size_t>(i)] = i;
}

// Only the address of the options is kept, so they must outlive the emitter.
Glsl23Emitter::Glsl23Emitter(const PreparedProgram23& prepared, const Glsl23Options& options)
    : prepared_(prepared), options_(&options) {}

// Throws before touching text_, so the buffer never passes the budget. The first comparison guards
// the subtraction in the second against unsigned wraparound. With a budget of 100 and 90 bytes
// written, a piece of 10 fits and one of 11 throws.
void Glsl23Emitter::append(std::string_view text) {
  const size_t budget = options_->source_budget;
  if (text_.size() > budget || text.size() > budget - text_.size()) throw EmissionLimit{};
  text_.append(text);
}

// Records the failure at the token offset of the given instruction, or at 0 when the index is past
// the end. It returns false so that a caller can fail and return in one statement.
bool Glsl23Emitter::fail(size_t instruction, DecodeReason code, const char* reason) {
  const std::vector<DecodedInstruction>& instructions = prepared_.program.instructions;
  const uint32_t offset = instruction < instructions.size() ? instructions[instruction].token_offset : 0;
  failure_ = DecodeStatus::failure(code, offset, 0, reason);
  return false;
}

// A negative option selects the stage default, 3 for pixel and 2 for vertex, so the two stages can
// share a descriptor set without sharing this slot.
uint32_t Glsl23Emitter::constant_binding() const {
  return options_->constant_binding >= 0 ? static_cast<uint32_t>(options_->constant_binding) : (pixel() ? 3u : 2u);
}
// Sampler n is bound at this base plus n. The defaults give pixel samplers 4 to 19 and vertex
// samplers 20 to 35, which keeps the stages apart.
uint32_t Glsl23Emitter::sampler_binding_base() const {
  return options_->sampler_binding_base >= 0 ? static_cast<uint32_t>(options_->sampler_binding_base)
                                             : (pixel() ? 4u : 20u);
}
// Base for the second binding given to samplers in mixed_sign_sampler_mask. By default pixel
// sampler 3 has its ordinary binding at 7 and its mixed one at 29.
uint32_t Glsl23Emitter::mixed_sampler_binding_base() const {
  return options_->mixed_sampler_binding_base >= 0 ? static_cast<uint32_t>(options_->mixed_sampler_binding_base)
                                                   : (pixel() ? 26u : 42u);
}
bool Glsl23Emitter::has_receiver_output() const {
  return pixel() && (options_->receiver_output == 1 || options_->receiver_output == 2);
}

// Option and interface refusals belong to no single instruction, so they report the start of the
// program, or 0 when it has no instructions.
uint32_t Glsl23Emitter::first_offset() const {
  const std::vector<DecodedInstruction>& instructions = prepared_.program.instructions;
  return instructions.empty() ? 0 : instructions.front().token_offset;
}

bool Glsl23Emitter::refuse_options(DecodeReason code, const char* reason) {
  failure_ = DecodeStatus::failure(code, first_offset(), 0, reason);
  return false;
}

// Colour 0 is left out on purpose: the modes that call this can work with a single colour output
// but not with further ones.
bool Glsl23Emitter::writes_extra_colors() const {
  const Program23Interface& io = prepared_.interface;
  return io.pixel_color_written[1] || io.pixel_color_written[2] || io.pixel_color_written[3];
}

// Rejects option combinations before any text is produced. It also sets float_constant_limit_,
// which emit_register_file later writes into read_c, so it has to run first.
bool Glsl23Emitter::check_options() {
  const Glsl23Options& o = *options_;
  const Program23Interface& io = prepared_.interface;
  const bool depth = io.depth_written != 0;
  const bool receiver_kind = o.receiver_output != 0;
  const bool authored_varying = o.authored_normal_varying_location != -1;
  if (o.thin_surface && (!pixel() || depth))
    return refuse_options(DecodeReason::UnsupportedDeclaration,
                          "thin surface response requires original fragment raster depth");
  // Reprojection replaces the vertex position in main, so it is limited to vertex programs that
  // have neither a receiver output nor an authored normal varying.
  if (o.position_reprojection && (pixel() || receiver_kind || authored_varying))
    return refuse_options(DecodeReason::UnsupportedDeclaration,
                          "POSITION reproject requires plain native vertex output");
  if (o.forward_sun && (!pixel() || receiver_kind || o.depth_winner || depth))
    return refuse_options(DecodeReason::UnsupportedDeclaration,
                          "forward Sun requires plain native fragment without shader-written depth");
  if (o.forward_sun && writes_extra_colors())
    return refuse_options(DecodeReason::UnsupportedDeclaration, "forward Sun requires one native color output");
  if (o.depth_winner && (!pixel() || receiver_kind))
    return refuse_options(DecodeReason::InvalidOperand, "scalar depth winner requires plain native fragment output");
  if (o.depth_winner && writes_extra_colors())
    return refuse_options(DecodeReason::UnsupportedDeclaration, "scalar depth winner conflicts with native MRT output");
  // A sampler base of at most 240 keeps the last of 16 samplers at or below binding 255, the same
  // ceiling the constant buffer has.
  if (o.source_budget == 0 || o.source_budget > kMaxSourceBudget || o.descriptor_set > 3 || constant_binding() > 255 ||
      sampler_binding_base() > 240)
    return refuse_options(DecodeReason::InvalidOperand, "GLSL output/descriptor options exceed compiler limits");
  if (receiver_kind && o.receiver_output <= 2 && !pixel())
    return refuse_options(DecodeReason::InvalidOperand, "receiver output is a fragment-only ABI");
  if (o.receiver_output > 2)
    return refuse_options(DecodeReason::InvalidOperand, "unknown auxiliary receiver output ABI");
  // The receiver blocks use fixed bindings, so the program's own resources must be in set 0, where
  // the collision checks that follow are meaningful.
  if (receiver_kind && o.descriptor_set != 0)
    return refuse_options(DecodeReason::InvalidOperand, "receiver output requires the shared descriptor set");
  if (receiver_kind && depth)
    return refuse_options(DecodeReason::UnsupportedDeclaration,
                          "receiver output cannot accompany shader-written depth");
  if (receiver_kind && writes_extra_colors())
    return refuse_options(DecodeReason::UnsupportedDeclaration, "native MRT conflicts with receiver output");
  if (receiver_kind && constant_binding() == kReceiverSurfaceBinding)
    return refuse_options(DecodeReason::InvalidOperand, "native constant buffer collides with receiver buffer");
  if (o.receiver_output == 2 && constant_binding() == kReceiverNormalBinding)
    return refuse_options(DecodeReason::InvalidOperand, "native constant buffer collides with receiver normal buffer");
  const uint16_t used = io.samplers_read;
  const uint16_t mixed = o.mixed_sign_sampler_mask;
  // A mixed-sign sampler must be one the program reads and must not also be a shadow sampler. If
  // samplers 0 and 2 are read (mask 5), a mixed mask of 4 passes and a mask of 2 is refused.
  if (mixed_sampler_binding_base() > 240 || (mixed & o.shadow_sampler_mask) || (mixed & ~used))
    return refuse_options(DecodeReason::InvalidOperand, "invalid mixed-sign sampler specialization");
  if (o.shadow_sampler_mask & o.resident_sampler_mask)
    return refuse_options(DecodeReason::UnsupportedDeclaration, "resident depth sampling is not qualified");
  // Vertex programs get 256 float constants, model 3 pixel programs 224 and model 2 pixel programs
  // 32. A model 2 pixel program that reads c31 therefore passes, while one that reads c32 is
  // refused.
  float_constant_limit_ = !pixel() ? 256 : (major() == 3 ? 224 : 32);
  for (size_t flat = float_constant_limit_; flat < kFlatConstantCount; ++flat)
    if (io.float_constants_read.test(flat))
      return refuse_options(DecodeReason::UnsupportedDeclaration, "shader exceeds the hardware float-constant ABI");
  // Definitions are checked apart from reads, since a constant can be defined beyond the limit
  // without being read directly.
  for (const ConstantDefinition23& definition : prepared_.definitions)
    if (definition.register_type == kRegConst && definition.register_number >= float_constant_limit_)
      return refuse_options(DecodeReason::UnsupportedDeclaration, "shader definition exceeds float-constant ABI");
  return true;
}

// Declares inputs, outputs and samplers and fills the masks main relies on. Vertex and model 3
// pixel inputs are indexed by register. Model 2 pixel inputs use 0 and 1 for colours and 2 to 9
// for texture coordinates. Model 2 vertex outputs use 0 and 1 for colours, 2 to 9 for texture
// coordinates and 10 for fog.
bool Glsl23Emitter::emit_interface() {
  const Glsl23Options& o = *options_;
  const Program23Interface& io = prepared_.interface;
  auto refuse = [&](const char* reason, DecodeReason code = DecodeReason::InvalidDeclaration) {
    failure_ = DecodeStatus::failure(code, first_offset(), 0, reason);
    return false;
  };
  // One bit per location taken. Native inputs, the authored normal and pixel fog are all tested
  // against this word, hence the limit of 31.
  uint32_t used_locations = 0;
  if (!pixel()) {
    if (o.position_reprojection)
      append(
          "layout(std140,set=1,binding=0) uniform VorlaPositionReproject { vec4 rows[4]; vec4 raster; } "
          "vorla_position;\n");
    input_masks_ = io.input_read;
    for (const DeclarationRecord23& d : prepared_.declarations) {
      // With relative addressing the register read is known only at run time, so every declared
      // component has to be kept live, not just those seen in direct reads.
      if (d.register_type == kRegInput && io.relative_inputs && d.register_number < 16)
        input_masks_[d.register_number] |= d.mask;
      if (d.register_type == kRegOutput && major() == 3 && d.register_number < 12) {
        if (d.usage == kUsagePosition && d.usage_index == 0) position_register_ = d.register_number;
        if (d.usage == kUsagePointSize && d.usage_index == 0) point_size_register_ = d.register_number;
        output_masks_[d.register_number] |= d.mask;
      }
    }
    // emit_main uses position_register_ as an array index without testing it again, so a missing
    // position must stop here.
    if (major() == 3 && position_register_ < 0) return refuse("VS3 output has no POSITION0 semantic");
    if (major() != 3) {
      output_masks_[0] = io.color_written[0];
      output_masks_[1] = io.color_written[1];
      for (size_t n = 0; n < 8; ++n) output_masks_[2 + n] = io.output_written[n];
      output_masks_[10] = io.fog_written;
    }
  } else if (major() == 3) {
    for (const DeclarationRecord23& d : prepared_.declarations) {
      if (d.register_type != kRegInput || d.register_number >= 16) continue;
      // Without relative addressing, declared components that are not read are dropped. A
      // declaration of xyzw (15) with only xy read (3) leaves mask 3.
      input_masks_[d.register_number] |= io.relative_inputs ? d.mask : (d.mask & io.input_read[d.register_number]);
      if (d.centroid) input_centroid_[d.register_number] |= d.mask;
    }
  } else {
    input_masks_[0] = io.input_read[0];
    input_masks_[1] = io.input_read[1];
    // Both model 2 colour inputs are interpolated at the centroid in full, whatever the
    // declarations say; texture coordinates are only where declared so.
    input_centroid_[0] = input_centroid_[1] = 0xF;
    for (size_t n = 0; n < 8; ++n) input_masks_[2 + n] = io.texture_read[n];
    for (const DeclarationRecord23& d : prepared_.declarations)
      if (d.register_type == kRegAddressOrTexture && d.centroid && d.register_number < 8)
        input_centroid_[2 + d.register_number] |= d.mask;
  }
  // Only live registers claim a location, so unused ones may keep duplicate or invalid entries in
  // the map.
  for (size_t i = 0; i < 16; ++i) {
    if (input_masks_[i] == 0) continue;
    const int32_t location = o.input_locations[i];
    if (location < 0 || location >= 32 || (used_locations & (1u << location)))
      return refuse("input location is missing, duplicated or exceeds 31");
    used_locations |= 1u << location;
    input_mask_ |= static_cast<uint16_t>(1u << i);
    // Pixel inputs are split into scalars so that each component can carry its own centroid
    // qualifier and unread ones vanish. Register 2 with mask 3 at location 4 gives input_2_x and
    // input_2_y at components 0 and 1.
    if (pixel()) {
      for (uint32_t c = 0; c < 4; ++c) {
        if ((input_masks_[i] & (1u << c)) == 0) continue;
        append("layout(location=" + glsl_decimal(static_cast<uint32_t>(location)) + ",component=" + glsl_decimal(c) +
               ") " + ((input_centroid_[i] & (1u << c)) ? "centroid " : "") + "in float input_" + glsl_decimal(i) +
               "_" + kComponentLetters[c] + ";\n");
      }
    } else {
      append("layout(location=" + glsl_decimal(static_cast<uint32_t>(location)) + ") in vec4 input_" + glsl_decimal(i) +
             ";\n");
    }
  }
  // A value of -1 turns the authored normal off. Otherwise a vertex program emits it as an extra
  // varying and reads its transform from set 0, binding 25, which is why another set or a constant
  // buffer at that binding is refused.
  const int32_t varying = o.authored_normal_varying_location;
  if (!pixel() && varying != -1) {
    const int32_t source = o.authored_normal_location;
    const int32_t reuse = o.authored_normal_reuse_register;
    if (source < 0 || source > 15 || varying < 0 || varying > 15 || o.descriptor_set != 0 ||
        o.constant_binding == static_cast<int32_t>(kReceiverNormalBinding))
      return refuse("invalid linked authored normal interface");
    // With no register to reuse, the normal gets its own vertex input at a free location. With
    // one, that register must be live and already mapped to the same location, because main then
    // reads input_N.xyz in place of a new attribute.
    if (reuse == -1) {
      if (used_locations & (1u << source)) return refuse("authored normal input collides with native input");
      append("layout(location=" + glsl_decimal(static_cast<uint32_t>(source)) + ") in vec3 vorla_source_normal;\n");
      input_mask_ |= static_cast<uint16_t>(1u << (source % 16));
    } else if (reuse < 0 || reuse > 15 || input_masks_[static_cast<size_t>(reuse)] == 0 ||
               o.input_locations[static_cast<size_t>(reuse)] != source) {
      return refuse("authored normal reuse lacks matching native input");
    }
    // The whole output map is searched, including registers the program does not write. Under the
    // default map a varying at 11 is refused even if output 11 is unused, while 12 is accepted.
    for (int32_t location : o.output_locations)
      if (location == varying) return refuse("authored normal varying collides with native output");
    if (varying == o.fog_location) return refuse("authored normal varying collides with fog");
    append("layout(location=" + glsl_decimal(static_cast<uint32_t>(varying)) +
           ") out vec4 vorla_relative_normal;\nlayout(std140,set=0,binding=25) uniform ReceiverNormal {vec4 "
           "object_to_relative_normal_rows[3];uvec4 control;} receiver_normal;\n");
  }
  if (pixel()) {
    const int32_t fog = o.fog_location;
    // Separate fog exists only for model 2, so any fog location other than -1 is refused for model
    // 3.
    if (fog != -1) {
      if (major() == 3 || fog < 0 || fog > 31 || (used_locations & (1u << fog)))
        return refuse("invalid legacy fog input location");
      append("layout(location=" + glsl_decimal(static_cast<uint32_t>(fog)) + ") in vec2 legacy_fog;\n");
    }
    if (o.receiver_output == 2 && varying != -1 &&
        (varying > 15 || varying < 0 || (used_locations & (1u << varying)) || varying == fog))
      return refuse("authored normal varying collides with native pixel input");
    for (uint32_t n = 0; n < 4; ++n)
      if (io.pixel_color_written[n])
        append("layout(location=" + glsl_decimal(n) + ") out vec4 pixel_" + glsl_decimal(n) + ";\n");
    if (o.depth_winner) append(kDepthWinnerDeclarationsGlsl);
    if (o.forward_sun) append(sun_block_glsl(o.sun_separate != 0));
    if (has_receiver_output()) append(receiver_surface_glsl(0));
    if (o.receiver_output == 2) append(linked_authored_normal_glsl(varying));
  } else {
    uint32_t used_outputs = 0;
    for (size_t i = 0; i < 12; ++i) {
      const int32_t location = o.output_locations[i];
      // A register mapped to -1 is still written to o[] and can be used in main; it merely gets no
      // varying. The fog code, for example, reads o[10] whether or not register 10 is exported.
      if (output_masks_[i] == 0 || location == -1) continue;
      if (location < 0 || location >= 32 || (used_outputs & (1u << location)))
        return refuse("output locations duplicate or exceed 31");
      used_outputs |= 1u << location;
      output_mask_ |= static_cast<uint16_t>(1u << i);
      for (uint32_t c = 0; c < 4; ++c)
        if (output_masks_[i] & (1u << c))
          append("layout(location=" + glsl_decimal(static_cast<uint32_t>(location)) + ",component=" + glsl_decimal(c) +
                 ") out float output_" + glsl_decimal(i) + "_" + kComponentLetters[c] + ";\n");
    }
    const int32_t fog = o.fog_location;
    if (fog != -1) {
      if (major() == 3 || fog < 0 || fog > 31 || (used_outputs & (1u << fog)))
        return refuse("invalid legacy fog output location");
      // The fog mode is a specialization constant, so it can be chosen at pipeline creation
      // without generating new text. Its default of 0 yields zero fog values in main.
      append("layout(constant_id=1) const uint fog_mode=0u;\nlayout(location=" +
             glsl_decimal(static_cast<uint32_t>(fog)) + ") out vec2 legacy_fog;\n");
    }
  }
  const uint32_t set = o.descriptor_set;
  const uint32_t base = sampler_binding_base();
  const uint32_t mixed_base = mixed_sampler_binding_base();
  sampler_mask_ = io.samplers_read;
  for (uint32_t n = 0; n < 16; ++n) {
    if ((sampler_mask_ & (1u << n)) == 0) continue;
    const uint32_t binding = base + n;
    if (binding == constant_binding())
      return refuse("sampler binding collides with constant buffer", DecodeReason::InvalidOperand);
    // The receiver bindings are reserved only when their blocks are declared. A vertex program
    // with an authored normal and the default base of 20 therefore cannot use sampler 5, which
    // would land on 25.
    if ((has_receiver_output() && binding == kReceiverSurfaceBinding) ||
        ((o.receiver_output == 2 || (!pixel() && varying != -1)) && binding == kReceiverNormalBinding))
      return refuse("sampler binding collides with receiver buffer", DecodeReason::InvalidOperand);
    const uint8_t kind = io.sampler_types[n];
    const char* kind_type =
        kind == kSamplerType2d ? "sampler2D" : (kind == kSamplerTypeCube ? "samplerCube" : "sampler3D");
    // Hardware comparison needs sampler2DShadow. Soft shadowing keeps the ordinary sampler type,
    // so its code can read the texture without a built-in comparison.
    const bool shadow = pixel() && (o.shadow_sampler_mask & (1u << n)) && !o.soft_shadow;
    append("layout(set=" + glsl_decimal(set) + ",binding=" + glsl_decimal(binding) + ") uniform " +
           (shadow ? "sampler2DShadow" : kind_type) + " s" + glsl_decimal(n) + ";\n");
    if (o.mixed_sign_sampler_mask & (1u << n)) {
      const uint32_t mixed = mixed_base + n;
      if (mixed == constant_binding() || mixed == kReceiverSurfaceBinding || mixed == kReceiverNormalBinding)
        return refuse("mixed sampler binding collides with buffer", DecodeReason::InvalidOperand);
      // Both bases are configurable and their 16-slot ranges may overlap. Only bindings of
      // samplers in use count as a clash, so an overlap with an unused slot is allowed.
      for (uint32_t k = 0; k < 16; ++k)
        if ((sampler_mask_ & (1u << k)) && mixed == base + k)
          return refuse("mixed sampler binding collides with sampled image", DecodeReason::InvalidOperand);
      append("layout(set=" + glsl_decimal(set) + ",binding=" + glsl_decimal(mixed) + ") uniform " + kind_type +
             " mixed_s" + glsl_decimal(n) + ";\n");
    }
  }
  return true;
}

// Declares the registers as GLSL globals, so subroutines and main share them without parameters,
// then adds the accessors for constants. Indices may be computed at run time, so read_v and the
// uniform path of read_c return zero outside their range.
void Glsl23Emitter::emit_register_file() {
  append(kThinSurfaceStructGlsl);
  append(shader_uniforms_block_glsl(options_->descriptor_set, constant_binding()));
  append(
      "vec4 r[32], v[16], t[8], o[12], color_out[4];\nvec4 position_out, point_out, depth_out;\nivec4 a0; bvec4 p0;\n"
      "vec4 read_v(int index) { return index>=0 && index<16 ? v[index] : vec4(0.0); }\nvec4 read_c(int index) {\n");
  // Lets each accessor leave out its switch when no constant of that type is defined, rather than
  // emit an empty one.
  auto definitions_of = [&](uint8_t type) {
    bool any = false;
    for (const ConstantDefinition23& d : prepared_.definitions) any = any || d.register_type == type;
    return any;
  };
  // Constants defined in the program are returned from the switch before the uniform array is
  // reached, so they override whatever the application uploaded to the same register.
  if (definitions_of(kRegConst)) {
    append("switch(index) {\n");
    for (const ConstantDefinition23& d : prepared_.definitions)
      if (d.register_type == kRegConst)
        append("case " + glsl_decimal(d.register_number) + ": return uintBitsToFloat(uvec4(" + hex_word(d.words[0]) +
               "," + hex_word(d.words[1]) + "," + hex_word(d.words[2]) + "," + hex_word(d.words[3]) + "));\n");
    append("}\n");
  }
  append("return index>=0 && index<" + glsl_decimal(float_constant_limit_) +
         " ? u.c[index] : vec4(0.0); }\nivec4 read_i(int index) {\n");
  // The words are unsigned literals, and the ivec4 constructor keeps their bits, so 0xffffffffu is
  // read as -1.
  if (definitions_of(kRegConstInt)) {
    append("switch(index) {\n");
    for (const ConstantDefinition23& d : prepared_.definitions)
      if (d.register_type == kRegConstInt)
        append("case " + glsl_decimal(d.register_number) + ": return ivec4(" + hex_word(d.words[0]) + "," +
               hex_word(d.words[1]) + "," + hex_word(d.words[2]) + "," + hex_word(d.words[3]) + ");\n");
    append("}\n");
  }
  append("return u.i[index]; }\nbool read_b(int index) {\n");
  if (definitions_of(kRegConstBool)) {
    append("switch(index) {\n");
    for (const ConstantDefinition23& d : prepared_.definitions)
      if (d.register_type == kRegConstBool)
        append("case " + glsl_decimal(d.register_number) + ": return " + (d.words[0] != 0 ? "true" : "false") + ";\n");
    append("}\n");
  }
  // Booleans are packed four to a vector: index 6 reads u.b[1][2]. saturate_result replaces NaN
  // with zero before clamping, because GLSL leaves the clamp of NaN undefined.
  append(
      "return u.b[index/4][index%4]!=0u; }\nvec4 lighting(vec4 x) { return "
      "vec4(1.0,max(x.x,0.0),x.x>0.0?pow(max(x.y,0.0),clamp(x.w,-127.9961,127.9961)):0.0,1.0); }\nvec4 "
      "saturate_result(vec4 x) { return clamp(mix(x,vec4(0.0),isnan(x)),0.0,1.0); }\n");
  // Rounds to the nearest integer with ties to even, so 2.5 gives 2 and 3.5 gives 4. NaN becomes 0
  // and the range is clamped first, since converting an out-of-range float to int is undefined in
  // GLSL.
  append(
      "ivec4 address_result(vec4 x) { return "
      "ivec4(clamp(roundEven(mix(x,vec4(0.0),isnan(x))),-65536.0,65536.0)); }\n");
}

bool Glsl23Emitter::emit_functions() {
  // Functions are written from the last index to the first because GLSL requires a function to be
  // declared before it is called. A subroutine can thus call only those with a higher index, and
  // function_0, the entry, comes last. The decrement inside the test lets the unsigned counter
  // stop after 0.
  for (size_t f = prepared_.functions.size(); f-- > 0;) {
    const FunctionRecord23& function = prepared_.functions[f];
    append("void function_" + glsl_decimal(f) + "(int incoming_loop) { int aL=incoming_loop;\n");
    for (size_t i = function.first; i < function.end && i < prepared_.program.instructions.size(); ++i)
      if (!lower_instruction(i)) return false;
    append("}\n");
    ++function_count_;
  }
  return true;
}

// Writes main in a fixed sequence: prepare the optional features, reset the registers, load the
// inputs, run function_0, then post-process and store the outputs. The masks from emit_interface
// decide which variables exist, so this must follow it.
void Glsl23Emitter::emit_main() {
  const Glsl23Options& o = *options_;
  const Program23Interface& io = prepared_.interface;
  append("void main() {\n");
  if (o.forward_sun) append(kSunPrepareLine);
  if (o.thin_surface) append("float vorla_thin_response=vorla_thin_prepare();\n");
  if (has_receiver_output()) append(kReceiverPrepareLine);
  // GLSL globals start undefined, so each register is cleared before use. Point size instead
  // starts from the uniform default, which stands if the program writes none.
  append(
      "for(int n=0;n<32;++n)r[n]=vec4(0.0);\nfor(int n=0;n<16;++n)v[n]=vec4(0.0);\nfor(int n=0;n<8;++n)t[n]=vec4(0.0);"
      "\nfor(int n=0;n<12;++n)o[n]=vec4(0.0);\nfor(int n=0;n<4;++n)color_out[n]=vec4(0.0);\na0=ivec4(0); "
      "p0=bvec4(false); position_out=vec4(0.0); point_out=vec4(u.point_size.x); depth_out=vec4(0.0);\n");
  for (uint32_t i = 0; i < 16; ++i) {
    if (input_masks_[i] == 0) continue;
    if (!pixel()) {
      append("v[" + glsl_decimal(i) + "]=input_" + glsl_decimal(i) + ";\n");
      continue;
    }
    const bool colour = i < 2;
    // Undoes the model 2 numbering from emit_interface: input 1 goes to v[1], while input 5 goes
    // to t[3].
    const std::string target =
        (major() == 3 || colour) ? "v[" + glsl_decimal(i) + "]" : "t[" + glsl_decimal(i - 2) + "]";
    for (uint32_t c = 0; c < 4; ++c) {
      if ((input_masks_[i] & (1u << c)) == 0) continue;
      std::string value = "input_" + glsl_decimal(i) + "_" + kComponentLetters[c];
      if (major() == 2 && colour) value = "clamp(" + value + ",0.0,1.0)";
      append(target + "." + kComponentLetters[c] + "=" + value + ";\n");
    }
  }
  append("function_0(0);\n");
  if (pixel()) {
    // The order of these steps affects the image. The alpha test sees the program's own alpha, the
    // thin-surface factor applies before fog, and the sun factor scales the already fogged colour.
    // The copy to pixel_0 comes after them so that it holds the final value.
    append("vorla_alpha_test(color_out[0].a);\n");
    if (o.thin_surface) append("color_out[0].rgb*=vorla_thin_response;\n");
    if (o.fog_location != -1) append("color_out[0]=vorla_fog(color_out[0],legacy_fog);\n");
    if (o.forward_sun) append("color_out[0].rgb*=vorla_sun_apply(vorla_sun_fragment);\n");
    for (uint32_t n = 0; n < 4; ++n)
      if (io.pixel_color_written[n]) append("pixel_" + glsl_decimal(n) + "=color_out[" + glsl_decimal(n) + "];\n");
    if (io.depth_written) append("gl_FragDepth=clamp(depth_out.x,0.0,1.0);\n");
    if (o.depth_winner) append(kDepthWinnerAssignment);
    if (has_receiver_output()) append("vorla_receiver_geometry=receiver_result;\n");
    if (o.receiver_output == 2) append(kLinkedAuthoredWriteLine);
  } else {
    // Model 3 outputs are generic registers, so position and point size are fetched from the ones
    // whose declarations named them.
    if (major() == 3) {
      append("position_out=o[" + glsl_decimal(static_cast<uint32_t>(position_register_)) + "];\n");
      if (point_size_register_ >= 0)
        append("point_out=o[" + glsl_decimal(static_cast<uint32_t>(point_size_register_)) + "];\n");
    }
    // Four row products transform the position, and position_out keeps the result, so the fog
    // depth below uses the reprojected value too. The raster scale and bias touch only
    // gl_Position.
    if (o.position_reprojection) {
      append(
          "vec4 native_position=position_out; "
          "position_out=vec4(dot(vorla_position.rows[0],native_position),dot(vorla_position.rows[1],native_position),"
          "dot(vorla_position.rows[2],native_position),dot(vorla_position.rows[3],native_position));\n"
          "gl_Position=position_out; "
          "gl_Position.xy=position_out.xy*vorla_position.raster.xy+position_out.ww*vorla_position.raster.zw;\n");
    } else {
      // The bias is multiplied by w so that it remains a constant shift after the perspective
      // divide. With x=2, w=4, scale 1 and bias 0.5, x becomes 4 and divides to 1.0, which is the
      // original 0.5 plus 0.5.
      append(
          "gl_Position=position_out; "
          "gl_Position.xy=position_out.xy*u.clip_scale_bias.xy+position_out.ww*u.clip_scale_bias.zw;\n");
    }
    append("gl_PointSize=clamp(point_out.x,u.point_size.y,u.point_size.z);\n");
    // Mode 1 passes the program's fog value in x. Higher modes pass depth in y: z as it is when
    // bit 256 is set, otherwise z/w. Mode 257 therefore uses z and mode 3 uses z/w; mode 0 gives
    // zeros.
    if (o.fog_location != -1)
      append(
          "legacy_fog=fog_mode==1u?vec2(o[10].x,0.0):fog_mode>1u?vec2(0.0,(fog_mode&256u)!=0u?position_out.z:"
          "position_out.z/position_out.w):vec2(0.0);\n");
    for (uint32_t i = 0; i < 12; ++i) {
      if ((output_mask_ & (1u << i)) == 0) continue;
      for (uint32_t c = 0; c < 4; ++c) {
        if ((output_masks_[i] & (1u << c)) == 0) continue;
        std::string value = "o[" + glsl_decimal(i) + "]." + kComponentLetters[c];
        // Model 2 colours are limited to 0..1 on output, matching the clamp that main applies to
        // model 2 pixel colour inputs. Model 3 outputs pass unclamped.
        if (major() == 2 && i < 2) value = "clamp(" + value + ",0.0,1.0)";
        append("output_" + glsl_decimal(i) + "_" + kComponentLetters[c] + "=" + value + ";\n");
      }
    }
    if (o.authored_normal_varying_location != -1) {
      append("vec3 vorla_n=" +
             (o.authored_normal_reuse_register == -1
                  ? std::string("vorla_source_normal")
                  : "input_" + glsl_decimal(static_cast<uint32_t>(o.authored_normal_reuse_register)) + ".xyz") +
             ";\n");
      // The fourth component marks whether the normal is usable: it is 1 only when the control
      // word matches exactly, and otherwise the whole vector is zero.
      append(
          "vorla_relative_normal=receiver_normal.control==uvec4(1,1,0,0)?vec4(dot(receiver_normal.object_to_relative_"
          "normal_rows[0].xyz,vorla_n),dot(receiver_normal.object_to_relative_normal_rows[1].xyz,vorla_n),dot("
          "receiver_normal.object_to_relative_normal_rows[2].xyz,vorla_n),1.0):vec4(0.0);\n");
    }
  }
  append("}\n");
}

// Meant to run once per emitter, since text and masks accumulate in members that are not reset
// here. The version line must come first in the text, and the helper functions precede the code
// that calls them. On false, failure() holds the reason and the partial text should be ignored.
bool Glsl23Emitter::emit() {
  if (!check_options()) return false;
  append("#version 450\n");
  if (pixel()) {
    if (options_->soft_shadow && options_->shadow_sampler_mask) append(kSoftShadowGlsl);
    append(kAlphaTestGlsl);
    if (options_->fog_location != -1) append(kFogGlsl);
  }
  if (!emit_interface()) return false;
  emit_register_file();
  if (options_->thin_surface) append(kThinSurfaceGlsl);
  if (!emit_functions()) return false;
  emit_main();
  return true;
}

// Moves the text out and so leaves the emitter spent; call it once, after emit has returned true.
Glsl23Emission Glsl23Emitter::take_emission() {
  Glsl23Emission emission;
  emission.prepared = std::move(prepared_);
  emission.text = std::move(text_);
  emission.input_mask = input_mask_;
  emission.output_mask = output_mask_;
  emission.sampler_mask = sampler_mask_;
  emission.function_count = function_count_;
  return emission;
}

// Reports through the result: either emission is set or status holds the failure. Model 1 programs
// are turned away before an emitter is built. Being noexcept, it has to translate the budget and
// allocation exceptions itself, because one that escaped would end the process.
Glsl23Result emit_glsl23(const PreparedProgram23& prepared, const Glsl23Options& options, bool log) noexcept {
  Glsl23Result result;
  const bool pixel = prepared.program.stage == kStagePixel;
  if (prepared.program.major_version == 1) {
    result.status = DecodeStatus::failure(
        DecodeReason::UnsupportedVersion, 0, 0,
        pixel ? "PS1 requires a sealed semantic fragment module" : "VS1 requires a sealed semantic module");
  } else {
    try {
      Glsl23Emitter emitter(prepared, options);
      if (emitter.emit())
        result.emission = emitter.take_emission();
      else
        result.status = emitter.failure();
    } catch (const EmissionLimit&) {
      result.status = DecodeStatus::failure(DecodeReason::SourceLimit, 0, 0, "generated GLSL exceeds source budget");
    } catch (const std::bad_alloc&) {
      result.status = DecodeStatus::failure(DecodeReason::OutOfMemory, 0, 0, "GLSL emission allocation failed");
    } catch (const std::length_error&) {
      result.status = DecodeStatus::failure(DecodeReason::OutOfMemory, 0, 0, "GLSL string capacity exceeded");
    }
  }
  // Logging is optional and does not alter the result. Success is logged at debug level with the
  // text size, and failure at error level with the token offset.
  if (!log) return result;
  if (result.emission) {
    log_message(LogLevel::Debug, "shader GLSL23 stage=%s bytes=%zu functions=%u samplers=%04x",
                pixel ? "pixel" : "vertex", result.emission->text.size(),
                static_cast<unsigned>(result.emission->function_count),
                static_cast<unsigned>(result.emission->sampler_mask));
  } else {
    log_message(LogLevel::Error, "shader GLSL23 code=%s offset=%zu reason=%s", decode_reason_name(result.status.code),
                static_cast<size_t>(result.status.offset), result.status.reason);
  }
  return result;
}

}  // namespace vorla::shader
