// Pixel programs: the fixed-function template with its switches, and pixel
// shaders 1.x emitted around the template's colour finishing. A program's
// variants (scalar depth winner, native receiver) are compiled with it from
// the same text plus one switch; a variant that fails leaves the program
// drawing with its main module.

#include <stdexcept>
#include <string>

#include "runtime/core/log.h"
#include "runtime/vk/compiled_stage_cache.h"
#include "runtime/vk/disk_cache.h"
#include "runtime/shader/pixel/semantic_fragment.h"
#include "runtime/vk/fixed_function_modules.h"
#include "runtime/vk/program_records.h"
#include "runtime/vk/shader_compiler.h"

namespace vorla::vk {
namespace {

// Output 1 fills a program's receiver_module and output 2 its authored_receiver_module, while 0
// asks for neither. Both create functions refuse a larger value before they compile anything.
constexpr uint8_t kMaxReceiverOutput = 2;

// A success code without words still counts as a failure. A disk cache hit sets only the words and
// leaves its diagnostics at their default, so that default code has to pass this test as well.
bool compiled(const ShaderCompileResult& result) {
  return result.diagnostics.code == kCompileOk && !result.words.empty();
}

}  // namespace

bool PrimitiveRenderer::session_active() const { return ready_ && device_ != VK_NULL_HANDLE; }

// A failed attempt leaves compiler_ null, so the next call tries again. The diagnostics are
// dropped here and the caller learns only that there is no compiler. Call it before
// compile_program_stage, which uses compiler_ without a test.
bool PrimitiveRenderer::ensure_compiler() {
  if (compiler_) return true;
  ShaderCompileDiagnostics diagnostics;
  acquire_compiler_owner(compiler_, diagnostics);
  return compiler_ != nullptr;
}

ShaderCompileResult PrimitiveRenderer::compile_program_stage(uint32_t stage, const std::string& text,
                                                             const ShaderCompileLimits* given_limits) const {
  // A null pointer selects the default limits. The limits go into the cache key together with the
  // stage and the text, so a change to any of them must reach compiled_stage_key.
  const ShaderCompileLimits limits = given_limits != nullptr ? *given_limits : ShaderCompileLimits{};
  // The driver's compile is the slow part of a new program: a text compiled
  // by an earlier session on this cache root is taken from the entry.
  std::string key;
  if (disk_cache_) {
    key = compiled_stage_key(stage, text, limits);
    if (const std::vector<uint8_t>* entry = disk_cache_->find(key)) {
      ShaderCompileResult cached;
      // Finding the key is not enough: the entry must also unpack for this very text and within
      // the word limit. Otherwise it is rejected and control falls through to the real compile,
      // which stores its result under the same key.
      if (unpack_compiled_stage(*entry, text, limits.max_spirv_words, cached.words)) {
        cached.cache_hit = 1;
        return cached;
      }
      disk_cache_->reject(key);
    }
  }
  ShaderCompileResult result = compiler_->compile_glsl_to_spirv(stage, text.data(), text.size(), limits);
  // Only successes are stored, so a text that failed is compiled again the next time it is asked
  // for. The key was filled under the same disk_cache_ test above, so it is never stored empty for
  // want of a lookup.
  if (disk_cache_ && compiled(result)) disk_cache_->store(key, pack_compiled_stage(text, result.words));
  return result;
}

VkShaderModule PrimitiveRenderer::create_program_module(const std::vector<uint32_t>& words, VkResult& result) {
  auto info = make_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  // Vulkan takes the size in bytes, not in words: 300 words give a codeSize of 1200.
  info.codeSize = words.size() * sizeof(uint32_t);
  info.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  result = api_.vkCreateShaderModule(device_, &info, nullptr, &module);
  return result == VK_SUCCESS ? module : VK_NULL_HANDLE;
}

// Null modules are let through so that the program deleter can pass each slot without knowing
// which variants were built. Once device_ is null nothing is destroyed, so programs have to be
// released while the device still exists.
void PrimitiveRenderer::destroy_program_module(VkShaderModule module) noexcept {
  if (module != VK_NULL_HANDLE && device_ != VK_NULL_HANDLE) api_.vkDestroyShaderModule(device_, module, nullptr);
}

// The deleter holds a plain pointer to this renderer, so the renderer must outlive each program it
// hands out. Because cleanup sits in the deleter, a creation that returns early after this call
// also frees its half-built program and the modules already in it.
std::shared_ptr<PrimitiveRenderer::PixelProgram> PrimitiveRenderer::new_pixel_program(bool log_destroy) {
  return std::shared_ptr<PixelProgram>(new PixelProgram, [this, log_destroy](PixelProgram* program) {
    if (log_destroy) {
      log_message(LogLevel::Debug, "Vulkan session=%llu pixel program destroy: id=%llu",
                  static_cast<unsigned long long>(program->session), static_cast<unsigned long long>(program->id));
    }
    for (VkShaderModule module : {program->module, program->effect_replay_module, program->receiver_module,
                                  program->authored_receiver_module, program->depth_winner_module})
      destroy_program_module(module);
    delete program;
  });
}

// Failure comes back as a null handle, so callers can keep the main module. The winner_family
// argument names the program kind in the log and also selects the louder report: receiver variants
// pass null and leave the logging to their caller.
VkShaderModule PrimitiveRenderer::compile_variant_module(const std::string& text, const char* winner_family) {
  const ShaderCompileResult result = compile_program_stage(kShaderStageFragment, text);
  if (!compiled(result)) {
    // Depth-winner failures are errors the pass cannot work around, so they
    // are written (thinned) even though the program survives.
    if (winner_family != nullptr) {
      log_error_thinned("SceneDepthWinnerShader",
                        "%s scalar depth-winner compilation unavailable: reason=%s diagnostics=%.384s; native module "
                        "retained",
                        winner_family, result.diagnostics.message, result.diagnostics.text);
    }
    return VK_NULL_HANDLE;
  }
  // The VkResult is dropped, so a failed module creation looks the same to the caller as a failed
  // compile.
  VkResult created = VK_SUCCESS;
  return create_program_module(result.words, created);
}

// Builds the text from the masks, compiles the main module, then derives the requested variants
// from that stored text. An empty pointer means either that no separate program is needed or that
// the main module could not be made; a failed variant still returns the program.
std::shared_ptr<PrimitiveRenderer::PixelProgram> PrimitiveRenderer::create_fixed_pixel_program(uint8_t cube_mask,
                                                                                              uint8_t depth_mask,
                                                                                              uint8_t receiver_output) {
  try {
    // Without a switch the renderer's stored fixed fragment module serves.
    if (!session_active() || receiver_output > kMaxReceiverOutput || (cube_mask & depth_mask) != 0 ||
        (cube_mask == 0 && depth_mask == 0 && receiver_output == 0 && depth_winner_requested_ == 0))
      return {};
    // The compiler is required even when the disk cache could supply the words, since a miss goes
    // straight to it.
    if (!ensure_compiler()) return {};
    const std::string text =
        fixed_pixel_text(fixed_fragment_template(), cube_mask, depth_mask, soft_shadow_sampling_);
    const ShaderCompileResult main = compile_program_stage(kShaderStageFragment, text);
    if (!compiled(main)) return {};

    std::shared_ptr<PixelProgram> program = new_pixel_program(false);
    program->fixed_template = true;
    // The id is taken before the module exists, so a failed creation leaves a gap in the
    // numbering.
    program->id = program_id_++;
    program->session = session_id_;
    program->fragment.source = text;
    VkResult created = VK_SUCCESS;
    program->module = create_program_module(main.words, created);
    if (program->module == VK_NULL_HANDLE) return {};

    if (depth_winner_requested_ != 0) {
      // The variant has its own try block. An exception reaching the outer catch would throw away
      // a main module that already works.
      try {
        program->depth_winner_module =
            compile_variant_module(depth_winner_variant_text(program->fragment.source), "Fixed");
      } catch (const std::exception&) {
        program->depth_winner_module = VK_NULL_HANDLE;
      }
      if (program->depth_winner_module == VK_NULL_HANDLE)
        log_message(LogLevel::Debug, "Fixed scalar depth-winner variant unavailable; native module retained");
    }
    if (receiver_output != 0) {
      try {
        // The slot is a reference into the program, so the assignment below fills the chosen field
        // directly. If building or compiling the text throws, the assignment never happens and the
        // slot keeps its earlier value.
        VkShaderModule& slot = receiver_output == 1 ? program->receiver_module : program->authored_receiver_module;
        slot = compile_variant_module(receiver_variant_text(program->fragment.source, receiver_output), nullptr);
        if (slot == VK_NULL_HANDLE)
          log_message(LogLevel::Debug, "Legacy fixed receiver variant unavailable; native module retained");
      } catch (const std::exception& e) {
        log_message(LogLevel::Debug, "Legacy fixed receiver variant refused: %s; native module retained", e.what());
      }
    }
    log_message(LogLevel::Debug, "Vulkan fixed pixel variant: program=%llu cube_samplers=0x%x",
                static_cast<unsigned long long>(program->id), static_cast<unsigned>(cube_mask));
    return program;
  } catch (const std::exception& e) {
    log_message(LogLevel::Error, "Vulkan fixed pixel creation failed: %s", e.what());
    return {};
  }
}

// Emits GLSL from the same module and signature up to three times: for the main module, the depth
// winner and the receiver. The options arrive by value, so the layout fixed here does not reach
// the caller, and both variants copy these adjusted options to keep the same bindings.
std::shared_ptr<PrimitiveRenderer::PixelProgram> PrimitiveRenderer::create_pixel_program(
    const std::shared_ptr<const ir::shader::Module>& module, const ir::shader::SampleSignature& signature,
    vorla::shader::PixelGlslOptions options, uint32_t pass_through) {
  try {
    // Refused up front are another constant layout and a module with a nonzero fragment_finish
    // word, as this function supplies the finishing text itself through the prelude.
    if (!session_active() || !module || options.constant_abi != vorla::shader::kConstantAbiPixel24 ||
        module->fragment_finish[0] != 0 || module->fragment_finish[1] != 0 ||
        options.receiver_output > kMaxReceiverOutput)
      return {};
    const std::string& prelude = pixel_program_prelude();
    if (prelude.empty()) throw std::runtime_error("Missing pixel program prelude");
    // Saved before options.receiver_output is cleared below. The main module is emitted without
    // receiver output, and this copy decides later whether a receiver variant is built and which
    // slot it fills.
    const uint8_t receiver_output = options.receiver_output;
    // The legacy interface: set 0, samplers s0-s7 from binding 4, constants at 3.
    options.descriptor_set = 0;
    options.sampler_binding = 4;
    options.constant_binding = 3;
    options.individual_samplers = 1;
    options.soft_shadow = soft_shadow_sampling_ ? 1 : 0;
    // The options hold a bare pointer and a length, so the prelude string must stay alive and
    // unchanged through each emit call that uses them.
    options.finish_prefix = prelude.data();
    options.finish_prefix_length = static_cast<uint32_t>(prelude.size());
    options.receiver_output = 0;
    options.flat_shading = 1;

    vorla::shader::SemanticFragmentResult emitted = vorla::shader::emit_semantic_fragment_glsl(module, signature, options, true);
    if (!emitted.status.ok) return {};
    if (!ensure_compiler()) return {};
    const ShaderCompileResult main = compile_program_stage(kShaderStageFragment, emitted.emission.source);
    if (!compiled(main)) return {};

    std::shared_ptr<PixelProgram> program = new_pixel_program(true);
    program->id = program_id_++;
    program->session = session_id_;
    // The emission is moved out, so from here on its source and usage masks must be read from
    // program->fragment.
    program->fragment = std::move(emitted.emission);
    program->pass_through = pass_through;
    program->signed_bump = options.signed_sources_unrestricted != 0;
    log_message(LogLevel::Debug,
                "Vulkan session=%llu pixel program create: id=%llu words=%zu samplers=0x%x texcoords=0x%x colors=0x%x",
                static_cast<unsigned long long>(session_id_), static_cast<unsigned long long>(program->id),
                main.words.size(), static_cast<unsigned>(program->fragment.samplers_used),
                static_cast<unsigned>(program->fragment.coordinates_read),
                static_cast<unsigned>(program->fragment.colors_read));
    VkResult created = VK_SUCCESS;
    program->module = create_program_module(main.words, created);
    // The create line is already in the log at this point. Returning runs the deleter, which
    // writes the matching destroy line for the same id.
    if (program->module == VK_NULL_HANDLE) {
      log_message(LogLevel::Error, "Vulkan pixel module creation failed: result=%d", static_cast<int>(created));
      return {};
    }

    if (depth_winner_requested_ != 0) {
      try {
        vorla::shader::PixelGlslOptions winner = options;
        // The define stands ahead of the prelude so that the prelude's own text is compiled with
        // it set. This string backs finish_prefix and has to live until the emit call returns.
        const std::string winner_prelude = "#define VORLA_DEPTH_WINNER 1\n" + prelude;
        winner.depth_winner = 1;
        winner.finish_prefix = winner_prelude.data();
        winner.finish_prefix_length = static_cast<uint32_t>(winner_prelude.size());
        const vorla::shader::SemanticFragmentResult text = vorla::shader::emit_semantic_fragment_glsl(module, signature, winner, true);
        if (text.status.ok)
          program->depth_winner_module = compile_variant_module(text.emission.source, "PS1");
      } catch (const std::exception&) {
        program->depth_winner_module = VK_NULL_HANDLE;
      }
      if (program->depth_winner_module == VK_NULL_HANDLE)
        log_message(LogLevel::Debug, "Legacy PS1 scalar depth-winner variant unavailable; native module retained");
    }
    // No receiver variant is tried for a program that writes its own depth or was given native
    // input locations; such a program is returned without one and without a log line.
    if (receiver_output != 0 && options.native_input_locations == nullptr && !program->writes_depth()) {
      try {
        // Copied from options and not from the winner copy, so the depth winner switch stays off.
        // The saved receiver_output must be put back because options carries 0.
        vorla::shader::PixelGlslOptions receiver = options;
        const std::string receiver_prelude = "#define VORLA_NATIVE_RECEIVER 1\n" + prelude;
        receiver.receiver_output = receiver_output;
        receiver.finish_prefix = receiver_prelude.data();
        receiver.finish_prefix_length = static_cast<uint32_t>(receiver_prelude.size());
        const vorla::shader::SemanticFragmentResult text =
            vorla::shader::emit_semantic_fragment_glsl(module, signature, receiver, true);
        VkShaderModule& slot = receiver_output == 1 ? program->receiver_module : program->authored_receiver_module;
        if (text.status.ok) slot = compile_variant_module(text.emission.source, nullptr);
        if (slot == VK_NULL_HANDLE)
          log_message(LogLevel::Debug, "Legacy PS1 receiver variant unavailable; native module retained");
      } catch (const std::exception& e) {
        log_message(LogLevel::Debug, "Legacy PS1 receiver variant refused: %s; native module retained", e.what());
      }
    }
    return program;
  } catch (const std::exception& e) {
    log_message(LogLevel::Error, "Vulkan pixel program creation failed: %s", e.what());
    return {};
  }
}

}  // namespace vorla::vk
