/*
 * Turns plain capture records into JSON text, appending to a string the caller owns, so nothing
 * here touches a device or a file. Module names and the finish reason go through
 * append_json_string, floats through append_capture_float, and the rest through append_format in
 * short pieces. One line is built from several pieces in a fixed order, and some of them open an
 * array or end in a comma that the next piece completes, so a step cannot be moved or dropped on
 * its own. No state is kept between calls.
 */
#include "runtime/diagnostics/render_capture_format.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace vorla {
namespace {

// The position is the recorded kind number, so a new kind belongs at the end; inserting one
// earlier would rename the kinds after it.
constexpr const char* kKindNames[] = {
    "begin_scene", "end_scene",  "clear",     "primitive", "indexed",
    "primitive_up", "indexed_up", "rect_patch", "tri_patch", "present",
};
// capture_kind_name checks its index only against kCaptureKindCount, so a shorter table would be
// read past its end.
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == kCaptureKindCount);

// Every fixed piece of a line is far shorter than this.
constexpr size_t kPieceChars = 512;

#if defined(__MINGW32__)
// Lets the compiler check the arguments against the format. MinGW gets the gnu flavour because its
// plain printf check can follow the Microsoft runtime's rules, which may reject sizes such as %zu.
__attribute__((format(gnu_printf, 2, 3)))
#else
__attribute__((format(printf, 2, 3)))
#endif
void append_format(std::string& out, const char* format, ...) {
  char piece[kPieceChars];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(piece, sizeof piece, format, arguments);
  va_end(arguments);
  // vsnprintf returns the length the whole text needs, which can exceed the buffer: 600 appends
  // 511 characters, the buffer less its terminator, and a negative result appends nothing. Text of
  // unbounded length must not come this way, since a cut piece would leave broken JSON.
  if (length > 0) out.append(piece, static_cast<size_t>(length) < sizeof piece
                                        ? static_cast<size_t>(length)
                                        : sizeof piece - 1);
}

// Starts with a comma, so it has to follow another field. Result 0, 8 bytes and the words 1 and
// 65535 under the name "function" give ,"function_hr":0,"function_bytes":8,"function":[1,65535]
// and a blob without words gives an empty array.
void append_blob(std::string& out, const char* name, const CaptureBlob& blob) {
  append_format(out, ",\"%s_hr\":%ld,\"%s_bytes\":%lu,\"%s\":[", name,
                static_cast<long>(blob.result), name, static_cast<unsigned long>(blob.bytes),
                name);
  for (size_t i = 0; i < blob.word_count; ++i) {
    if (i != 0) out += ',';
    append_format(out, "%lu", static_cast<unsigned long>(blob.words[i]));
  }
  out += ']';
}

void append_module_address(std::string& out, const CaptureAddress& address) {
  out += "{\"module\":";
  append_json_string(out, address.module);
  append_format(out, ",\"rva\":%llu}", static_cast<unsigned long long>(address.offset));
}

}  // namespace

const char* capture_kind_name(uint32_t kind) {
  return kind < kCaptureKindCount ? kKindNames[kind] : "unknown";
}

void append_json_string(std::string& out, std::string_view bytes) {
  out += '"';
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte > 0x7E) {
      append_format(out, "\\u%04x", static_cast<unsigned>(byte));
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_capture_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Nine significant digits are enough to read the same float back: 0.1f is written as
  // 0.100000001.
  append_format(out, "%.9g", static_cast<double>(value));
}

void append_capture_header(std::string& out, const CaptureHeader& header) {
  // Schema 2 marks a capture made with shader capture on, whose event lines carry the two extra
  // shader fields; otherwise it is 1. The piece stops at "reason" so that the text can be escaped.
  append_format(out,
                "{\"schema\":%u,\"patch\":\"0.6\",\"pid\":%lu,\"thread\":%lu,\"device\":%u,"
                "\"capture\":%u,\"frames\":%u,\"events\":%zu,\"dropped\":%u,\"reason\":",
                header.shader_capture ? 2u : 1u, static_cast<unsigned long>(header.process),
                static_cast<unsigned long>(header.thread), header.device, header.capture,
                header.frames, header.events, header.dropped);
  append_json_string(out, header.reason);
  out +=
      ",\"coverage\":\"wrapped device; creating thread; texture stage 0; no vertex buffer or "
      "framebuffer pixels\"}\n";
}

void append_shader_metadata(std::string& out, size_t count, uint32_t refusals) {
  append_format(out,
                "{\"kind\":\"shader_capture_metadata\",\"schema\":1,\"count\":%zu,\"dropped\":%u,"
                "\"max_bytes_per_blob\":%lu,\"coverage\":\"observed handles; function and vertex "
                "declaration; no constants or vertex data\"}\n",
                count, refusals, static_cast<unsigned long>(kCaptureShaderBlobMaxBytes));
}

void append_shader_line(std::string& out, uint32_t id, bool pixel, uint32_t handle,
                        const CaptureBlob& function, const CaptureBlob* declaration) {
  append_format(out, "{\"kind\":\"shader\",\"id\":%u,\"pixel\":%s,\"handle\":%lu", id,
                pixel ? "true" : "false", static_cast<unsigned long>(handle));
  append_blob(out, "function", function);
  // A null declaration leaves its three fields out entirely instead of writing them empty.
  if (declaration != nullptr) append_blob(out, "declaration", *declaration);
  out += "}\n";
}

void append_capture_event_line(std::string& out, const CaptureLine& line, bool shader_capture) {
  const auto state = [&](CaptureRenderState which) {
    return static_cast<unsigned long>(line.render_states[which]);
  };
  append_format(out, "{\"kind\":\"%s\",\"frame\":%u,\"caller_module\":",
                capture_kind_name(line.kind), line.frame);
  append_json_string(out, line.caller.module);
  // Readers find these two fields only in shader captures, matching the schema number in the
  // header line.
  if (shader_capture) {
    append_format(out, ",\"vs_capture\":%u,\"ps_capture\":%u", line.vertex_shader_capture,
                  line.pixel_shader_capture);
  }
  // The viewport array stays open here: its last two elements, min and max z, are floats and may
  // become null, so they are appended separately before the bracket closes.
  append_format(out,
                ",\"caller_rva\":%llu,\"args\":[%lu,%lu,%lu,%lu],\"hr\":%ld,\"valid\":%lu,"
                "\"viewport\":[%lu,%lu,%lu,%lu,",
                static_cast<unsigned long long>(line.caller.offset),
                static_cast<unsigned long>(line.arguments[0]),
                static_cast<unsigned long>(line.arguments[1]),
                static_cast<unsigned long>(line.arguments[2]),
                static_cast<unsigned long>(line.arguments[3]), static_cast<long>(line.result),
                static_cast<unsigned long>(line.valid), static_cast<unsigned long>(line.viewport[0]),
                static_cast<unsigned long>(line.viewport[1]),
                static_cast<unsigned long>(line.viewport[2]),
                static_cast<unsigned long>(line.viewport[3]));
  append_capture_float(out, line.min_z);
  out += ',';
  append_capture_float(out, line.max_z);
  out += "],\"projection\":[";
  for (size_t i = 0; i < 16; ++i) {
    if (i != 0) out += ',';
    append_capture_float(out, line.projection[i]);
  }
  append_format(out,
                "],\"vs\":%lu,\"ps\":%lu,\"z\":%lu,\"blend\":%lu,\"alpha_test\":%lu,"
                "\"target\":%llu,\"target_size\":[%u,%u],\"target_format\":%lu,"
                "\"texture\":%llu,\"texture_type\":%lu,\"texture_size\":[%u,%u],"
                "\"texture_format\":%lu,\"stack\":[",
                static_cast<unsigned long>(line.vertex_shader),
                static_cast<unsigned long>(line.pixel_shader), state(kCaptureZEnable),
                state(kCaptureAlphaBlendEnable), state(kCaptureAlphaTestEnable),
                static_cast<unsigned long long>(line.render_target), line.target_width,
                line.target_height, static_cast<unsigned long>(line.target_format),
                static_cast<unsigned long long>(line.texture),
                static_cast<unsigned long>(line.texture_type), line.texture_width,
                line.texture_height, static_cast<unsigned long>(line.texture_format));
  // The count comes from the record, so it is limited to the array's eight entries before it is
  // used as a loop bound.
  const uint32_t depth = line.stack_count < kCaptureStackDepth ? line.stack_count
                                                                : kCaptureStackDepth;
  for (uint32_t i = 0; i < depth; ++i) {
    if (i != 0) out += ',';
    append_module_address(out, line.stack[i]);
  }
  // Closes the stack array first and ends the object with the only newline of the line.
  append_format(out,
                "],\"z_write\":%lu,\"source_blend\":%lu,\"destination_blend\":%lu,"
                "\"blend_operation\":%lu,\"color_write\":%lu,\"fog_enable\":%lu,"
                "\"fog_color\":%lu,\"z_function\":%lu,\"stencil_enable\":%lu}\n",
                state(kCaptureZWriteEnable), state(kCaptureSourceBlend),
                state(kCaptureDestinationBlend), state(kCaptureBlendOperation),
                state(kCaptureColorWriteEnable), state(kCaptureFogEnable),
                state(kCaptureFogColor), state(kCaptureZFunction), state(kCaptureStencilEnable));
}

}  // namespace vorla
