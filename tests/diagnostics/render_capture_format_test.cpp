// The render capture file's text: JSON string escaping, float spelling, and
// whole header, shader and event lines composed from fixed records.

#include "runtime/diagnostics/render_capture_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vorla {
namespace {

// Starts from an empty string, so the result is exactly what the append function added, with its
// surrounding quotes.
std::string json_string(std::string_view bytes) {
  std::string out;
  append_json_string(out, bytes);
  return out;
}

std::string capture_float(float value) {
  std::string out;
  append_capture_float(out, value);
  return out;
}

TEST(RenderCaptureFormat, StringsEscapeQuotesBackslashesAndEveryNonPrintableByte) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  // The case with a zero byte passes its length, 6, because a std::string built from a plain
  // literal would stop at the zero. The case after the line breaks and zero byte tests both edges
  // of the printable range: 0x20 and 0x7e stay as they are, while their neighbours 0x1f and 0x7f
  // are escaped.
  const Case cases[] = {
      {"", R"("")"},
      {"game.exe", R"("game.exe")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Games\\x.dll", R"("C:\\Games\\x.dll")"},
      {"tab\there\nnew", R"("tab\u0009here\u000anew")"},
      {std::string("nul\0in", 6), R"("nul\u0000in")"},
      {"\x1f\x20\x7e\x7f", R"("\u001f ~\u007f")"},
      // Bytes of a code page or UTF-8 name are escaped one by one.
      {"caf\xc3\xa9", R"("caf\u00c3\u00a9")"},
      {"\xff", R"("\u00ff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.bytes), c.json) << c.json;
}

// Nine significant digits are enough to read back the same float, which is why 0.1f is spelled
// 0.100000001. Trailing zeros are dropped, so 1.0f is just 1, and the sign of negative zero is
// kept. JSON has no spelling for infinity or NaN, hence null.
TEST(RenderCaptureFormat, FloatsUseNineSignificantDigitsAndNullForNonFinite) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {-2.5f, "-2.5"},
      {0.1f, "0.100000001"},
      {1.0e-10f, "1.00000001e-10"},
      {std::numeric_limits<float>::max(), "3.40282347e+38"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(capture_float(c.value), c.text) << c.text;
}

TEST(RenderCaptureFormat, KindNamesFollowTheKindNumbers) {
  // The position in this array is the kind number, so it must have a name for each value below
  // kCaptureKindCount; a new kind needs its entry here in the same order.
  const char* expected[] = {"begin_scene",  "end_scene",  "clear",      "primitive", "indexed",
                            "primitive_up", "indexed_up", "rect_patch", "tri_patch", "present"};
  for (uint32_t kind = 0; kind < kCaptureKindCount; ++kind)
    EXPECT_STREQ(capture_kind_name(kind), expected[kind]);
  // The count itself is the first number past the valid kinds, so it tests the boundary of the
  // lookup.
  EXPECT_STREQ(capture_kind_name(kCaptureKindCount), "unknown");
}

TEST(RenderCaptureFormat, HeaderCarriesSchemaByShaderCapture) {
  CaptureHeader header;
  header.process = 4242;
  header.thread = 77;
  header.device = 3;
  header.capture = 2;
  header.frames = 3;
  header.events = 15;
  header.dropped = 1;
  header.reason = "complete";
  std::string plain;
  append_capture_header(plain, header);
  EXPECT_EQ(plain,
            "{\"schema\":1,\"patch\":\"0.6\",\"pid\":4242,\"thread\":77,\"device\":3,"
            "\"capture\":2,\"frames\":3,\"events\":15,\"dropped\":1,\"reason\":\"complete\","
            "\"coverage\":\"wrapped device; creating thread; texture stage 0; no vertex buffer "
            "or framebuffer pixels\"}\n");

  // The same header is written again with only these two fields changed. Shader capture alone
  // raises the schema from 1 to 2, which tells a reader which layout to expect.
  header.shader_capture = true;
  header.reason = "present_failed";
  std::string with_shaders;
  append_capture_header(with_shaders, header);
  EXPECT_EQ(with_shaders.rfind("{\"schema\":2,", 0), 0u) << with_shaders;
  EXPECT_NE(with_shaders.find("\"reason\":\"present_failed\""), std::string::npos);
}

// Appends the metadata line and two shader lines to one string, so the comparison also fixes their
// order and the newline that ends each of them.
TEST(RenderCaptureFormat, ShaderLinesCarryEachBlobAndNoDeclarationForPixelShaders) {
  std::string text;
  append_shader_metadata(text, 2, 5);
  const uint32_t function_words[] = {0xFFFE0101u, 1u, 0x0000FFFFu};
  const uint32_t declaration_words[] = {0x20000000u, 0xFFFFFFFFu};
  // A blob holds the call's result, the size in bytes, the words and their count: 3 words of 4
  // bytes make 12. It only points at the array above, which has to outlive the append.
  const CaptureBlob function{0, 12, function_words, 3};
  const CaptureBlob declaration{0, 8, declaration_words, 2};
  append_shader_line(text, 1, false, 0xF0000001u, function, &declaration);
  // A failed read still gets its line. The result is written as a signed number, so 0x80070057
  // appears as -2147024809, and the null pointer with zero words gives an empty array.
  const CaptureBlob refused{static_cast<int32_t>(0x80070057u), 0, nullptr, 0};
  // With a null declaration the three declaration keys are left out altogether, not written as
  // empty values.
  append_shader_line(text, 2, true, 7, refused, nullptr);
  EXPECT_EQ(text,
            "{\"kind\":\"shader_capture_metadata\",\"schema\":1,\"count\":2,\"dropped\":5,"
            "\"max_bytes_per_blob\":65536,\"coverage\":\"observed handles; function and vertex "
            "declaration; no constants or vertex data\"}\n"
            "{\"kind\":\"shader\",\"id\":1,\"pixel\":false,\"handle\":4026531841,"
            "\"function_hr\":0,\"function_bytes\":12,\"function\":[4294836481,1,65535],"
            "\"declaration_hr\":0,\"declaration_bytes\":8,\"declaration\":[536870912,"
            "4294967295]}\n"
            "{\"kind\":\"shader\",\"id\":2,\"pixel\":true,\"handle\":7,"
            "\"function_hr\":-2147024809,\"function_bytes\":0,\"function\":[]}\n");
}

// Shared by the event line tests, which change single fields of their own copy. Neighbouring
// fields mostly get different values, so two that are swapped in the output show up in the
// comparison.
CaptureLine fixed_line() {
  CaptureLine line;
  line.kind = 4;
  line.frame = 2;
  line.caller = {"MaxPayne2.exe", 0x1234};
  line.stack[0] = {"d3d8.dll", 0x10};
  // An empty module name is still written as an entry. The offset needs more than 32 bits and must
  // appear with every digit, as 1234605616436508552.
  line.stack[1] = {"", 0x1122334455667788ull};
  line.stack_count = 2;
  line.arguments[0] = 4;
  line.arguments[1] = 0;
  line.arguments[2] = 300;
  line.arguments[3] = 4294967295u;
  line.result = -2005530516;
  line.valid = 0xFFFFF;
  line.viewport[0] = 1;
  line.viewport[1] = 2;
  line.viewport[2] = 640;
  line.viewport[3] = 480;
  line.min_z = 0.0f;
  line.max_z = 1.0f;
  // Steps of one half are exact in binary, so the expected text stays short: 0, 0.5, 1 and so on.
  for (int i = 0; i < 16; ++i) line.projection[i] = static_cast<float>(i) * 0.5f;
  // Replaces the 7.5 the loop stored. It has to be written as null in its place, so that the
  // matrix still has sixteen elements.
  line.projection[15] = std::numeric_limits<float>::infinity();
  line.vertex_shader = 0x142;
  line.pixel_shader = 9;
  for (uint32_t i = 0; i < kCaptureRenderStateCount; ++i) line.render_states[i] = 100 + i;
  line.vertex_shader_capture = 3;
  line.pixel_shader_capture = 1;
  line.render_target = 0x7FF612345678ull;
  line.texture = 0x10000;
  line.target_width = 1920;
  line.target_height = 1080;
  line.target_format = 22;
  line.texture_type = 3;
  line.texture_width = 256;
  line.texture_height = 128;
  line.texture_format = 21;
  return line;
}

// Compares the whole line, so the order of the keys is fixed as well as their values. The shader
// capture numbers 3 and 1 are set in the record but must not appear, because the last argument is
// false.
TEST(RenderCaptureFormat, EventLineHoldsEveryFieldInItsPlace) {
  std::string text;
  append_capture_event_line(text, fixed_line(), false);
  EXPECT_EQ(text,
            "{\"kind\":\"indexed\",\"frame\":2,\"caller_module\":\"MaxPayne2.exe\","
            "\"caller_rva\":4660,\"args\":[4,0,300,4294967295],\"hr\":-2005530516,"
            "\"valid\":1048575,\"viewport\":[1,2,640,480,0,1],"
            "\"projection\":[0,0.5,1,1.5,2,2.5,3,3.5,4,4.5,5,5.5,6,6.5,7,null],"
            "\"vs\":322,\"ps\":9,\"z\":100,\"blend\":101,\"alpha_test\":102,"
            "\"target\":140694844102264,\"target_size\":[1920,1080],\"target_format\":22,"
            "\"texture\":65536,\"texture_type\":3,\"texture_size\":[256,128],"
            "\"texture_format\":21,\"stack\":[{\"module\":\"d3d8.dll\",\"rva\":16},"
            "{\"module\":\"\",\"rva\":1234605616436508552}],\"z_write\":103,"
            "\"source_blend\":104,\"destination_blend\":105,\"blend_operation\":106,"
            "\"color_write\":107,\"fog_enable\":108,\"fog_color\":109,\"z_function\":110,"
            "\"stencil_enable\":111}\n");
}

TEST(RenderCaptureFormat, EventLineWithShaderCaptureNamesTheCapturedShaders) {
  CaptureLine line = fixed_line();
  // The two stack entries stay filled in; the count alone decides what is written, so the stack
  // must come out empty.
  line.stack_count = 0;
  // A quote and a control byte show that module names go through the JSON escaping. The two
  // capture numbers are expected between the caller's module and its offset.
  line.caller = {"we\"ird\x01", 7};
  std::string text;
  append_capture_event_line(text, line, true);
  EXPECT_NE(text.find("\"caller_module\":\"we\\\"ird\\u0001\",\"vs_capture\":3,"
                      "\"ps_capture\":1,\"caller_rva\":7,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"stack\":[],\"z_write\""), std::string::npos) << text;
}

// Fills every slot and then claims five more than the array holds. The writer has to limit the
// count to kCaptureStackDepth, or it would read past the end of the array.
TEST(RenderCaptureFormat, StackCountBeyondTheDepthWritesOnlyTheHeldEntries) {
  CaptureLine line = fixed_line();
  for (uint32_t i = 0; i < kCaptureStackDepth; ++i) line.stack[i] = {"m.dll", i};
  line.stack_count = kCaptureStackDepth + 5;
  std::string text;
  append_capture_event_line(text, line, false);
  size_t entries = 0;
  // The opening brace in the search text keeps "caller_module" from being counted as a stack
  // entry. Each search resumes one character after the last match.
  for (size_t at = text.find("{\"module\""); at != std::string::npos;
       at = text.find("{\"module\"", at + 1))
    ++entries;
  EXPECT_EQ(entries, kCaptureStackDepth);
}

}  // namespace
}  // namespace vorla
