/*
 * Wraps the lowered body of a vertex module in a complete GLSL 450 vertex shader. A summary of the
 * module's reads and writes decides which attributes are declared and whether diffuse falls back
 * to white. The text is then joined in a fixed order: declarations, the lowering's prelude, main
 * with its attribute copies, the body, the output writes and the optional normal. Refusals end up
 * in the returned status, including those thrown as EmitRefusal on the way.
 */
#include "runtime/shader/vertex/semantic_vertex96.h"

#include <exception>

#include "runtime/core/log.h"
#include "runtime/shader/module_description.h"
#include "runtime/shader/glsl/glsl_text.h"
#include "runtime/shader/vertex/semantic_vertex_lowering.h"
#include "runtime/shader/vertex/vertex_exports.h"

namespace vorla::shader {
namespace {

// Must match the literal c[96] in write_declarations.
constexpr uint16_t kAbiConstantCount = 96;

// The coordinate array takes locations 1 to 8, which is why the second colour sits at 9. The whole
// set is declared for every program, whatever its module writes.
constexpr const char* kVaryings =
    "layout(location=0) out vec4 vorla_color0;\n"
    "layout(location=9) out vec4 vorla_color1;\n"
    "layout(location=1) out vec4 vorla_texcoord[8];\n"
    "layout(location=10) out float vorla_fog;\n"
    "layout(location=11) out float vorla_projected_z;\n"
    "layout(location=12) out vec3 authored_normal;\n"
    "layout(location=13) out vec4 vorla_flat_color0;\n"
    "layout(location=14) out vec4 vorla_flat_color1;\n";

constexpr const char* kPerVertexWithClipDistances =
    "out gl_PerVertex {vec4 gl_Position;float gl_PointSize;float gl_ClipDistance[6];};\n";

// A clear mask bit writes 1.0, a positive distance, so that plane cuts nothing: mask 5 tests
// planes 0 and 2 only. The distance uses oPos before the scale and bias of gl_Position.
constexpr const char* kClipDistances =
    "for(int n=0;n<6;++n)gl_ClipDistance[n]=(user_clip.mask.x&(1u<<n))!=0u?dot(oPos,user_clip.planes[n]):1.0;\n";

constexpr const char* kMainStart = "void main(){vec4 v[16];for(int n=0;n<16;++n)v[n]=vec4(0.0);\n";

// A refusal with static text, caught where the emitter returns.
struct EmitRefusal {
  const char* reason;
};

void write_declarations(const SemanticVertex96Options& options, uint16_t inputs, GlslText& out) {
  out << "#version 450\n";
  for (uint32_t n = 0; n < 16; ++n)
    if (inputs & (1u << n)) out << "layout(location=" << n << ") in vec4 v" << n << ";\n";
  // Under std140 the 96 rows fill 1536 bytes, so clip_scale_bias starts at 1536, point_size at
  // 1552 and depth_range at 1568; the buffer bound here has to follow that layout.
  out << "layout(set=" << options.descriptor_set << ",binding=" << options.constants_binding
      << ",std140) uniform VorlaVertexConstants {vec4 c[96];vec4 clip_scale_bias;vec4 point_size;vec4 depth_range;} "
         "u;\n";
  out << kVaryings;
  if (options.user_clip) {
    out << "layout(set=" << options.descriptor_set << ",binding=" << kUserClipBinding
        << ",std140) uniform VorlaUserClip {layout(offset=" << kUserClipPlanesOffset
        << ") vec4 planes[6];uvec4 mask;} user_clip;\n"
        << kPerVertexWithClipDistances;
  }
}

void write_outputs(const ir::shader::Module& m, const SemanticVertex96Options& options,
                   const VertexExportSummary& written, GlslText& out) {
  out << "vec4 oPos=" << semantic_output_ref(m, kOutputPosition, 0) << ";\n";
  if (options.user_clip) out << kClipDistances;
  const std::string point_size = find_module_output(m, kOutputPointSize, 0) != kNoModuleOutput
                                     ? semantic_output_ref(m, kOutputPointSize, 0) + ".x"
                                     : std::string("u.point_size.x");
  // The bias is multiplied by w so that it survives the perspective divide as a constant shift:
  // with w = 2 and a bias of 0.5, x gains 1.0, which is 0.5 after the divide.
  out << "gl_Position=vec4(oPos.xy*u.clip_scale_bias.xy+oPos.ww*u.clip_scale_bias.zw,oPos.zw);\n"
      << "gl_PointSize=clamp(" << point_size << ",u.point_size.y,u.point_size.z);\n";
  // A diffuse colour the shader never writes is opaque white, as for a
  // vertex without one; every other unwritten output reads as zero.
  const std::string diffuse =
      written.color_masks[0] != 0 ? semantic_output_ref(m, kOutputColor, 0) : std::string("vec4(1.0)");
  out << "vorla_color0=" << diffuse << ";vorla_color1=" << semantic_output_ref(m, kOutputColor, 1) << ";\n"
      << "vorla_flat_color0=vorla_color0;vorla_flat_color1=vorla_color1;\n";
  for (uint8_t k = 0; k < 8; ++k)
    out << "vorla_texcoord[" << k << "]=" << semantic_output_ref(m, kOutputTexcoord, k) << ";\n";
  // Depth after the divide is mapped into depth_range: a range of 0.2 to 0.6 turns 0.5 into 0.4.
  // The zero normal is the default that write_authored_normal may overwrite.
  out << "vorla_fog=" << semantic_output_ref(m, kOutputFog, 0) << ".x;\n"
      << "vorla_projected_z=mix(u.depth_range.x,u.depth_range.y,oPos.z/oPos.w);\n"
      << "authored_normal=vec3(0.0);\n";
}

// The object-space normal brought into the basis of three constant rows; it
// stays zero when the basis cannot be inverted.
void write_authored_normal(const SemanticVertex96Options& options, uint16_t inputs, GlslText& out) {
  const uint32_t reg = options.normal_register;
  const uint32_t base = options.normal_constant_base;
  // An out-of-range register or base is no refusal; the normal just stays zero.
  if (reg >= kNoNormalRegister || base > kLastNormalConstantBase) return;
  // Without its input bit the attribute is never declared, and the text would name an unknown
  // variable.
  if ((inputs & (1u << reg)) == 0) throw EmitRefusal{"normal semantic requires a used attribute"};
  // mat3 takes its arguments as columns, so passing rows builds the transpose, and its inverse is
  // the inverse transpose that normals need under uneven scaling. A scale of 2 along x turns
  // (1,0,0) into (0.5,0,0); the result is not normalised.
  out << "mat3 normalBasis=mat3(u.c[" << base << "].xyz,u.c[" << base + 1 << "].xyz,u.c[" << base + 2
      << "].xyz);float normalDet=determinant(normalBasis);\n";
  out << "if(!isnan(normalDet) && !isinf(normalDet) && abs(normalDet)>1.e-12)authored_normal=inverse(normalBasis)*v"
      << reg << ".xyz;\n";
}

SemanticVertex96Program refused(const char* reason, bool log) {
  if (log) log_message(LogLevel::Error, "semantic vertex96: %s", reason);
  SemanticVertex96Program program;
  program.status = DecodeStatus::failure(DecodeReason::UnsupportedDeclaration, 0, 0, reason);
  return program;
}

}  // namespace

SemanticVertex96Program emit_semantic_vertex96_glsl(const ir::shader::Module& module,
                                                    const SemanticVertex96Options& options, bool log) noexcept {
  // A larger module could index past the end of c.
  if (module.uniform_rows > kAbiConstantCount) return refused("module uniform extent exceeds selected96 ABI", log);
  try {
    const VertexExportSummary written = vertex_exports_written(module);
    uint16_t inputs = 0;
    for (uint32_t n = 0; n < 16; ++n)
      if (written.input_masks[n] != 0) inputs = static_cast<uint16_t>(inputs | (1u << n));
    // Inputs 0x0005 against an available mask of 0x0001 leave 0x0004, so attribute 2 causes the
    // refusal.
    if ((inputs & ~options.available_attribute_mask) != 0)
      return refused("semantic attribute absent from selected input layout", log);

    SemanticVertex96Program program;
    program.input_mask = inputs;
    program.color_export_masks = written.color_masks;
    program.texcoord_export_masks = written.texcoord_masks;
    program.fog_written = written.fog_mask != 0;
    program.point_size_written = written.point_size_mask != 0;
    program.relative_addressing = written.relative_addressing;
    program.operation_count = static_cast<uint32_t>(module.operations.size());

    // The lowering has logged its own refusal.
    SemanticVertexLowering lowering = lower_semantic_vertex_body(module, kSemanticVertexByteLimit, log);
    if (!lowering.status.ok) {
      // The masks and counts set above stay filled in, but the source is empty.
      program.status = lowering.status;
      return program;
    }

    GlslText out;
    write_declarations(options, inputs, out);
    // The prelude goes in before main opens, so it lands at global scope.
    out << lowering.prelude << kMainStart;
    for (uint32_t n = 0; n < 16; ++n)
      if (inputs & (1u << n)) out << "v[" << n << "]=v" << n << ";\n";
    out << lowering.body;
    write_outputs(module, options, written, out);
    // Has to follow write_outputs, whose zero assignment would otherwise erase the normal.
    write_authored_normal(options, inputs, out);
    out << "}\n";
    program.source = out.release();
    if (log)
      log_message(LogLevel::Debug, "semantic vertex96: operations=%u inputs=%04x bytes=%zu",
                  static_cast<unsigned>(program.operation_count), static_cast<unsigned>(inputs), program.source.size());
    return program;
  } catch (const EmitRefusal& refusal) {
    return refused(refusal.reason, log);
  } catch (const std::exception&) {
    return refused("semantic vertex96 allocation failed", log);
  }
}

}  // namespace vorla::shader
