/*
 * Writes a finished capture to disk as text lines: a header, the captured shaders if they were
 * asked for, then one line for each event. Events are first flattened into plain line records,
 * with code addresses turned into a module name and an offset. Everything goes through a buffered
 * stream into a partial file, which takes its final name only after the stream has closed without
 * an error. Whichever way it ends, the outcome is logged, except that an empty folder means
 * nothing is written at all.
 */
#include "runtime/diagnostics/render_capture_file.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <memory>

#include "runtime/core/log.h"
#include "runtime/diagnostics/render_capture_recorder.h"

namespace vorla {
namespace {

constexpr size_t kStreamBufferBytes = 65536;
constexpr size_t kLongestPath = 32768;  // the system's limit in its long-path form

struct FileCloser {
  void operator()(FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};
using OwnedFile = std::unique_ptr<FILE, FileCloser>;

void fill_surface(const D3DSURFACE_DESC& description, uint32_t& width, uint32_t& height,
                  uint32_t& format) {
  width = description.Width;
  height = description.Height;
  format = static_cast<uint32_t>(description.Format);
}

// Hands over a pointer to the shader's words and their count, so the captured shader has to stay
// in place while its line is composed.
CaptureBlob blob_of(const CapturedShaderBlob& blob) {
  return CaptureBlob{static_cast<int32_t>(blob.result), blob.bytes, blob.words.data(),
                     blob.words.size()};
}

void compose_file(std::string& text, const RenderCaptureFinish& finish) {
  CaptureHeader header;
  header.shader_capture = finish.shader_capture;
  header.process = GetCurrentProcessId();
  header.thread = finish.owner_thread;
  header.device = finish.device;
  header.capture = finish.capture;
  header.frames = finish.frames;
  header.events = finish.events->size();
  header.dropped = finish.dropped;
  header.reason = finish.reason;
  append_capture_header(text, header);

  if (finish.shader_capture) {
    append_shader_metadata(text, finish.shaders->size(), finish.shader_refusals);
    // Shaders are numbered from 1 in list order, as the increment comes before the use.
    uint32_t id = 0;
    for (const CapturedShader& shader : *finish.shaders) {
      const CaptureBlob function = blob_of(shader.function);
      const CaptureBlob declaration = blob_of(shader.declaration);
      // A pixel shader has no vertex declaration, so it passes null instead of an empty blob.
      append_shader_line(text, ++id, shader.pixel, shader.handle, function,
                         shader.pixel ? nullptr : &declaration);
    }
  }
}

// The part of the module's path after the last backslash; empty when the
// path cannot be read. Paths may be longer than the classic 260 characters.
std::string module_file_name(HMODULE module) {
  std::string path(MAX_PATH, '\0');
  // A result as long as the buffer means the path was cut off, so only a shorter one is accepted.
  // The buffer doubles from 260 characters up to the limit, where 16640 * 2 = 33280 is held at
  // 32768, and one last try is made at that size.
  for (;;) {
    const DWORD length = GetModuleFileNameA(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= kLongestPath) return {};
    path.resize(std::min<size_t>(path.size() * 2, kLongestPath));
  }
  const size_t separator = path.rfind('\\');
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace

// Offsets from the module's base stay comparable between runs that load it elsewhere: 0x401234 in
// a module at 0x400000 becomes its name and 0x1234. An address outside any module, such as
// generated code, keeps its full value with an empty name. The lookup takes no reference on the
// module, so there is nothing to free.
CaptureAddress CaptureModuleNames::resolve(uintptr_t address) {
  HMODULE module = nullptr;
  if (address == 0 ||
      !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(address), &module) ||
      module == nullptr) {
    return CaptureAddress{{}, address};
  }
  const auto base = reinterpret_cast<uintptr_t>(module);
  // Names are remembered by base address, so the path is read once for each module and not for
  // each stack entry of each event.
  for (const Module& known : modules_) {
    if (known.base == base) return CaptureAddress{known.name, address - base};
  }
  const std::string name = module_file_name(module);
  modules_.push_back(Module{base, name});
  return CaptureAddress{modules_.back().name, address - base};
}

CaptureLine capture_line_of(const RenderCaptureEvent& event, CaptureModuleNames& modules) {
  CaptureLine line;
  line.kind = event.kind;
  line.frame = event.frame;
  line.caller = modules.resolve(event.caller);
  // Limits the count to the depth of the stack array, since the loop below indexes both arrays
  // with it.
  line.stack_count = event.stack_count < kCaptureStackDepth ? event.stack_count
                                                            : kCaptureStackDepth;
  for (uint32_t i = 0; i < line.stack_count; ++i) line.stack[i] = modules.resolve(event.stack[i]);
  for (size_t i = 0; i < 4; ++i) line.arguments[i] = event.arguments[i];
  line.result = static_cast<int32_t>(event.result);
  line.valid = event.valid;
  line.viewport[0] = event.viewport_x;
  line.viewport[1] = event.viewport_y;
  line.viewport[2] = event.viewport_width;
  line.viewport[3] = event.viewport_height;
  line.min_z = event.viewport_min_z;
  line.max_z = event.viewport_max_z;
  for (size_t i = 0; i < 16; ++i) line.projection[i] = event.projection[i];
  line.vertex_shader = event.vertex_shader;
  line.pixel_shader = event.pixel_shader;
  for (size_t i = 0; i < kCaptureRenderStateCount; ++i)
    line.render_states[i] = event.render_states[i];
  line.vertex_shader_capture = event.vertex_shader_capture;
  line.pixel_shader_capture = event.pixel_shader_capture;
  line.render_target = event.render_target;
  line.texture = event.texture;
  fill_surface(event.render_target_description, line.target_width, line.target_height,
               line.target_format);
  line.texture_type = event.texture_type;
  fill_surface(event.texture_description, line.texture_width, line.texture_height,
               line.texture_format);
  return line;
}

// The name is appended directly, so the folder must already end in a separator. Process, tick
// count, device and capture number together keep names apart; even at full length the four numbers
// take 50 digits and fit the buffer.
std::wstring render_capture_file_path(const std::wstring& folder, uint32_t process,
                                      uint64_t ticks, uint32_t device, uint32_t capture) {
  wchar_t name[128];
  std::swprintf(name, sizeof name / sizeof name[0], L"MP2RenderTrace-%lu-%llu-%u-%u.jsonl",
                static_cast<unsigned long>(process), static_cast<unsigned long long>(ticks),
                device, capture);
  return folder + name;
}

void save_render_capture(const std::wstring& folder, const RenderCaptureFinish& finish) {
  if (folder.empty()) return;
  const std::wstring path = render_capture_file_path(folder, GetCurrentProcessId(),
                                                     GetTickCount64(), finish.device,
                                                     finish.capture);
  // The capture is written under a temporary name and renamed when complete,
  // so that a failed write never leaves a file that looks like a capture.
  const std::wstring partial = path + L".partial";
  // Binary: the lines end in a bare newline whatever the platform's text mode.
  OwnedFile file(_wfopen(partial.c_str(), L"wb"));
  // The buffer has to be set before the first write; with a null pointer the library allocates it.
  if (file == nullptr ||
      std::setvbuf(file.get(), nullptr, _IOFBF, kStreamBufferBytes) != 0) {
    if (file != nullptr) {
      // Closed before the deletion, because Windows would refuse to delete the file while this
      // stream holds it open.
      file.reset();
      DeleteFileW(partial.c_str());
    }
    log_message(LogLevel::Error, "Cannot write render capture: device=%u capture=%u",
                finish.device, finish.capture);
    return;
  }

  std::string text;
  compose_file(text, finish);
  // Write results are not looked at one by one: a failure sets the stream's error flag, which
  // stays set until it is tested after the last event.
  std::fwrite(text.data(), 1, text.size(), file.get());
  CaptureModuleNames modules;
  for (const RenderCaptureEvent& event : *finish.events) {
    // One string is reused for each line, so the text held in memory does not grow with the number
    // of events.
    text.clear();
    append_capture_event_line(text, capture_line_of(event, modules), finish.shader_capture);
    std::fwrite(text.data(), 1, text.size(), file.get());
  }

  // Has to be read before the close, which ends the stream.
  const bool stream_failed = std::ferror(file.get()) != 0;
  // Closing flushes the last buffered bytes and can itself fail, for example on a full disk. The
  // pointer is released first so that the owner does not close it a second time.
  const bool close_failed = std::fclose(file.release()) != 0;
  // The order matters: the rename runs only if both checks passed, and by then the file is closed.
  // A failed rename counts as a failed save and removes the partial file too.
  const bool saved = !stream_failed && !close_failed &&
                     MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
  if (!saved) {
    DeleteFileW(partial.c_str());
    log_message(LogLevel::Error,
                "Render capture write failed: %ls events=%zu dropped=%u frames=%u reason=%s",
                path.c_str(), finish.events->size(), finish.dropped, finish.frames,
                finish.reason);
  } else {
    log_message(LogLevel::Info,
                "Render capture saved: %ls events=%zu dropped=%u frames=%u reason=%s",
                path.c_str(), finish.events->size(), finish.dropped, finish.frames,
                finish.reason);
  }
}

}  // namespace vorla
