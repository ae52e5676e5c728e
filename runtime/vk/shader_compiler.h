#pragma once
// The runtime's GLSL-to-SPIR-V compiler: GLSL 450 vertex and fragment stages
// to SPIR-V 1.0 for Vulkan 1.0 through glslang, in process. Nothing leaves the
// service as an exception: every outcome is a ShaderCompileResult. Callers
// hold a ShaderCompilerOwner, which keeps the process-wide glslang
// initialisation counted.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorla::vk {

inline constexpr uint32_t kShaderStageVertex = 0;
inline constexpr uint32_t kShaderStageFragment = 1;

// Steps of a compile, as reported in ShaderCompileDiagnostics::step.
enum ShaderCompileStep : uint32_t {
  kCompileStepRequest = 0,
  kCompileStepService = 1,
  kCompileStepPreprocessing = 2,
  kCompileStepParsing = 3,
  kCompileStepLinking = 4,
  kCompileStepSpirv = 5,
};

enum ShaderCompileCode : uint32_t {
  kCompileOk = 0,
  kCompileBadStage = 1,
  kCompileEmptySource = 2,
  kCompileBadLimits = 3,
  kCompileSourceTooLarge = 4,
  kCompileEmbeddedNul = 5,
  kCompileInitializationFailed = 6,
  kCompilePreprocessingFailed = 7,
  kCompilePreprocessedTooLarge = 8,
  kCompileParsingFailed = 9,
  kCompileLinkingFailed = 10,
  kCompileNoSpirv = 11,
  kCompileSpirvTooLarge = 12,
  kCompileAllocationFailed = 13,
  kCompileException = 14,
};

inline constexpr size_t kCompileDiagnosticsBytes = 8192;

struct ShaderCompileDiagnostics {
  uint32_t code = kCompileOk;
  uint32_t step = kCompileStepRequest;
  const char* message = "";  // fixed text
  char text[kCompileDiagnosticsBytes]{};  // compiler logs joined by '\n', NUL-terminated
  uint8_t truncated = 0;
};

// Code and step 0, message "", text zeroed, not truncated.
void init_compile_diagnostics(ShaderCompileDiagnostics& diagnostics);

struct ShaderCompileResult {
  std::vector<uint32_t> words;  // empty on failure
  ShaderCompileDiagnostics diagnostics;
  uint64_t source_hash = 0;
  uint64_t elapsed_us = 0;
  uint8_t cache_hit = 0;  // 1 when a caller took the words from its disk cache (the compiler keeps none)
};

void free_spirv_words(ShaderCompileResult& result);

inline constexpr uint32_t kMaxSourceBytes = 1048576;
inline constexpr uint32_t kMaxPreprocessedBytes = 4194304;
inline constexpr uint32_t kMaxSpirvWords = 1048576;

struct ShaderCompileLimits {
  uint32_t max_source_bytes = kMaxSourceBytes;
  uint32_t max_preprocessed_bytes = kMaxPreprocessedBytes;
  uint32_t max_spirv_words = kMaxSpirvWords;
};

class ShaderCompilerOwner;
void release_compiler_owner(ShaderCompilerOwner& owner);

class ShaderCompilerOwner {
  // Only acquire_compiler_owner makes owners: an owner stands for a counted
  // glslang initialisation, which compiling relies on.
  struct Made {
    explicit Made() = default;
  };

 public:
  explicit ShaderCompilerOwner(Made) {}
  ~ShaderCompilerOwner() { release_compiler_owner(*this); }
  ShaderCompilerOwner(const ShaderCompilerOwner&) = delete;
  ShaderCompilerOwner& operator=(const ShaderCompilerOwner&) = delete;

  // `source` is `length` bytes, not NUL-terminated. Safe to call from any
  // thread; no lock is held while glslang works.
  ShaderCompileResult compile_glsl_to_spirv(uint32_t stage, const char* source, size_t length,
                                            const ShaderCompileLimits& limits) const noexcept;

 private:
  friend void acquire_compiler_owner(std::unique_ptr<ShaderCompilerOwner>& owner,
                                     ShaderCompileDiagnostics& diagnostics);
  friend void release_compiler_owner(ShaderCompilerOwner& owner);
  bool counted_ = false;
};

// The first successful acquisition in the process initialises glslang; it is
// never finalised. On failure `owner` is null and `diagnostics` says why.
void acquire_compiler_owner(std::unique_ptr<ShaderCompilerOwner>& owner, ShaderCompileDiagnostics& diagnostics);

}  // namespace vorla::vk
