// Shader capture beside a render capture: which handles are shaders, one
// entry per live shader, the capacity, the size rules of a read, and the
// shader lines of the file. Over the system Direct3D 8 on a real window.

#include <windows.h>

#include <d3d8.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/core/fvf_layout.h"
#include "runtime/core/log_setup.h"
#include "runtime/diagnostics/render_capture_recorder.h"
#include "tests/diagnostics/capture_fixtures.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using nlohmann::json;
using testing::Com;
using testing::kDeclaration;
using testing::kFunction;
using testing::read_file;
using testing::ScratchFolder;
using testing::SystemDirect3D;
using testing::TestWindow;
using testing::write_file;

// Position, diffuse colour and one texture coordinate set: 0x002 | 0x040 | 0x100 = 0x142. The
// recorder must treat it as a fixed-function code, not a shader handle. Tests also set it to
// unbind a created shader before deleting it.
constexpr DWORD kFvf = D3DFVF_XYZ | D3DFVF_DIFFUSE | D3DFVF_TEX1;

// Drives a recorder directly, without the RenderCapture wrapper, on a real device. A test starts
// the recorder, passes draws through draw_with, looks at shaders() while the capture runs, then
// calls on_reset so that a file is written for capture_lines to parse.
class ShaderCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(diagnostics_);
    // Tests look for DEBUG and TRACE lines in the log, so the settings must ask for a level that
    // writes them.
    write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nMode=Diagnostics\r\nLogLevel=4\r\n");
    const std::wstring diagnostics = diagnostics_.wstring() + L"\\";
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(),
                                  diagnostics.c_str()));
    // A fatal failure here makes GoogleTest skip the test body, so tests use device_ without
    // checking it.
    ASSERT_NE(window_.get(), nullptr);
    ASSERT_NE(direct3d_.factory(), nullptr);
    ASSERT_EQ(direct3d_.create_device(window_.get(), {}, device_), D3D_OK);
  }
  void TearDown() override {
    // The device goes first, while logging is still configured. Null paths then replace the ones
    // that lead into the scratch folder, before that folder member is destroyed.
    device_.reset();
    configure_logging(nullptr, nullptr, nullptr);
  }

  // The options are filled in by hand, so the Diagnostics mode in the settings file does not
  // decide whether this recorder is enabled. The test's own thread is passed as the owner, and
  // each recorder takes a fresh device number.
  RenderCaptureRecorder make_recorder(bool shader_capture) {
    RenderCaptureOptions options;
    options.enabled = true;
    options.shader_capture = shader_capture;
    return RenderCaptureRecorder(device_.get(), GetCurrentThreadId(),
                                 next_render_capture_device_number(), options);
  }
  // The caller owns the handle and deletes it at the end of the test. A failed creation is
  // reported but still returns 0.
  DWORD create_vertex_shader() {
    DWORD handle = 0;
    EXPECT_EQ(device_->CreateVertexShader(kDeclaration, kFunction, &handle, 0), D3D_OK);
    return handle;
  }
  // One draw recorded while `vertex_shader` is set; its event.
  RenderCaptureEvent draw_with(RenderCaptureRecorder& recorder, DWORD vertex_shader) {
    // The shader is bound before the event is recorded because the recorded handle comes from the
    // device state, not from an argument. No draw reaches the device; only the record of one is
    // made.
    EXPECT_EQ(device_->SetVertexShader(vertex_shader), D3D_OK);
    RenderCaptureEvent event{};
    // The same three steps in the same order for each event: admit, record the state, then end
    // with the call's result.
    EXPECT_TRUE(recorder.admit_event());
    recorder.record_event(event, RenderCallKind::DrawPrimitive, nullptr,
                          {D3DPT_TRIANGLELIST, 0, 1, 0}, nullptr, 0);
    recorder.end_event(event, D3D_OK);
    return event;
  }
  std::string log() const { return read_file(folder_ / "VORLA.log"); }
  // The lines of every capture file the test left.
  std::vector<json> capture_lines() const {
    std::vector<json> lines;
    // Lines are joined file by file, so fixed indexes such as lines[1] in the tests hold only
    // while one capture file exists.
    for (const auto& file : testing::capture_files(diagnostics_)) {
      // The qualification is needed: inside this member the plain name would find the member
      // itself.
      const std::vector<json> more = testing::capture_lines(file);
      lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
  }

  // Declaration order matters. diagnostics_ is built from folder_, and destruction runs backwards,
  // so the device goes before the Direct3D object and the window it was created from.
  ScratchFolder folder_;
  std::filesystem::path diagnostics_ = folder_ / "diagnostics";
  TestWindow window_{L"shader capture", 200, 150};
  SystemDirect3D direct3d_;
  Com<IDirect3DDevice8> device_;
};

TEST_F(ShaderCaptureTest, AShaderIsCapturedOnceAndAnFvfCodeNever) {
  RenderCaptureRecorder recorder = make_recorder(true);
  ASSERT_TRUE(recorder.start());
  const DWORD shader = create_vertex_shader();

  // Ids start at 1, which leaves 0 free to mean that no shader was captured. The second draw finds
  // the live entry and reports the same id.
  EXPECT_EQ(draw_with(recorder, shader).vertex_shader_capture, 1u);
  EXPECT_EQ(draw_with(recorder, shader).vertex_shader_capture, 1u);
  const RenderCaptureEvent fixed = draw_with(recorder, kFvf);
  // The raw code is still recorded; only the capture id stays 0.
  EXPECT_EQ(fixed.vertex_shader, kFvf);
  EXPECT_EQ(fixed.vertex_shader_capture, 0u);
  EXPECT_EQ(fixed.pixel_shader_capture, 0u) << "no pixel shader set";
  ASSERT_EQ(recorder.shaders().size(), 1u);
  // The reference points into the recorder's own list, so it is taken after the last draw that
  // could add an entry.
  const CapturedShader& entry = recorder.shaders()[0];
  EXPECT_EQ(entry.handle, shader);
  EXPECT_FALSE(entry.pixel);
  EXPECT_EQ(entry.function.result, D3D_OK);
  // Sizes are in bytes while words holds 32-bit tokens, so bytes is four times words.size().
  EXPECT_EQ(entry.function.bytes, sizeof kFunction);
  EXPECT_EQ(entry.function.words, std::vector<uint32_t>(std::begin(kFunction), std::end(kFunction)));
  EXPECT_EQ(entry.declaration.result, D3D_OK);
  EXPECT_EQ(entry.declaration.bytes, sizeof kDeclaration);
  EXPECT_EQ(entry.declaration.words,
            std::vector<uint32_t>(std::begin(kDeclaration), std::end(kDeclaration)));
  // Only the prefix is matched, since the handle's value is up to the runtime.
  EXPECT_NE(log().find("[TRACE] Shader capture: pixel=0 handle=0x"), std::string::npos) << log();
  ASSERT_EQ(device_->SetVertexShader(kFvf), D3D_OK);
  EXPECT_EQ(device_->DeleteVertexShader(shader), D3D_OK);
}

TEST_F(ShaderCaptureTest, ARecreatedHandleIsCapturedAgainAndTheFileListsBoth) {
  RenderCaptureRecorder recorder = make_recorder(true);
  ASSERT_TRUE(recorder.start());
  const DWORD first = create_vertex_shader();
  EXPECT_EQ(draw_with(recorder, first).vertex_shader_capture, 1u);

  ASSERT_EQ(device_->SetVertexShader(kFvf), D3D_OK);
  ASSERT_EQ(device_->DeleteVertexShader(first), D3D_OK);
  // The second argument names the kind: false for a vertex shader, true for a pixel shader.
  // Forgetting ends the entry's life but keeps it in the list, so draws already recorded can still
  // refer to id 1.
  recorder.forget_shader(first, false);
  const DWORD second = create_vertex_shader();
  // The test rests on this reuse. With a different handle value a second entry would appear anyway
  // and prove nothing about forget_shader.
  ASSERT_EQ(second, first) << "the system runtime hands the freed handle out again";
  recorder.forget_shader(second, false);  // as after every creation
  // The handle equals that of entry 1, but that entry is no longer live, so the lookup passes over
  // it and id 2 is given.
  EXPECT_EQ(draw_with(recorder, second).vertex_shader_capture, 2u);
  ASSERT_EQ(recorder.shaders().size(), 2u);
  EXPECT_FALSE(recorder.shaders()[0].live);
  EXPECT_TRUE(recorder.shaders()[1].live);
  recorder.forget_shader(second, true);
  EXPECT_TRUE(recorder.shaders()[1].live) << "a pixel shader of that handle is another shader";

  // Ends the capture and writes the file, so the lines can be read only after it.
  recorder.on_reset();
  const std::vector<json> lines = capture_lines();
  ASSERT_EQ(lines.size(), 6u);  // header, metadata, two shaders, two draws
  // Schema 2 marks a file with shader lines; without shader capture the header says 1.
  EXPECT_EQ(lines[0]["schema"], 2);
  EXPECT_EQ(lines[1]["kind"], "shader_capture_metadata");
  EXPECT_EQ(lines[1]["count"], 2);
  EXPECT_EQ(lines[1]["dropped"], 0);
  EXPECT_EQ(lines[1]["max_bytes_per_blob"], 65536);
  for (int id = 1; id <= 2; ++id) {
    // Shader lines follow the header and metadata in id order: id 1 is lines[2], id 2 is lines[3].
    const json& shader = lines[1 + id];
    EXPECT_EQ(shader["kind"], "shader");
    EXPECT_EQ(shader["id"], id);
    EXPECT_EQ(shader["pixel"], false);
    // Both lines carry the same handle, so a reader must join draws to shaders by id.
    EXPECT_EQ(shader["handle"], first);
    EXPECT_EQ(shader["function_hr"], 0);
    EXPECT_EQ(shader["function_bytes"], sizeof kFunction);
    EXPECT_EQ(shader["function"], json(std::vector<uint32_t>(std::begin(kFunction),
                                                             std::end(kFunction))));
    EXPECT_EQ(shader["declaration_bytes"], sizeof kDeclaration);
    EXPECT_EQ(shader["declaration"], json(std::vector<uint32_t>(std::begin(kDeclaration),
                                                                std::end(kDeclaration))));
  }
  // The first draw keeps id 1 although its shader was deleted before the file was written.
  EXPECT_EQ(lines[4]["vs_capture"], 1);
  EXPECT_EQ(lines[5]["vs_capture"], 2);
  EXPECT_EQ(lines[5]["ps_capture"], 0);
  ASSERT_EQ(device_->SetVertexShader(kFvf), D3D_OK);
  EXPECT_EQ(device_->DeleteVertexShader(second), D3D_OK);
}

TEST_F(ShaderCaptureTest, PixelShadersHaveNoDeclarationAndDeclarationsMayStandAlone) {
  RenderCaptureRecorder recorder = make_recorder(true);
  ASSERT_TRUE(recorder.start());
  // ps.1.1: mov r0, v0
  const DWORD pixel_function[] = {0xFFFF0101, 0x00000001, 0x800F0000, 0x90E40000, 0x0000FFFF};
  DWORD pixel = 0;
  ASSERT_EQ(device_->CreatePixelShader(pixel_function, &pixel), D3D_OK);
  ASSERT_EQ(device_->SetPixelShader(pixel), D3D_OK);
  DWORD declared = 0;
  // A null function creates a declaration for the fixed-function pipeline, which is still a real
  // shader handle.
  ASSERT_EQ(device_->CreateVertexShader(kDeclaration, nullptr, &declared, 0), D3D_OK);
  // One draw captures both shaders, the vertex shader first, hence ids 1 and 2.
  const RenderCaptureEvent event = draw_with(recorder, declared);
  EXPECT_EQ(event.pixel_shader, pixel);
  EXPECT_EQ(event.vertex_shader_capture, 1u);
  EXPECT_EQ(event.pixel_shader_capture, 2u);
  EXPECT_NE(log().find("[TRACE] Shader capture: pixel=1 handle=0x"), std::string::npos) << log();

  recorder.on_reset();
  const std::vector<json> lines = capture_lines();
  // Header, metadata, two shaders and one draw.
  ASSERT_EQ(lines.size(), 5u);
  const json& vertex = lines[2];
  EXPECT_EQ(vertex["pixel"], false);
  // Having no function is not a failed read: the result is success, with zero bytes and an empty
  // array.
  EXPECT_EQ(vertex["function_hr"], 0);
  EXPECT_EQ(vertex["function_bytes"], 0);
  EXPECT_EQ(vertex["function"], json::array());
  EXPECT_EQ(vertex["declaration_bytes"], sizeof kDeclaration);
  const json& pixel_line = lines[3];
  EXPECT_EQ(pixel_line["pixel"], true);
  EXPECT_EQ(pixel_line["handle"], pixel);
  EXPECT_EQ(pixel_line["function"],
            json(std::vector<uint32_t>(std::begin(pixel_function), std::end(pixel_function))));
  // For a pixel shader the declaration keys are left out altogether, not written as null or zero.
  EXPECT_FALSE(pixel_line.contains("declaration"));
  EXPECT_FALSE(pixel_line.contains("declaration_hr"));
  EXPECT_EQ(lines[4]["ps_capture"], 2);
  EXPECT_EQ(lines[4]["ps"], pixel);

  ASSERT_EQ(device_->SetPixelShader(0), D3D_OK);
  EXPECT_EQ(device_->DeletePixelShader(pixel), D3D_OK);
  ASSERT_EQ(device_->SetVertexShader(kFvf), D3D_OK);
  EXPECT_EQ(device_->DeleteVertexShader(declared), D3D_OK);
}

TEST_F(ShaderCaptureTest, AFailedReadIsKeptWithItsResultAndLoggedAtDebug) {
  RenderCaptureRecorder recorder = make_recorder(true);
  ASSERT_TRUE(recorder.start());
  // Blend weights: a code the system runtime draws but the layout decoder
  // leaves out, so it is taken for a shader handle and its reads fail.
  const DWORD blended = D3DFVF_XYZB1 | D3DFVF_DIFFUSE;
  // Guards the premise: if the decoder came to accept this code, it would count as fixed-function
  // and nothing would be read.
  ASSERT_EQ(decode_fvf_layout(blended).valid, 0);
  const RenderCaptureEvent event = draw_with(recorder, blended);
  // A failed read still takes an entry and an id, so the draw points to the recorded failure.
  EXPECT_EQ(event.vertex_shader_capture, 1u);
  ASSERT_EQ(recorder.shaders().size(), 1u);
  const CapturedShader& entry = recorder.shaders()[0];
  EXPECT_TRUE(FAILED(entry.function.result));
  // E_INVALIDARG is what the size rules answer, so another code shows that the runtime's own
  // failure was kept.
  EXPECT_NE(entry.function.result, E_INVALIDARG);
  EXPECT_EQ(entry.function.bytes, 0u);
  EXPECT_TRUE(entry.function.words.empty());
  // 0x46 is the blended code itself: 0x006 | 0x040.
  EXPECT_NE(log().find("[DEBUG] Shader capture: pixel=0 handle=0x46 function_hr=0x"),
            std::string::npos)
      << log();
}

TEST_F(ShaderCaptureTest, WithoutShaderCaptureNoShaderIsRead) {
  RenderCaptureRecorder recorder = make_recorder(false);
  ASSERT_TRUE(recorder.start());
  const DWORD shader = create_vertex_shader();
  const RenderCaptureEvent event = draw_with(recorder, shader);
  // Turning shader capture off drops only the shader contents; the handle is still recorded.
  EXPECT_EQ(event.vertex_shader, shader);
  EXPECT_EQ(event.vertex_shader_capture, 0u);
  EXPECT_TRUE(recorder.shaders().empty());
  recorder.on_reset();
  const std::vector<json> lines = capture_lines();
  // Header and draw only: there is no metadata line either.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["schema"], 1);
  EXPECT_FALSE(lines[1].contains("vs_capture"));
  ASSERT_EQ(device_->SetVertexShader(kFvf), D3D_OK);
  EXPECT_EQ(device_->DeleteVertexShader(shader), D3D_OK);
}

TEST_F(ShaderCaptureTest, SixtyFourShadersFillTheCaptureAndTheFirstRefusalIsLogged) {
  RenderCaptureRecorder recorder = make_recorder(true);
  ASSERT_TRUE(recorder.start());
  std::vector<DWORD> shaders;
  // All 66 shaders exist at once, so no handle is reused and each needs an entry of its own.
  for (size_t i = 0; i < RenderCaptureRecorder::kShaderCapacity + 2; ++i)
    shaders.push_back(create_vertex_shader());
  for (size_t i = 0; i < shaders.size(); ++i) {
    // Index 63 gets id 64, the last one; indexes 64 and 65 are refused and report 0, though their
    // draws are still recorded.
    const uint32_t expected = i < RenderCaptureRecorder::kShaderCapacity
                                  ? static_cast<uint32_t>(i + 1)
                                  : 0u;
    EXPECT_EQ(draw_with(recorder, shaders[i]).vertex_shader_capture, expected) << i;
  }
  EXPECT_EQ(recorder.shaders().size(), RenderCaptureRecorder::kShaderCapacity);
  EXPECT_EQ(recorder.shader_refusals(), 2u);
  const std::string text = log();
  const std::string refusal = "Shader capture capacity exhausted: max=64";
  const size_t at = text.find(refusal);
  ASSERT_NE(at, std::string::npos) << text;
  // The search resumes one character past the first hit, so a second refusal line would be found.
  EXPECT_EQ(text.find(refusal, at + 1), std::string::npos) << "logged once";

  recorder.on_reset();
  const std::vector<json> lines = capture_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1]["count"], 64);
  EXPECT_EQ(lines[1]["dropped"], 2);
  ASSERT_EQ(device_->SetVertexShader(kFvf), D3D_OK);
  for (const DWORD shader : shaders) device_->DeleteVertexShader(shader);
}

// Sizes and results a runtime may answer; the system one answers only sound
// ones, so the reads are scripted here.
TEST(ShaderBlobRead, SizeRulesRefuseBeforeAndAfterTheRead) {
  // The first pair is the answer to the size query, the second the answer to the read; the last
  // three fields are the expected blob.
  struct Case {
    const char* name;
    DWORD first_size;
    HRESULT first_result;
    DWORD second_size;
    HRESULT second_result;
    HRESULT result;
    uint32_t bytes;
    size_t words;
  };
  const HRESULT kFail = D3DERR_INVALIDCALL;
  // Each refused size breaks one rule alone: 65540 is a multiple of 4 but over the limit, 10 is
  // under it but not whole words. A size that shrinks from 12 to 8 between the calls is refused
  // although 8 is valid by itself.
  const Case cases[] = {
      {"whole words", 12, D3D_OK, 12, D3D_OK, D3D_OK, 12, 3},
      {"at the limit", 65536, D3D_OK, 65536, D3D_OK, D3D_OK, 65536, 16384},
      {"above the limit", 65540, D3D_OK, 0, D3D_OK, E_INVALIDARG, 0, 0},
      {"not whole words", 10, D3D_OK, 0, D3D_OK, E_INVALIDARG, 0, 0},
      {"size changed", 12, D3D_OK, 8, D3D_OK, E_INVALIDARG, 0, 0},
      {"size query failed", 12, kFail, 0, D3D_OK, kFail, 0, 0},
      {"read failed", 12, D3D_OK, 12, kFail, kFail, 0, 0},
      {"empty", 0, D3D_OK, 0, D3D_OK, D3D_OK, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const CapturedShaderBlob blob = read_captured_shader_blob([&](void* data, DWORD* size) {
      ++calls;
      // A null buffer marks the size query, as in the Direct3D 8 shader getters.
      if (data == nullptr) {
        *size = c.first_size;
        return c.first_result;
      }
      EXPECT_EQ(*size, c.first_size) << "the buffer holds what the size query said";
      // Fills the buffer before *size is overwritten, so the whole announced length is written
      // even when the second answer differs.
      std::memset(data, 0xAB, *size);
      *size = c.second_size;
      return c.second_result;
    });
    EXPECT_EQ(blob.result, c.result);
    EXPECT_EQ(blob.bytes, c.bytes);
    EXPECT_EQ(blob.words.size(), c.words);
    if (!blob.words.empty()) {
      // Four 0xAB bytes make one word; checking both ends shows that the full length was kept.
      EXPECT_EQ(blob.words.front(), 0xABABABABu);
      EXPECT_EQ(blob.words.back(), 0xABABABABu);
    }
    // A second call is due only when the first answer passes all the rules. Size 0 succeeds
    // without one.
    const bool reads_data = SUCCEEDED(c.first_result) && c.first_size != 0 &&
                            c.first_size <= 65536 && c.first_size % 4 == 0;
    EXPECT_EQ(calls, reads_data ? 2 : 1);
  }
}

TEST(ShaderBlobRead, ABufferThatCannotBeAllocatedGivesOutOfMemory) {
  int reads = 0;
  // Built before the failure is armed, so that constructing it cannot use up the failing
  // allocation.
  const ShaderBlobRead read = [&](void* data, DWORD* size) {
    ++reads;
    if (data == nullptr) *size = 64;
    return D3D_OK;
  };
  // Zero allocations may still succeed, so the next one, the word buffer, fails.
  testing::fail_allocation_after(0);
  const CapturedShaderBlob blob = read_captured_shader_blob(read);
  // False means that the armed failure was used, so the refused allocation did happen inside the
  // read.
  EXPECT_FALSE(testing::cancel_allocation_failure());
  EXPECT_EQ(blob.result, E_OUTOFMEMORY);
  EXPECT_EQ(blob.bytes, 0u);
  EXPECT_TRUE(blob.words.empty());
  EXPECT_EQ(reads, 1) << "no read into a buffer that does not exist";
}

}  // namespace
}  // namespace vorla
