// GLSL to SPIR-V through glslang's C interface, with bounded inputs and
// outputs and one process-wide lock that guards only the counters and the
// one-time initialisation.

#include "runtime/vk/shader_compiler.h"

#include <windows.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "glslang/Include/glslang_c_interface.h"
#include "glslang/Public/resource_limits_c.h"
#include "glslang/build_info.h"
#include "runtime/core/log.h"
#include "runtime/core/srw_lock.h"
#include "runtime/vk/shader_compile_text.h"

namespace vorla::vk {
namespace {

// `lock` guards the other three fields. `owners` counts the owners whose `counted_` is set, and
// `jobs` counts the compiles that passed the request checks and have not returned yet.
// `glslang_initialized` goes from false to true once and is not reset.
struct CompilerProcessState {
  SRWLOCK lock = SRWLOCK_INIT;
  bool glslang_initialized = false;
  uint64_t owners = 0;
  uint64_t jobs = 0;
};

// A function-local static is constructed on first use, and the language makes that construction
// thread-safe, so callers need no set-up order.
CompilerProcessState& process_state() {
  static CompilerProcessState state;
  return state;
}

// The first two words of a SPIR-V module. The version word holds the major number in bits 16 to 23
// and the minor in bits 8 to 15, so 0x00010000 is 1.0.
constexpr uint32_t kSpirvMagic = 0x07230203;
constexpr uint32_t kSpirvVersion10 = 0x00010000;

// "invalid" is reachable: a request refused for its stage is still logged with the stage it asked
// for.
const char* stage_name(uint32_t stage) {
  switch (stage) {
    case kShaderStageVertex: return "vertex";
    case kShaderStageFragment: return "fragment";
    default: return "invalid";
  }
}

// Leaves `text` alone, so compiler logs gathered before or after the failure survive. The message
// pointer is stored, not copied, so pass string literals only.
void fail(ShaderCompileDiagnostics& d, uint32_t code, uint32_t step, const char* message) {
  d.code = code;
  d.step = step;
  d.message = message;
}

// The error line carries at most 1200 characters of the diagnostics. With trace logging on, the
// whole text follows in pieces of 1500: 4000 characters give offsets 0, 1500 and 3000, the last
// piece holding 1000.
void log_failure(const char* stage, uint64_t hash, const ShaderCompileDiagnostics& d) {
  log_message(LogLevel::Error,
              "Vulkan runtime shader compile failed: stage=%s hash=%016llx code=%u step=%u error=%s "
              "diagnosticsTruncated=%u diagnostics=%.1200s",
              stage, static_cast<unsigned long long>(hash), d.code, d.step, d.message, d.truncated, d.text);
  if (!log_level_enabled(LogLevel::Trace)) return;
  const size_t length = strnlen(d.text, kCompileDiagnosticsBytes);
  for (size_t offset = 0; offset < length; offset += 1500) {
    log_message(LogLevel::Trace, "Vulkan runtime shader diagnostic: hash=%016llx offset=%zu text=%.1500s",
                static_cast<unsigned long long>(hash), offset, d.text + offset);
  }
}

// Lets every early return and every exception in run_glslang free the glslang objects.
struct ShaderDeleter {
  void operator()(glslang_shader_t* shader) const { glslang_shader_delete(shader); }
};
struct ProgramDeleter {
  void operator()(glslang_program_t* program) const { glslang_program_delete(program); }
};
using ShaderHandle = std::unique_ptr<glslang_shader_t, ShaderDeleter>;
using ProgramHandle = std::unique_ptr<glslang_program_t, ProgramDeleter>;

constexpr int kMessageRules = GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT;
// Stops the build if a glslang update renumbers the message bits, here 0x08 and 0x10.
static_assert(kMessageRules == 0x18);

// Steps 2 to 5 of a compile; `running_step` follows them so that an
// exception can be reported against the step it interrupted.
void run_glslang(uint32_t stage, const char* source, size_t length, const ShaderCompileLimits& limits,
                 ShaderCompileResult& result, uint32_t& running_step) {
  ShaderCompileDiagnostics& d = result.diagnostics;
  const std::string text(source, length);  // glslang wants a NUL-terminated copy

  // A private copy: glslang reads the limits during the whole compile, and the
  // shared default must never be changed under another thread.
  const glslang_resource_t resources = *glslang_default_resource();
  // `input` only points at `text` and `resources`, and both the preprocess and the parse call read
  // it, so those two locals must outlive the calls.
  glslang_input_t input{};
  input.language = GLSLANG_SOURCE_GLSL;
  input.stage = stage == kShaderStageVertex ? GLSLANG_STAGE_VERTEX : GLSLANG_STAGE_FRAGMENT;
  input.client = GLSLANG_CLIENT_VULKAN;
  input.client_version = GLSLANG_TARGET_VULKAN_1_0;
  input.target_language = GLSLANG_TARGET_SPV;
  input.target_language_version = GLSLANG_TARGET_SPV_1_0;
  input.code = text.c_str();
  // Applies to source without a #version line. Since the force flag below is 0, a version stated
  // in the source wins.
  input.default_version = 450;
  input.default_profile = GLSLANG_NO_PROFILE;
  input.force_default_version_and_profile = 0;
  input.forward_compatible = 0;
  input.messages = static_cast<glslang_messages_t>(kMessageRules);
  input.resource = &resources;

  ShaderHandle shader(glslang_shader_create(&input));
  if (!shader) return fail(d, kCompileAllocationFailed, kCompileStepPreprocessing, "glslang shader allocation failed");

  // This glslang's C preprocessor resolves #include against the working
  // directory; a generated shader never includes anything, so refuse the
  // directive before glslang can open a file.
  if (const size_t line = include_directive_line(source, length)) {
    append_compile_text(d, ("#include is not resolved by the runtime compiler: line " + std::to_string(line)).c_str());
    return fail(d, kCompilePreprocessingFailed, kCompileStepPreprocessing, "GLSL preprocessing failed");
  }
  const int preprocessed = glslang_shader_preprocess(shader.get(), &input);
  // The log is collected on success too, which keeps warnings. Each phase's log is read before the
  // next phase runs on the same shader object.
  append_compile_text(d, glslang_shader_get_info_log(shader.get()));
  if (!preprocessed) {
    append_compile_text(d, glslang_shader_get_info_debug_log(shader.get()));
    return fail(d, kCompilePreprocessingFailed, kCompileStepPreprocessing, "GLSL preprocessing failed");
  }
  const char* preprocessed_code = glslang_shader_get_preprocessed_code(shader.get());
  // The length scan stops one byte past the limit, which is enough to tell "fits" from "too large"
  // without walking a huge expansion. With a limit of 100, text of 100 bytes passes and anything
  // longer measures 101 and is refused. A null result is reported under the same code.
  if (!preprocessed_code || strnlen(preprocessed_code, size_t{limits.max_preprocessed_bytes} + 1) >
                                limits.max_preprocessed_bytes)
    return fail(d, kCompilePreprocessedTooLarge, kCompileStepPreprocessing, "Preprocessed GLSL exceeds byte limit");

  // Moved on before the call it describes, so that an exception thrown inside the parser is
  // reported as step 3 and not as preprocessing.
  running_step = kCompileStepParsing;
  // Parses the preprocessed text held in the shader object, so it must follow a successful
  // preprocess call.
  const int parsed = glslang_shader_parse(shader.get(), &input);
  append_compile_text(d, glslang_shader_get_info_log(shader.get()));
  if (!parsed) {
    append_compile_text(d, glslang_shader_get_info_debug_log(shader.get()));
    return fail(d, kCompileParsingFailed, kCompileStepParsing, "GLSL parsing failed");
  }

  running_step = kCompileStepLinking;
  // Declared after `shader` and therefore destroyed before it: the program refers to the attached
  // shader and must not outlive it.
  ProgramHandle program(glslang_program_create());
  if (!program) return fail(d, kCompileAllocationFailed, kCompileStepLinking, "glslang program allocation failed");
  glslang_program_add_shader(program.get(), shader.get());
  const int linked = glslang_program_link(program.get(), kMessageRules);
  append_compile_text(d, glslang_program_get_info_log(program.get()));
  if (!linked) {
    append_compile_text(d, glslang_program_get_info_debug_log(program.get()));
    return fail(d, kCompileLinkingFailed, kCompileStepLinking, "GLSL program linking failed");
  }

  running_step = kCompileStepSpirv;
  glslang_spv_options_t options{};
  options.generate_debug_info = false;
  options.disable_optimizer = true;  // keeps compile times short
  glslang_program_SPIRV_generate_with_options(program.get(), input.stage, &options);
  // Generation returns no status. Its messages are kept here, and success is judged below from the
  // words themselves.
  append_compile_text(d, glslang_program_SPIRV_get_messages(program.get()));
  const size_t words = glslang_program_SPIRV_get_size(program.get());
  const unsigned int* spirv = glslang_program_SPIRV_get_ptr(program.get());
  // Tested before the copy, so an oversized module never reaches `result.words`.
  if (words > limits.max_spirv_words) {
    fail(d, kCompileSpirvTooLarge, kCompileStepSpirv, "Generated SPIR-V exceeds word limit");
  } else if (words >= 6 && spirv && spirv[0] == kSpirvMagic && spirv[1] == kSpirvVersion10) {
    // The words belong to the program object, which is freed on return, so they have to be copied
    // out here.
    result.words.assign(spirv, spirv + words);
  } else {
    fail(d, kCompileNoSpirv, kCompileStepSpirv, "Compiler did not produce a SPIR-V 1.0 module");
  }
  // Also reached when the SPIR-V step failed. On success this is where warnings show up, because
  // log_failure does not run then.
  if (d.text[0] != '\0' && log_level_enabled(LogLevel::Debug)) {
    log_message(LogLevel::Debug, "Vulkan runtime shader compiler messages: hash=%016llx text=%.1800s",
                static_cast<unsigned long long>(result.source_hash), d.text);
  }
}

// A caller may tighten the limits but not raise them above the header's maxima. Zero is refused: a
// source limit of 1048576 is accepted, 0 and 1048577 are not.
bool limits_valid(const ShaderCompileLimits& limits) {
  return limits.max_source_bytes >= 1 && limits.max_source_bytes <= kMaxSourceBytes &&
         limits.max_preprocessed_bytes >= 1 && limits.max_preprocessed_bytes <= kMaxPreprocessedBytes &&
         limits.max_spirv_words >= 1 && limits.max_spirv_words <= kMaxSpirvWords;
}

}  // namespace

// Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity.
void free_spirv_words(ShaderCompileResult& result) { std::vector<uint32_t>().swap(result.words); }

void acquire_compiler_owner(std::unique_ptr<ShaderCompilerOwner>& owner, ShaderCompileDiagnostics& d) {
  init_compile_diagnostics(d);
  // Dropping the caller's previous owner runs release_compiler_owner, which takes the process
  // lock. It has to happen before that lock is taken below, as an SRW lock cannot be acquired
  // twice by one thread.
  owner.reset();
  std::unique_ptr<ShaderCompilerOwner> made;
  try {
    // Allocated before anything is counted, so running out of memory leaves no count to undo.
    made = std::make_unique<ShaderCompilerOwner>(ShaderCompilerOwner::Made{});
  } catch (const std::bad_alloc&) {
    fail(d, kCompileAllocationFailed, kCompileStepService, "Compiler owner allocation failed");
    log_failure("service", 0, d);
    return;
  }

  CompilerProcessState& state = process_state();
  {
    // Held across the initialisation itself: threads racing for the first owner wait here, then
    // find the flag set instead of initialising a second time.
    ExclusiveLock hold(state.lock);
    if (!state.glslang_initialized) {
      try {
        if (glslang_initialize_process()) {
          state.glslang_initialized = true;
        } else {
          fail(d, kCompileInitializationFailed, kCompileStepService, "glslang process initialization failed");
        }
      } catch (const std::bad_alloc&) {
        fail(d, kCompileAllocationFailed, kCompileStepService, "glslang initialization allocation failed");
      } catch (const std::exception& error) {
        fail(d, kCompileInitializationFailed, kCompileStepService, "glslang initialization threw an exception");
        // `what()` goes into the text because the message must be a fixed string that outlives the
        // exception.
        append_compile_text(d, error.what());
      } catch (...) {
        fail(d, kCompileInitializationFailed, kCompileStepService,
             "glslang initialization threw an unknown exception");
      }
      if (state.glslang_initialized) {
        log_message(LogLevel::Info,
                    "Vulkan runtime shader compiler initialized: glslang=%d.%d.%d target=Vulkan1.0/SPIRV1.0 "
                    "staticCRT=MT",
                    GLSLANG_VERSION_MAJOR, GLSLANG_VERSION_MINOR, GLSLANG_VERSION_PATCH);
      }
    }
    if (state.glslang_initialized) {
      // The count and `counted_` change together under the lock. The flag is what later entitles
      // this owner to exactly one decrement.
      ++state.owners;
      made->counted_ = true;
      log_message(LogLevel::Debug, "Vulkan runtime shader compiler owner acquired: owners=%llu jobs=%llu",
                  static_cast<unsigned long long>(state.owners), static_cast<unsigned long long>(state.jobs));
    }
  }
  // Logged after the lock is released. `made` is then destroyed with `counted_` still false, so
  // its destructor leaves the owner count untouched.
  if (!made->counted_) {
    // A later acquisition tries the initialisation again.
    log_failure("service", 0, d);
    return;
  }
  owner = std::move(made);
}

// Runs from the destructor. Clearing `counted_` makes a repeated call return early, which keeps
// the unsigned count from being lowered twice for one owner.
void release_compiler_owner(ShaderCompilerOwner& owner) {
  if (!owner.counted_) return;
  CompilerProcessState& state = process_state();
  ExclusiveLock hold(state.lock);
  owner.counted_ = false;
  --state.owners;
  log_message(LogLevel::Debug, "Vulkan runtime shader compiler owner released: owners=%llu jobs=%llu",
              static_cast<unsigned long long>(state.owners), static_cast<unsigned long long>(state.jobs));
}

// Checks the request, counts the job, runs glslang and turns every exception it throws into a
// code. Checks go from stage to limits to source, and the first one that fails decides the code.
// All outcomes then pass through the same timing and logging at the end.
ShaderCompileResult ShaderCompilerOwner::compile_glsl_to_spirv(uint32_t stage, const char* source, size_t length,
                                                               const ShaderCompileLimits& limits) const noexcept {
  const auto start = std::chrono::steady_clock::now();
  ShaderCompileResult result;
  ShaderCompileDiagnostics& d = result.diagnostics;
  init_compile_diagnostics(d);
  CompilerProcessState& state = process_state();
  bool job_counted = false;

  if (stage != kShaderStageVertex && stage != kShaderStageFragment) {
    fail(d, kCompileBadStage, kCompileStepRequest, "Only vertex and fragment stages are supported");
  } else if (!limits_valid(limits)) {
    fail(d, kCompileBadLimits, kCompileStepRequest, "Requested compile limits exceed supported bounds or are zero");
  } else if (length == 0 || !source) {
    fail(d, kCompileEmptySource, kCompileStepRequest, "Shader source is empty");
  } else if (length > limits.max_source_bytes) {
    fail(d, kCompileSourceTooLarge, kCompileStepRequest, "Shader source exceeds byte limit");
  } else {
    // Hashed only after the size check, which bounds the work. From here on a failure can be
    // matched to its source in the log.
    result.source_hash = source_fnv1a(source, length);
    // run_glslang hands glslang a NUL-terminated string, so an inner NUL would silently cut the
    // shader short.
    if (std::memchr(source, '\0', length)) {
      fail(d, kCompileEmbeddedNul, kCompileStepRequest, "Shader source contains an embedded NUL");
    } else {
      {
        ExclusiveLock hold(state.lock);
        ++state.jobs;
      }
      job_counted = true;
      // Starts at the first phase of run_glslang, which advances it by reference. The handlers
      // below read it to name the interrupted step.
      uint32_t running_step = kCompileStepPreprocessing;
      try {
        run_glslang(stage, source, length, limits, result, running_step);
      } catch (const std::bad_alloc&) {
        fail(d, kCompileAllocationFailed, running_step, "Shader compilation allocation failed");
      } catch (const std::exception& error) {
        append_compile_text(d, error.what());
        fail(d, kCompileException, running_step, "Shader compiler threw an exception");
      } catch (...) {
        fail(d, kCompileException, running_step, "Shader compiler threw an unknown exception");
      }
      // Keeps the promise that `words` is empty on failure, whichever step failed or threw.
      if (d.code != kCompileOk) free_spirv_words(result);
    }
  }

  // Taken before the logging below, so log output does not count as compile time. Refused requests
  // get a time as well.
  result.elapsed_us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  if (d.code != kCompileOk) {
    // Codes 1 to 4 are set before the source is hashed, so they log 0. An embedded NUL, code 5, is
    // found after hashing and logs the real hash.
    log_failure(stage_name(stage), d.code <= kCompileSourceTooLarge ? 0 : result.source_hash, d);
  } else {
    log_message(LogLevel::Debug,
                "Vulkan runtime shader compiled: stage=%s hash=%016llx sourceBytes=%zu spirvWords=%zu "
                "elapsedUs=%llu diagnosticsTruncated=%u cache_hit=%u",
                stage_name(stage), static_cast<unsigned long long>(result.source_hash), length, result.words.size(),
                static_cast<unsigned long long>(result.elapsed_us), d.truncated, result.cache_hit);
  }
  // Requests refused before counting must not decrement, or the unsigned count would wrap below
  // zero.
  if (job_counted) {
    ExclusiveLock hold(state.lock);
    --state.jobs;
  }
  return result;
}

}  // namespace vorla::vk
