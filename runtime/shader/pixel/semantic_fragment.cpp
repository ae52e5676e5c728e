/*
 * Turns a sealed fragment module and a sample signature into GLSL 4.50 source.
 * map_fragment_interface first derives which inputs, constants and samplers the module uses under
 * that signature and refuses roles the interface cannot carry. emit_semantic_fragment_glsl then
 * rebuilds the shape masks from the signature and runs FragmentEmitter, which checks the options,
 * lowers the operations to text and wraps them in declarations and main. Refusals travel as
 * exceptions inside the emitter and become a status at the noexcept boundary. The formatting
 * functions at the end supply the text for operands, operations and texture reads, and must agree
 * with the names the emitter declares.
 */
#include "runtime/shader/pixel/semantic_fragment.h"

#include <exception>
#include <string_view>

#include "runtime/core/log.h"
#include "runtime/shader/glsl/fragment_snippets.h"
#include "runtime/shader/glsl/glsl_text.h"
#include "runtime/shader/glsl/pixel_output_snippets.h"
#include "runtime/shader/module_description.h"

namespace vorla::shader {
namespace {

using ir::shader::Module;
using ir::shader::Operand;
using ir::shader::Operation;
using ir::shader::SampleSignature;

constexpr size_t kSourceLimit = 0x100000;
// Shape 0 in a signature entry is the planar case; both of these shapes sample with a
// three-component coordinate.
constexpr uint8_t kShapeCube = 1;
constexpr uint8_t kShapeDepth = 2;
// Descriptor bindings that constants and samplers have to stay clear of. The normal buffer counts
// only for receiver output 2, except for mixed samplers, which avoid both unconditionally.
constexpr uint32_t kReceiverSurfaceBinding = 24;
constexpr uint32_t kReceiverNormalBinding = 25;
constexpr size_t kLinkedSlots = 10;  // colour 0, colour 1, coordinate sets 0-7
constexpr const char* kLetters = "xyzw";

// Stops right after "set=" so that write_auxiliary can append the descriptor set, the binding and
// the rest of the block.
constexpr std::string_view kPixelConstantsBlock =
    "struct SamplingResidency { vec4 geometry; vec4 control; };\nlayout(set=";

// Thrown inside the emitter and caught at its boundary; static text.
struct EmitRefusal {
  DecodeReason code;
  const char* reason;
};

[[noreturn]] void refuse_emit(DecodeReason code, const char* reason) { throw EmitRefusal{code, reason}; }

// Expects n below 8; a higher bit would be cut off by the narrowing and give an empty mask.
uint8_t bit(unsigned n) { return static_cast<uint8_t>(1u << n); }

// The code counts halves, so -1 is -0.5 and 2 falls to the default 1.0. Zero would also yield 1.0,
// which is why format_fragment_source skips the bias when it is zero.
const char* bias_text(int8_t bias) {
  switch (bias) {
    case -2: return "-1.000000";
    case -1: return "-0.500000";
    case 1: return "0.500000";
    default: return "1.000000";
  }
}

// A location table selects the linked interface, with one scalar input per component read; without
// it the fixed legacy locations are used.
bool linked(const PixelGlslOptions& options) { return options.native_input_locations != nullptr; }

// The linked slot of an input record: colours 0-1, coordinate sets 2-9.
size_t input_slot(const ir::shader::Input& input) {
  // Coordinate set 3 becomes slot 5, for example. Anything that is not a colour is treated as a
  // coordinate set, which holds because map_fragment_interface has already refused other roles
  // that are read.
  return input.semantic == kInputColor ? input.semantic_index : 2u + input.semantic_index;
}

// Keeps references to the emission, the options and the read masks, so all three must outlive the
// emitter. The module is reached through the emission's shared pointer.
class FragmentEmitter {
 public:
  FragmentEmitter(SemanticFragmentEmission& emission, const PixelGlslOptions& options,
                  const std::array<uint8_t, 16>& input_reads)
      : emission_(emission), module_(*emission.module), options_(options), read_mask_(input_reads) {}

  std::string emit();

 private:
  void check_options() const;
  std::string constant_function() const;
  std::string body();
  void lower_operation(const Operation& operation, GlslText& out) const;
  void write_header(GlslText& out) const;
  void write_samplers(GlslText& out) const;
  void write_auxiliary(GlslText& out) const;
  void write_main(GlslText& out, const std::string& body_text) const;
  bool centroid(uint8_t role, uint8_t index) const;
  const char* sampler_type(uint8_t sampler) const;
  std::string input_source(const ir::shader::Input& input, unsigned component) const;

  SemanticFragmentEmission& emission_;
  const Module& module_;
  const PixelGlslOptions& options_;
  // Per input register, the components the program reads under the signature.
  const std::array<uint8_t, 16>& read_mask_;
  // Index of the colour output in the module's output list. body() sets it and write_main() reads
  // it, so body() has to run first.
  size_t color_output_ = 0;
};

// Runs before any text is produced, so that later steps can rely on these combinations being
// excluded. Collisions that depend on a single sampler's binding are checked in write_samplers
// instead.
void FragmentEmitter::check_options() const {
  const PixelGlslOptions& o = options_;
  const bool receiver = o.receiver_output != 0;
  // Eight consecutive sampler bindings start at the base, so 248 is the highest base that keeps
  // the last one, 248+7, at 255.
  if (o.descriptor_set > 3 || o.sampler_binding > 248 || o.constant_binding > 255)
    refuse_emit(DecodeReason::InvalidOperand, "fragment descriptor limits invalid");
  if (o.receiver_output > 2) refuse_emit(DecodeReason::InvalidOperand, "unknown receiver output ABI");
  if (receiver && o.descriptor_set != 0)
    refuse_emit(DecodeReason::InvalidOperand, "receiver output requires native descriptors in set0");
  if (linked(o) && receiver &&
      (o.constant_binding == kReceiverSurfaceBinding ||
       (o.constant_binding == kReceiverNormalBinding && o.receiver_output == 2)))
    refuse_emit(DecodeReason::InvalidOperand, "fragment constant buffer collides with receiver buffer");
  // A location of -1 means there is no authored normal varying; other values must lie in 0 to 15.
  if (linked(o) && o.receiver_output == 2 && o.authored_normal_location != -1) {
    bool collides = o.authored_normal_location < 0 || o.authored_normal_location >= 16;
    // The cast turns a negative location into a huge number, which does no harm because collides
    // is already true by then.
    for (size_t slot = 0; slot < kLinkedSlots; ++slot)
      collides = collides || static_cast<uint32_t>(o.authored_normal_location) == o.native_input_locations[slot];
    if (collides) refuse_emit(DecodeReason::InvalidOperand, "authored normal varying collides with native input");
  }
  if (o.constant_binding == o.sampler_binding)
    refuse_emit(DecodeReason::InvalidOperand, "constant and sampler descriptor bindings collide");
  // The prefix is appended verbatim, so its length is bounded before anything is copied.
  if (o.finish_prefix_length > kSourceLimit)
    refuse_emit(DecodeReason::SourceLimit, "backend output boundary exceeds safety limit");
  // Only the legacy header declares the flat colour inputs, and only the legacy part of main
  // selects between them and the smooth ones.
  if (o.flat_shading && (linked(o) || o.finish_prefix_length == 0))
    refuse_emit(DecodeReason::InvalidOperand, "flat shading needs the legacy inputs and the renderer's finish prefix");
  // Each test looks for a used bit outside the available set: reading sets 0 and 2 (0x05) with
  // only set 0 available (0x01) leaves 0x04 and is refused.
  if ((emission_.coordinates_read & ~o.available_coordinates) || (emission_.samplers_used & ~o.available_samplers))
    refuse_emit(DecodeReason::InvalidOperand, "fragment input or sampler unavailable");
  if (!o.signed_sources_unrestricted && (emission_.signed_samplers & ~o.signed_sources_available))
    refuse_emit(DecodeReason::InvalidOperand, "signed sample source unavailable");
  // A mixed sampler needs a second, separately named sampler beside the first, so it cannot be
  // combined with the shared texture array. Its base obeys the same limit of 248 as the ordinary
  // samplers.
  if ((o.mixed_sign_mask & o.depth_mask) || (o.mixed_sign_mask && !linked(o) && !o.individual_samplers) ||
      o.mixed_sampler_binding > 248)
    refuse_emit(DecodeReason::InvalidOperand, "invalid mixed-sign sampler specialization");
  if (o.resident_mask & o.depth_mask)
    refuse_emit(DecodeReason::UnsupportedDeclaration, "resident depth sampling is not qualified");
  // The shared array is declared as sampler2D[8], and a GLSL sampler array has one type, so cube
  // and depth samplers need their own declarations.
  if ((o.cube_mask | o.depth_mask) && !linked(o) && !o.individual_samplers)
    refuse_emit(DecodeReason::UnsupportedDeclaration, "non-2D sampling requires individual bindings");
  if (receiver && emission_.writes_depth)
    refuse_emit(DecodeReason::UnsupportedDeclaration, "receiver output cannot accompany shader depth");
  if (o.thin_response && emission_.writes_depth)
    refuse_emit(DecodeReason::UnsupportedDeclaration, "thin response requires raster depth");
}

// Builds the shader function through which every uniform operand is read, followed by the
// projection helper used by the Project operation.
std::string FragmentEmitter::constant_function() const {
  GlslText text;
  text << "vec4 vorla_constant(int index){switch(index){\n";
  // Rows defined by the program return their literal from the switch, before the uniform buffer is
  // consulted, so a definition overrides whatever the application uploaded to that row.
  for (const ir::shader::UniformOverride& definition : module_.uniform_overrides)
    text << "case " << definition.row << ":return " << format_literal_vec4(module_.literals[definition.literal])
         << ";\n";
  // Closes the switch only; the function itself is closed by whichever branch follows.
  text << "}";
  // The 256-row layout indexes one array and yields zero out of range. The 24-row layout is split
  // into three arrays of eight: index 9 reads bump_matrix[1] and index 17 reads bump_luminance[1].
  if (options_.constant_abi == kConstantAbiUniforms256)
    text << "return index>=0&&index<256?u.c[index]:vec4(0.0);}";
  else
    text << "if(index<8)return u.c[index];if(index<16)return u.bump_matrix[index-8];"
            "return u.bump_luminance[index-16];}";
  // A zero divisor gives 1.0 in both components instead of an undefined division; lower_operation
  // writes the same rule inline for projected samples.
  text << "\nvec2 vorla_project(vec2 value,float divisor){return divisor==0.0?vec2(1.0):value/divisor;}\n";
  return text.release();
}

// Each operation gets its own brace scope, so the names a, b, c, uv and value can be reused.
// Operands are copied before the result is written, so an operation may read the register it
// overwrites.
void FragmentEmitter::lower_operation(const Operation& operation, GlslText& out) const {
  static constexpr const char* kOperandNames[3] = {"a", "b", "c"};
  out << "{\n";
  for (unsigned k = 0; k < operation.arity && k < 3; ++k)
    out << "vec4 " << kOperandNames[k] << "=" << format_fragment_source(operation.operands[k], module_) << ";\n";
  // A kill has no destination, so it closes its scope and skips scaling, clamping and the register
  // write. The fourth component takes no part in the test.
  if (operation.opcode == static_cast<uint8_t>(OperationKind::TextureKill)) {
    out << "if(any(lessThan(a.xyz,vec3(0.0))))discard;\n}\n";
    return;
  }
  std::string expression;
  if (operation.opcode == static_cast<uint8_t>(OperationKind::Sample)) {
    // The mask keeps the index inside the eight signature entries.
    const uint8_t sampler = operation.sampler_slot & 7;
    const ir::shader::SampleEntry& entry = emission_.signature.entries[sampler];
    if (operation.projection == kProjectionFromSignature && entry.shape == kShapeCube && entry.projected)
      refuse_emit(DecodeReason::UnsupportedDeclaration, "projected cube sampling remains unsupported");
    // For a depth sampler the third component is the reference value of the comparison; for a cube
    // it is part of the direction.
    const bool planar = entry.shape == 0;
    const char* type = planar ? "vec2" : "vec3";
    const char* letters = planar ? "xy" : "xyz";
    std::string coordinate = std::string("a.") + letters;
    // With a planar shape and component w this yields (a.w==0.0?vec2(1.0):a.xy/a.w). For a depth
    // shape the reference value is divided as well, since the letters are xyz.
    if (sample_is_projected(operation, emission_.signature)) {
      const char p = kLetters[projection_component(operation, emission_.signature) & 3];
      coordinate = std::string("(a.") + p + "==0.0?" + type + "(1.0):a." + letters + "/a." + p + ")";
    }
    // The offset is added after the division, so it is not scaled by the projection.
    // Three-component coordinates keep their third value.
    if (operation.planar_offset) coordinate = "(" + coordinate + "+" + (planar ? "b.xy" : "vec3(b.xy,0.0)") + ")";
    // Stored in a variable because format_sample_call may repeat the coordinate text several
    // times, including inside the derivative calls.
    out << type << " uv=" << coordinate << ";\n";
    expression = format_fragment_sample(options_, sampler, "uv");
  } else {
    expression = semantic_operation_template(operation, emission_.signature);
  }
  // semantic_operation_template returns empty text for kinds it does not know, which must not
  // reach the source as a blank expression.
  if (expression.empty()) refuse_emit(DecodeReason::UnsupportedOpcode, "sealed fragment operation has no selected emission");
  // precise stops the GLSL compiler from merging or reordering the arithmetic in ways that could
  // change the result.
  out << (module_.numeric_flags[3] ? "precise vec4 value=" : "vec4 value=") << expression << ";\n";
  // Scaling comes before the clamp: 0.75 with a scale of 1 becomes 1.5 and is then clamped to 1.0.
  // In the opposite order 1.5 would be left in the register.
  if (operation.result_scale != 0) out << "value*=" << format_power_of_two(operation.result_scale) << ";\n";
  if (operation.result_clamp) out << "value=clamp(value,0.0,1.0);\n";
  // The same letters select the source and the destination, so components outside the mask keep
  // their earlier value.
  const std::string mask = write_mask_letters(operation.dest_mask);
  out << (operation.dest_storage == kDestinationTemporary ? "r" : "vorla_output") << "[" << operation.dest_index << "]."
      << mask << "=value." << mask << ";\n}\n";
}

// Produces the register declarations, the operations and the output conversions as text that
// write_main places after the inputs have been loaded.
std::string FragmentEmitter::body() {
  GlslText out;
  const uint16_t temporaries = module_.temporary_count;
  // GLSL does not allow an array of length zero, so a module without temporaries still declares
  // one register while the clearing loop runs zero times.
  out << "vec4 r[" << uint16_t(temporaries > 0 ? temporaries : 1) << "];for(int n=0;n<" << temporaries
      << ";++n)r[n]=vec4(0.0);\nvec4 vorla_output[" << static_cast<uint32_t>(module_.outputs.size()) << "];";
  for (uint32_t i = 0; i < module_.outputs.size(); ++i) out << "vorla_output[" << i << "]=vec4(0.0);\n";
  for (const Operation& operation : module_.operations) {
    lower_operation(operation, out);
    // Checked after each operation so that a long program stops soon after passing the limit
    // instead of growing until the end.
    if (out.size() > kSourceLimit) refuse_emit(DecodeReason::OutOfMemory, "fragment source exceeds selected byte limit");
  }
  // Output conversion waits until all operations are done, because several of them may write
  // different components of the same output.
  for (uint32_t i = 0; i < module_.outputs.size(); ++i) {
    const ir::shader::Output& output = module_.outputs[i];
    GlslText v;
    v << "vorla_output[" << i << "]";
    if (output.mode == kSaturateClamp) out << v.str() << "=clamp(" << v.str() << ",0.0,1.0);\n";
    // Rounds to the steps of an 8-bit channel: 0.5*255 is 127.5, roundEven gives 128, and the
    // stored value is 128/255, about 0.502.
    if (output.mode == kSaturateClampQuantize)
      out << v.str() << "=roundEven(clamp(" << v.str() << ",0.0,1.0)*255.0)/255.0;\n";
    if (output.role == kOutputDepth) out << "gl_FragDepth=" << v.str() << ".x;\n";
    // If more than one output had the colour role, the last one would be passed to the finish
    // function.
    if (output.role == kOutputColor) color_output_ = i;
  }
  return out.release();
}

// An input the module does not declare counts as not centroid, so the legacy header can ask about
// all its fixed inputs.
bool FragmentEmitter::centroid(uint8_t role, uint8_t index) const {
  for (const ir::shader::Input& input : module_.inputs)
    if (input.semantic == role && input.semantic_index == index) return input.flag_a != 0;
  return false;
}

// The depth test comes first. With soft shadows a depth sampler is declared as a plain sampler2D,
// because vorla_soft_shadow replaces the hardware comparison call.
const char* FragmentEmitter::sampler_type(uint8_t sampler) const {
  if ((options_.depth_mask & bit(sampler)) && !options_.soft_shadow) return "sampler2DShadow";
  if (options_.cube_mask & bit(sampler)) return "samplerCube";
  return "sampler2D";
}

// Declares the stage inputs and the colour output. The linked form declares only components that
// are read; the legacy form declares its full fixed set.
void FragmentEmitter::write_header(GlslText& out) const {
  if (linked(options_)) {
    out << "#version 450\nvec4 color=vec4(0.0), secondary=vec4(0.0), texcoords[8];\n"
           "layout(location=0) out vec4 output_color;\n";
    uint32_t used_locations = 0;
    for (size_t slot = 0; slot < kLinkedSlots; ++slot) {
      const bool color = slot < 2;
      const uint8_t index = static_cast<uint8_t>(color ? slot : slot - 2);
      const uint8_t mask = color ? emission_.color_components[index] : emission_.coordinate_components[index];
      // An unread slot is skipped before its location is looked at, so its table entry may hold an
      // invalid value.
      if (mask == 0) continue;
      const uint32_t location = options_.native_input_locations[slot];
      // The range test stands first because shifting a 32-bit value by 32 or more is undefined in
      // C++.
      if (location >= 32 || (used_locations & (1u << location)))
        refuse_emit(DecodeReason::InvalidDeclaration, "linked PS1 input location is missing, duplicated or exceeds 31");
      used_locations |= 1u << location;
      const bool is_centroid = centroid(color ? kInputColor : kInputTexcoord, index);
      for (uint32_t c = 0; c < 4; ++c) {
        if ((mask & bit(c)) == 0) continue;
        // If set 3 is read in x and y, this declares input_5_x at component 0 and input_5_y at
        // component 1. input_source builds the same names, so both must change together.
        out << "layout(location=" << location << ",component=" << c << ") " << (is_centroid ? "centroid " : "")
            << "in float input_" << static_cast<uint32_t>(slot) << "_" << kLetters[c] << ";\n";
      }
    }
    return;
  }
  auto qualifier = [&](uint8_t role, uint8_t index) { return centroid(role, index) ? "centroid " : ""; };
  out << "#version 450\nlayout(location=0) " << qualifier(kInputColor, 0)
      << "in vec4 vorla_smooth_color;\nlayout(location=9) " << qualifier(kInputColor, 1)
      << "in vec4 vorla_smooth_secondary;\nvec4 color, secondary;\n";
  if (options_.flat_shading != 0) {
    out << "layout(location=13) flat in vec4 vorla_flat_color;\nlayout(location=14) flat in vec4 vorla_flat_secondary;\n";
  }
  // The eight coordinate sets occupy locations 1 to 8, between the first colour at 0 and the
  // second at 9.
  for (uint8_t i = 0; i < 8; ++i)
    out << "layout(location=" << uint8_t(i + 1) << ") " << qualifier(kInputTexcoord, i) << "in vec4 texcoord_" << i
        << ";\n";
  out << "layout(location=10) in float vertex_fog;\nlayout(location=11) in float pixel_fog_z;\n"
         "layout(location=0) out vec4 output_color;\nvec4 texcoords[8];\n";
}

// Declares samplers under the names that format_fragment_sample later uses: s0 to s7 when they are
// separate, textures[n] for the shared array, and mixed_s0 to mixed_s7 for the second half of
// mixed samplers.
void FragmentEmitter::write_samplers(GlslText& out) const {
  const PixelGlslOptions& o = options_;
  const uint32_t set = o.descriptor_set;
  if (linked(o)) {
    for (uint8_t i = 0; i < 8; ++i) {
      // Unused samplers take no binding in the linked interface, so the collision tests below
      // apply only to those the program samples.
      if ((emission_.samplers_used & bit(i)) == 0) continue;
      const uint32_t binding = o.sampler_binding + i;
      if (o.receiver_output != 0 &&
          (binding == kReceiverSurfaceBinding || (binding == kReceiverNormalBinding && o.receiver_output == 2)))
        refuse_emit(DecodeReason::InvalidOperand, "fragment sampler collides with receiver buffer");
      if (binding == o.constant_binding)
        refuse_emit(DecodeReason::InvalidOperand, "linked PS1 sampler and constant bindings collide");
      out << "layout(set=" << set << ",binding=" << binding << ") uniform " << sampler_type(i) << " s" << i << ";\n";
    }
  } else if (o.individual_samplers) {
    // Unlike the linked case, all eight are declared whether sampled or not, so any of the eight
    // bindings can collide with the constants.
    for (uint8_t i = 0; i < 8; ++i) {
      const uint32_t binding = o.sampler_binding + i;
      if (binding == o.constant_binding) refuse_emit(DecodeReason::InvalidOperand, "sampler and constant bindings collide");
      out << "layout(set=" << set << ",binding=" << binding << ") uniform " << sampler_type(i) << " s" << i << ";\n";
    }
  } else {
    out << "layout(set=" << set << ",binding=" << o.sampler_binding << ") uniform sampler2D textures[8];\n";
  }
  for (uint8_t i = 0; i < 8; ++i) {
    if ((emission_.samplers_used & o.mixed_sign_mask & bit(i)) == 0) continue;
    const uint32_t binding = o.mixed_sampler_binding + i;
    if (binding == o.constant_binding || binding == kReceiverSurfaceBinding || binding == kReceiverNormalBinding)
      refuse_emit(DecodeReason::InvalidOperand, "mixed legacy sampler collides with buffer");
    // The whole range of eight image bindings is off limits, even where the ordinary sampler at
    // that place is unused: with a base of 8, bindings 8 to 15 are refused.
    if (binding >= o.sampler_binding && binding < o.sampler_binding + 8)
      refuse_emit(DecodeReason::InvalidOperand, "mixed legacy sampler collides with image");
    out << "layout(set=" << set << ",binding=" << binding << ") uniform "
        << ((o.cube_mask & bit(i)) ? "samplerCube" : "sampler2D") << " mixed_s" << i << ";\n";
  }
}

// Writes the helper code between the samplers and main. The order matters, because GLSL requires
// types, blocks and functions to be declared before they are used.
void FragmentEmitter::write_auxiliary(GlslText& out) const {
  const PixelGlslOptions& o = options_;
  const bool receiver = o.receiver_output != 0;
  if (o.depth_winner) {
    if (receiver) refuse_emit(DecodeReason::InvalidOperand, "scalar depth winner conflicts with normal receiver output");
    out << kDepthWinnerDeclarationsGlsl;
  }
  if (o.forward_sun) {
    if (receiver || o.depth_winner || emission_.writes_depth)
      refuse_emit(DecodeReason::UnsupportedOpcode, "forward Sun requires plain native pixel without shader depth");
    out << sun_block_glsl(o.sun_separate_maps != 0);
  } else if (receiver) {
    out << receiver_surface_glsl(linked(o) ? 0 : 1);
  }
  if (o.receiver_output == 2)
    out << (linked(o) ? linked_authored_normal_glsl(o.authored_normal_location) : legacy_authored_normal_glsl());
  // Has to precede the constants block, whose last member has the type ThinSurfaceLighting.
  out << kThinSurfaceStructGlsl;
  if (o.constant_abi == kConstantAbiUniforms256) {
    out << shader_uniforms_block_glsl(o.descriptor_set, o.constant_binding);
  } else {
    // Three arrays of eight vec4 follow each other, so under std140 bump_matrix starts at byte 128
    // and bump_luminance at byte 256. constant_function relies on this split.
    out << kPixelConstantsBlock << o.descriptor_set << ",binding=" << o.constant_binding
        << ",std140) uniform VorlaPixelConstants { vec4 c[8]; vec4 bump_matrix[8]; vec4 bump_luminance[8]; "
           "SamplingResidency residency[8]; ThinSurfaceLighting thin_surface; } u;\n";
  }
  if (o.thin_response) out << kThinSurfaceGlsl << "float vorla_thin_response;\n";
  if (o.soft_shadow && o.depth_mask) out << kSoftShadowGlsl;
  // Reads from u, so it can only come after the block that declares it.
  out << constant_function();
  // Without a caller's prefix a default finish function is written here; a module flag decides
  // whether it clamps the colour to 0 to 1. With a prefix, that text has to define
  // vorla_finish_pixel, since main calls it either way.
  if (o.finish_prefix_length == 0) {
    out << "void vorla_finish_pixel(vec4 value){";
    if (o.thin_response) out << "value.rgb*=vorla_thin_response;";
    out << (module_.fragment_finish[1] ? "output_color=value; }\n" : "output_color=clamp(value,0.0,1.0); }\n");
  } else {
    out << std::string_view(o.finish_prefix, o.finish_prefix_length);
  }
}

// Returns the expression for one component of an input, clamped to 0 to 1 if the input asks for
// it. In the linked form it may be used only for components in the read mask, because the others
// are not declared.
std::string FragmentEmitter::input_source(const ir::shader::Input& input, unsigned component) const {
  GlslText source;
  if (linked(options_)) {
    source << "input_" << static_cast<uint32_t>(input_slot(input)) << "_" << kLetters[component];
  } else {
    if (input.semantic == kInputColor)
      source << (input.semantic_index == 0 ? "color" : "secondary");
    else
      source << "texcoords[" << input.semantic_index << "]";
    source << "." << kLetters[component];
  }
  if (input.flag_b) return "clamp(" + source.str() + ",0.0,1.0)";
  return source.release();
}

// Assembles main: inputs first, then the prepare lines, the v registers, the lowered body, the
// finish call and the lines that depend on its result or on receiver data.
void FragmentEmitter::write_main(GlslText& out, const std::string& body_text) const {
  const PixelGlslOptions& o = options_;
  out << "\nvoid main() {\n";
  if (!linked(o)) {
    // The interface variables are read-only in GLSL, so they are copied into ordinary globals of
    // the names input_source refers to.
    for (uint8_t i = 0; i < 8; ++i) out << "texcoords[" << i << "]=texcoord_" << i << ";\n";
    out << "color=vorla_smooth_color;secondary=vorla_smooth_secondary;\n";
    // Flat shading: the first vertex's colours; the specular alpha (fog) still varies.
    if (o.flat_shading != 0) {
      out << "if((state.flags.x&256u)!=0u){color=vorla_flat_color;secondary.rgb=vorla_flat_secondary.rgb;}\n";
    }
  }
  if (o.forward_sun) out << kSunPrepareLine;
  if (o.thin_response) out << "vorla_thin_response=vorla_thin_prepare();\n";
  if (o.receiver_output) out << kReceiverPrepareLine;
  out << "vec4 v[16];for(int n=0;n<16;++n)v[n]=vec4(0.0);\n";
  for (const ir::shader::Input& input : module_.inputs) {
    // The array v has 16 entries, so a slot beyond that counts as unread. Components outside the
    // mask keep the zero from the clearing loop.
    const uint8_t reads = input.slot < 16 ? read_mask_[input.slot] : 0;
    for (unsigned c = 0; c < 4; ++c)
      if (reads & bit(c)) out << "v[" << input.slot << "]." << kLetters[c] << "=" << input_source(input, c) << ";\n";
  }
  // Gives the depth a defined value from the rasterizer before the body runs; the output
  // conversion at the end of the body replaces it.
  if (emission_.writes_depth) out << "    gl_FragDepth=gl_FragCoord.z;\n";
  out << body_text;
  out << "    vorla_finish_pixel(vorla_output[" << static_cast<uint32_t>(color_output_) << "]);\n";
  if (o.forward_sun) out << kSunApplyLine;
  if (o.depth_winner) out << kDepthWinnerAssignment;
  if (o.receiver_output) out << "    vorla_receiver_geometry=receiver_result;\n";
  if (o.receiver_output == 2) out << (linked(o) ? kLinkedAuthoredWriteLine : kLegacyAuthoredWriteLine);
  out << "}\n";
}

// The body is built first, although it appears last in the source, because it determines
// color_output_ and can refuse before any declarations are written.
std::string FragmentEmitter::emit() {
  check_options();
  const std::string body_text = body();
  GlslText out;
  write_header(out);
  write_samplers(out);
  write_auxiliary(out);
  write_main(out, body_text);
  if (out.size() > kSourceLimit) refuse_emit(DecodeReason::OutOfMemory, "fragment source exceeds selected byte limit");
  return out.release();
}

// Starts from a fresh result, so a partly filled emission is dropped together with the failure.
SemanticFragmentResult failed(DecodeReason code, const char* reason) {
  SemanticFragmentResult result;
  result.status = DecodeStatus::failure(code, 0, 0, reason);
  return result;
}

}  // namespace

// Derives the interface without generating source. The inner lambda lets each refusal return early
// and still pass through the single logging point below.
SemanticFragmentResult map_fragment_interface(const std::shared_ptr<const Module>& module,
                                              const SampleSignature& signature, bool log,
                                              uint8_t constant_abi) noexcept {
  SemanticFragmentResult result = [&]() -> SemanticFragmentResult {
    const uint16_t extent_limit = constant_abi == kConstantAbiPixel24 ? 24 : 256;
    if (!module || module->stage != ir::shader::kStageFragment ||
        (constant_abi != kConstantAbiPixel24 && constant_abi != kConstantAbiUniforms256) ||
        module->uniform_rows > extent_limit)
      return failed(DecodeReason::UnsupportedDeclaration, "fragment module or explicit uniform binding extent invalid");
    // Resolves the module against this signature; the read masks and sampler sets used below come
    // from its summary, not from the module's declarations.
    const ir::shader::SamplerSpecialization specialized = ir::shader::specialize_fragment_samplers(*module, signature);
    if (specialized.diagnostic.code != 0)
      return failed(DecodeReason::UnsupportedDeclaration, specialized.diagnostic.message);
    SemanticFragmentResult mapped;
    SemanticFragmentEmission& e = mapped.emission;
    for (const ir::shader::Input& input : module->inputs) {
      const uint8_t reads = input.slot < 16 ? specialized.summary.input_reads[input.slot] : 0;
      // An unread input is skipped before its role is checked, so an unsupported declaration is
      // refused only if the program reads it.
      if (reads == 0) continue;
      if (input.semantic == kInputColor && input.semantic_index < 2) {
        e.colors_read |= bit(input.semantic_index);
        e.color_components[input.semantic_index] |= reads;
      } else if (input.semantic == kInputTexcoord && input.semantic_index < 8) {
        e.coordinates_read |= bit(input.semantic_index);
        e.coordinate_components[input.semantic_index] |= reads;
      } else {
        return failed(DecodeReason::UnsupportedDeclaration, "fragment input role has no selected compact ABI mapping");
      }
    }
    bool has_color = false;
    for (const ir::shader::Output& output : module->outputs) {
      // Only colour 0 and depth 0 can be carried; depth alone is not enough, as the check after
      // the loop shows.
      const bool color = output.role == kOutputColor && output.role_index == 0;
      const bool depth = output.role == kOutputDepth && output.role_index == 0;
      if (!color && !depth)
        return failed(DecodeReason::UnsupportedDeclaration, "fragment output role has no selected compact ABI mapping");
      has_color = has_color || color;
    }
    if (!has_color) return failed(DecodeReason::UnsupportedDeclaration, "fragment module has no color output");
    // Rows 8 and up of the 24-row layout hold the bump matrices and luminance values, so one
    // operand reading there marks the emission as needing more than the eight plain constants.
    if (constant_abi == kConstantAbiPixel24) {
      for (const Operation& operation : module->operations)
        for (unsigned k = 0; k < operation.arity && k < 3; ++k)
          if (operation.operands[k].storage == kOperandUniform && operation.operands[k].index >= 8)
            e.extended_constants = 1;
    }
    // Shares ownership, which keeps the module alive for as long as the emission is held.
    e.module = module;
    e.signature = signature;
    e.operation_count = specialized.summary.operation_count;
    e.samplers_used = specialized.summary.sampled_slots;
    e.signed_samplers = specialized.summary.flagged_slots;
    e.writes_depth = specialized.summary.writes_depth;
    return mapped;
  }();
  if (log && !result.status.ok) log_message(LogLevel::Error, "semantic fragment interface: %s", result.status.reason);
  return result;
}

// Maps the interface, then generates the source into the same emission. Exceptions derived from
// std::exception and emitter refusals are turned into a status here, because none may leave a
// noexcept function.
SemanticFragmentResult emit_semantic_fragment_glsl(const std::shared_ptr<const Module>& module,
                                                   const SampleSignature& signature, const PixelGlslOptions& options,
                                                   bool log) noexcept {
  SemanticFragmentResult result;
  try {
    result = map_fragment_interface(module, signature, log, options.constant_abi);
    // A mapping failure has already been logged by map_fragment_interface, so returning here
    // avoids a second message.
    if (!result.status.ok) return result;
    PixelGlslOptions derived = options;
    // Whatever the caller put in these masks is discarded and rebuilt from the signature, so
    // declarations and sample calls cannot disagree about a sampler's shape.
    derived.cube_mask = derived.depth_mask = derived.projected_mask = 0;
    for (uint8_t i = 0; i < 8; ++i) {
      const ir::shader::SampleEntry& entry = signature.entries[i];
      if (entry.shape == kShapeCube) derived.cube_mask |= bit(i);
      if (entry.shape == kShapeDepth) derived.depth_mask |= bit(i);
      if (entry.projected) derived.projected_mask |= bit(i);
      derived.projection_components[i] = entry.projection_component;
    }
    // Repeated because the mapped emission does not keep the read masks per input register, which
    // the emitter needs. The object has to stay alive until emit() returns.
    const ir::shader::SamplerSpecialization specialized = ir::shader::specialize_fragment_samplers(*module, signature);
    if (specialized.diagnostic.code != 0) refuse_emit(DecodeReason::InvalidOperand, specialized.diagnostic.message);
    FragmentEmitter emitter(result.emission, derived, specialized.summary.input_reads);
    result.emission.source = emitter.emit();
  } catch (const EmitRefusal& refusal) {
    result = failed(refusal.code, refusal.reason);
  } catch (const std::exception&) {
    result = failed(DecodeReason::OutOfMemory, "fragment source allocation failed");
  }
  if (!log) return result;
  if (result.status.ok) {
    log_message(
        LogLevel::Debug, "semantic fragment: operations=%u bytes=%zu samplers=%02x colors=%x coordinates=%02x abi=%s",
        static_cast<unsigned>(result.emission.operation_count), result.emission.source.size(),
        static_cast<unsigned>(result.emission.samplers_used), static_cast<unsigned>(result.emission.colors_read),
        static_cast<unsigned>(result.emission.coordinates_read), options.native_input_locations ? "linked" : "legacy");
  } else {
    log_message(LogLevel::Error, "semantic fragment lowering: %s", result.status.reason);
  }
  return result;
}

std::string format_literal_vec4(const ir::shader::Literal& words) { return glsl_uvec4_literal(words); }

// Builds the bit pattern of a float with an empty mantissa: exponent 1 gives 128<<23, or
// 1073741824, which is 2.0, and -1 gives 1056964608, which is 0.5. The exponent must lie in -126
// to 127 to yield a normal power of two.
std::string format_power_of_two(int8_t exponent) {
  GlslText text;
  text << "uintBitsToFloat(" << static_cast<uint32_t>((127 + exponent) << 23) << "u)";
  return text.release();
}

// Modifiers are applied in a fixed order: swizzle, scale, bias, negation. With affine_a 1 and
// affine_b -2 a value of 0.75 becomes 0.75*2-1 = 0.5, and the flag turns that into -0.5.
std::string format_fragment_source(const Operand& operand, const Module& module) {
  GlslText text;
  switch (operand.storage) {
    case kOperandTemporary: text << "r[" << operand.index << "]"; break;
    case kOperandInput: text << "v[" << operand.index << "]"; break;
    case kOperandUniform: text << "vorla_constant(" << operand.index << ")"; break;
    default:
      // Every other storage kind is read as a literal; an index past the end yields a
      // value-initialized one instead of reading out of bounds.
      text << format_literal_vec4(operand.index < module.literals.size() ? module.literals[operand.index]
                                                                         : ir::shader::Literal{});
      break;
  }
  text << '.';
  for (uint8_t selector : operand.swizzle) text << kLetters[selector & 3];
  std::string value = text.release();
  if (operand.affine_a != 0) value = "(" + value + "*" + format_power_of_two(operand.affine_a) + ")";
  if (operand.affine_b != 0) value = "(" + value + "+" + bias_text(operand.affine_b) + ")";
  if (operand.flag) value = "(-" + value + ")";
  return value;
}

// An explicit projection wins over the signature; a kind that is neither explicit nor taken from
// the signature is not projected.
bool sample_is_projected(const Operation& operation, const SampleSignature& signature) {
  if (operation.projection == kProjectionExplicit) return true;
  return operation.projection == kProjectionFromSignature && signature.entries[operation.sampler_slot & 7].projected;
}

// Meaningful only once sample_is_projected has returned true. The value is not range-checked here,
// so callers mask it with 3 before indexing the letters.
uint8_t projection_component(const Operation& operation, const SampleSignature& signature) {
  if (operation.projection == kProjectionExplicit) return operation.projection_component;
  return signature.entries[operation.sampler_slot & 7].projection_component;
}

// Returns an expression over the variables a, b and c that lower_operation has declared. Sampling
// and kill are handled there and would get the empty text of the default case.
std::string semantic_operation_template(const Operation& operation, const SampleSignature& signature) {
  switch (static_cast<OperationKind>(operation.opcode)) {
    case OperationKind::Move: return "a";
    case OperationKind::Add: return "a+b";
    case OperationKind::Subtract: return "a-b";
    case OperationKind::Multiply: return "a*b";
    case OperationKind::MultiplyAdd: return "a*b+c";
    case OperationKind::Minimum: return "min(a,b)";
    case OperationKind::Maximum: return "max(a,b)";
    case OperationKind::SetLess: return "vec4(lessThan(a,b))";
    case OperationKind::SetGreaterEqual: return "vec4(greaterThanEqual(a,b))";
    case OperationKind::Dot3: return "vec4(dot(a.xyz,b.xyz))";
    case OperationKind::Dot4: return "vec4(dot(a,b))";
    case OperationKind::Dot2: return "vec4(dot(a.xy,b.xy))";
    // a is the weight of b against c: with a 0.25, b 8 and c 4 the result is 0.25*(8-4)+4 = 5.
    case OperationKind::Interpolate: return "a*(b-c)+c";
    // mix with a boolean vector picks per component, taking b where the test holds and c
    // elsewhere. The two tests differ at their borders: 0 selects b in the first, while exactly
    // 0.5 selects c in the second.
    case OperationKind::Select:
      return operation.selection_predicate ? "mix(c,b,greaterThanEqual(a,vec4(0.0)))"
                                           : "mix(c,b,greaterThan(a,vec4(0.5)))";
    // GLSL matrices are filled by column, so c.xy is the first column and the x result is a.x +
    // c.x*b.x + c.z*b.y.
    case OperationKind::BumpOffset: return "vec4(a.xy+mat2(c)*b.xy,0.0,0.0)";
    case OperationKind::BumpLuminance: return "fma(a,b,c)";
    case OperationKind::Project:
      if (sample_is_projected(operation, signature))
        return std::string("vec4(vorla_project(a.xy,a.") + kLetters[projection_component(operation, signature) & 3] +
               "),0.0,0.0)";
      return "vec4(a.xy,0.0,0.0)";
    // A zero divisor gives 1.0, the far end of the clamped range.
    case OperationKind::DepthRatio: return "vec4(clamp(a.y==0.0?1.0:a.x/a.y,0.0,1.0))";
    default: return "";
  }
}

// Writes one texture read, with a second variant for resident samplers. The coordinate text is
// repeated in that variant, so it must be a plain expression without side effects.
std::string format_sample_call(const PixelGlslOptions& options, uint8_t sampler, const std::string& sampler_name,
                               const std::string& coordinate) {
  const bool depth = (options.depth_mask & bit(sampler)) != 0;
  const std::string plain =
      (depth && options.soft_shadow ? "vorla_soft_shadow(" : "texture(") + sampler_name + "," + coordinate + ")";
  if ((options.resident_mask & bit(sampler)) == 0) return plain;
  GlslText residency;
  residency << "u.residency[" << sampler << "]";
  const std::string r = residency.release();
  // A cube direction has three components and is scaled evenly by geometry.x, while a planar
  // coordinate has its own factor for each axis.
  const std::string scale = (options.cube_mask & bit(sampler)) ? "vec3(" + r + ".geometry.x)" : r + ".geometry.xy";
  // The choice is made at run time. Scaling the derivatives shifts the mip level: a factor of 0.5
  // halves the footprint and selects a level one step more detailed.
  return "(" + r + ".control.y>0.5?textureGrad(" + sampler_name + "," + coordinate + ",dFdx(" + coordinate + ")*" +
         scale + ",dFdy(" + coordinate + ")*" + scale + "):" + plain + ")";
}

std::string format_fragment_sample(const PixelGlslOptions& options, uint8_t sampler, const std::string& coordinate) {
  GlslText name;
  // Uses the same condition as write_samplers, so that the name refers to a declared sampler.
  if (options.native_input_locations != nullptr || options.individual_samplers)
    name << "s" << sampler;
  else
    name << "textures[" << sampler << "]";
  const std::string value = format_sample_call(options, sampler, name.str(), coordinate);
  // Takes x and y from the ordinary sampler and z from the mixed one, both at the same coordinate,
  // and sets the fourth component to 1.0.
  if (options.mixed_sign_mask & bit(sampler)) {
    GlslText mixed;
    mixed << "mixed_s" << sampler;
    return "vec4(" + value + ".xy," + format_sample_call(options, sampler, mixed.str(), coordinate) + ".z,1.0)";
  }
  // A depth read is widened to four equal components, since lower_operation assigns the expression
  // to a vec4.
  if (options.depth_mask & bit(sampler)) return "vec4(" + value + ")";
  return value;
}

}  // namespace vorla::shader
