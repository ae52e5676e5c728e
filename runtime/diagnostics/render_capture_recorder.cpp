/*
 * Records the Direct3D 8 calls of one device over a few frames, together with the device state at
 * each call, and hands the result to save_render_capture. A trigger or a direct start() opens a
 * capture; each call then goes through admit_event, record_event and end_event, and on_present
 * counts frames until finish() writes the file and empties the lists. Shaders met on the way are
 * read once and kept in a second list, which events refer to by position plus one. The lists,
 * counters and running flag are shared by all these steps without a lock, so they must be used
 * from one thread.
 */
#include "runtime/diagnostics/render_capture_recorder.h"

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "runtime/core/fvf_layout.h"
#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/settings.h"
#include "runtime/diagnostics/diagnostics_gate.h"
#include "runtime/diagnostics/render_capture_file.h"
#include "runtime/diagnostics/render_capture_format.h"
#include "runtime/diagnostics/render_capture_trigger.h"

namespace vorla {
namespace {

// The render states a record keeps, in its order, with their valid bits.
struct StateQuery {
  D3DRENDERSTATETYPE state;
  uint32_t valid_bit;
};
// The order must match CaptureRenderState: query_device_state stores a value by its position here,
// and the line writer reads it back by that enum. The assertion below catches a wrong count but
// not swapped entries.
constexpr StateQuery kStateQueries[] = {
    {D3DRS_ZENABLE, 0x10},          {D3DRS_ALPHABLENDENABLE, 0x20},
    {D3DRS_ALPHATESTENABLE, 0x40},  {D3DRS_ZWRITEENABLE, 0x800},
    {D3DRS_SRCBLEND, 0x1000},       {D3DRS_DESTBLEND, 0x2000},
    {D3DRS_BLENDOP, 0x4000},        {D3DRS_COLORWRITEENABLE, 0x8000},
    {D3DRS_FOGENABLE, 0x10000},     {D3DRS_FOGCOLOR, 0x20000},
    {D3DRS_ZFUNC, 0x40000},         {D3DRS_STENCILENABLE, 0x80000},
};
static_assert(sizeof(kStateQueries) / sizeof(kStateQueries[0]) == kCaptureRenderStateCount);
// The size checks keep the event's arrays in step with the constants that bound the loops over
// them.
static_assert(sizeof(RenderCaptureEvent::stack) == kCaptureStackDepth * sizeof(uintptr_t));
static_assert(sizeof(RenderCaptureEvent::render_states) ==
              kCaptureRenderStateCount * sizeof(uint32_t));

// These bits share one word with the bits in kStateQueries, so a new one must be unused in both
// places. A clear bit means the query failed and its fields are still zero, which tells a real
// zero from an unknown value.
constexpr uint32_t kValidViewport = 0x1;
constexpr uint32_t kValidProjection = 0x2;
constexpr uint32_t kValidVertexShader = 0x4;
constexpr uint32_t kValidPixelShader = 0x8;
constexpr uint32_t kValidRenderTarget = 0x80;
constexpr uint32_t kValidRenderTargetDescription = 0x100;
constexpr uint32_t kValidTexture = 0x200;
constexpr uint32_t kValidTextureDescription = 0x400;

// The Direct3D getters for surfaces and textures add a reference that the caller owes back; this
// deleter returns it on every way out of the scope.
template <typename Interface>
struct ComRelease {
  void operator()(Interface* object) const {
    if (object != nullptr) object->Release();
  }
};
template <typename Interface>
using ComReference = std::unique_ptr<Interface, ComRelease<Interface>>;

bool is_size_or_memory_fault(HRESULT result) {
  return result == E_INVALIDARG || result == E_OUTOFMEMORY;
}

// Atomic, so that two threads asking at the same time still get different numbers.
std::atomic<uint32_t> g_device_numbers{0};

}  // namespace

CapturedShaderBlob read_captured_shader_blob(const ShaderBlobRead& read) {
  CapturedShaderBlob blob;
  DWORD size = 0;
  blob.result = read(nullptr, &size);
  if (FAILED(blob.result)) return blob;
  // A size of 65536 passes and becomes 16384 words, while 65540 is over the limit and 10 leaves a
  // remainder of 2. The check comes before the resize, so a bad size never decides an allocation.
  if (size > kCaptureShaderBlobMaxBytes || size % 4 != 0) {
    blob.result = E_INVALIDARG;
    return blob;
  }
  blob.bytes = size;
  // An empty blob is a success with no words and needs no second read.
  if (size == 0) return blob;
  try {
    blob.words.resize(size / 4);
  } catch (const std::bad_alloc&) {
    blob.result = E_OUTOFMEMORY;
    blob.bytes = 0;
    return blob;
  }
  // The second read gets its own copy of the size, because the call may overwrite it and the first
  // answer is needed for the comparison.
  DWORD read_size = size;
  blob.result = read(blob.words.data(), &read_size);
  // A blob that changed size between the two reads cannot be trusted whole.
  if (SUCCEEDED(blob.result) && read_size != size) blob.result = E_INVALIDARG;
  // Dropping the words and the byte count together keeps the rule that a failed result carries no
  // data, including a partly filled buffer.
  if (FAILED(blob.result)) {
    blob.words.clear();
    blob.bytes = 0;
  }
  return blob;
}

// The deletion happens in this file, where the recorder is a complete type, so holders of the
// pointer need only the deleter's declaration.
void RenderCaptureRecorderDeleter::operator()(RenderCaptureRecorder* recorder) const noexcept {
  std::default_delete<RenderCaptureRecorder>()(recorder);
}

// fetch_add returns the value before the addition, hence the extra 1: the first caller gets 1.
uint32_t next_render_capture_device_number() { return g_device_numbers.fetch_add(1) + 1; }

bool render_capture_allowed_by_settings() {
  // Each capture decides when it is made, so the gate is read afresh here.
  return diagnostics_gate_from_settings();
}

bool render_capture_game_in_foreground(HWND game_window) {
  CaptureForegroundFacts facts;
  const HWND foreground = GetForegroundWindow();
  DWORD process = 0;
  // With no foreground window, which Windows can report while focus is changing, the process
  // number stays 0.
  if (foreground != nullptr) GetWindowThreadProcessId(foreground, &process);
  facts.foreground = reinterpret_cast<uintptr_t>(foreground);
  facts.foreground_process = process;
  facts.own_process = GetCurrentProcessId();
  facts.game_window = reinterpret_cast<uintptr_t>(game_window);
  // The foreground window is a top-level one, while the game may render into a child window, so
  // the root ancestor is passed along as well.
  facts.game_root =
      game_window != nullptr ? reinterpret_cast<uintptr_t>(GetAncestor(game_window, GA_ROOT)) : 0;
  return capture_game_in_foreground(facts);
}

// The high bit means the key is down now; the low bit, which reports an earlier press, is masked
// out.
bool render_capture_key_down() { return (GetAsyncKeyState(VK_F8) & 0x8000) != 0; }

RenderCaptureRecorder::RenderCaptureRecorder(IDirect3DDevice8* device, DWORD owner_thread,
                                             uint32_t device_number, RenderCaptureOptions options)
    : device_(device),
      owner_thread_(owner_thread),
      device_number_(device_number),
      options_(options) {}

bool RenderCaptureRecorder::start() {
  // Pressing the key during a capture therefore does not restart it, and the number of captures
  // per recorder is bounded.
  if (!options_.enabled || running_ || capture_number_ >= kMaxCaptures) return false;
  try {
    // Reserving everything up front means that recording in the middle of a frame does not
    // allocate for these lists. It costs nothing when the capacity is still there from an earlier
    // capture.
    events_.reserve(kEventCapacity);
    if (options_.shader_capture) shaders_.reserve(kShaderCapacity);
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Render trace buffer allocation failed; rendering continues");
    // Nothing in this class sets the flag again, so one failed allocation ends capturing for this
    // recorder instead of being retried at each key press.
    options_.enabled = false;
    release_buffers();
    return false;
  }
  events_.clear();
  shaders_.clear();
  // Counted only after the buffers are ready, so a failed start uses up no number; the first
  // capture is 1.
  ++capture_number_;
  shader_refusals_ = 0;
  frames_ = 0;
  dropped_ = 0;
  running_ = true;
  log_message(LogLevel::Info,
              "Render capture started: device=%u capture=%u thread=%lu frames=%u (F8 starts "
              "another)",
              device_number_, capture_number_, static_cast<unsigned long>(owner_thread_),
              kFramesPerCapture);
  return true;
}

// A false result means the call should go ahead unrecorded. Outside a capture nothing is counted;
// during one, a full buffer adds to the dropped total that the file reports.
bool RenderCaptureRecorder::admit_event() {
  if (!running_) return false;
  if (events_.size() >= kEventCapacity) {
    ++dropped_;
    return false;
  }
  return true;
}

void RenderCaptureRecorder::record_event(RenderCaptureEvent& event, RenderCallKind kind,
                                         const void* caller, const RenderCallValues& values,
                                         void* const* stack, uint32_t stack_count) {
  // Clears whatever the caller's record held before, because the queries below fill a field only
  // when they succeed and add their bits to the valid word.
  event = RenderCaptureEvent{};
  event.kind = static_cast<uint32_t>(kind);
  // The number of presents counted so far, so calls before the first present belong to frame 0.
  event.frame = frames_;
  event.caller = reinterpret_cast<uintptr_t>(caller);
  // A deeper stack keeps its first eight entries, the innermost ones: 12 addresses become 8.
  event.stack_count = stack_count < kCaptureStackDepth ? stack_count : kCaptureStackDepth;
  for (uint32_t i = 0; i < event.stack_count; ++i)
    event.stack[i] = reinterpret_cast<uintptr_t>(stack[i]);
  for (size_t i = 0; i < values.size(); ++i) event.arguments[i] = values[i];
  query_device_state(event);
}

// Each query stands alone: a failure leaves its bit clear and the remaining ones still run. The
// state is read when the record is filled, so this has to happen before later calls change it.
void RenderCaptureRecorder::query_device_state(RenderCaptureEvent& event) {
  D3DVIEWPORT8 viewport{};
  if (SUCCEEDED(device_->GetViewport(&viewport))) {
    event.valid |= kValidViewport;
    event.viewport_x = viewport.X;
    event.viewport_y = viewport.Y;
    event.viewport_width = viewport.Width;
    event.viewport_height = viewport.Height;
    event.viewport_min_z = viewport.MinZ;
    event.viewport_max_z = viewport.MaxZ;
  }
  D3DMATRIX projection{};
  if (SUCCEEDED(device_->GetTransform(D3DTS_PROJECTION, &projection))) {
    event.valid |= kValidProjection;
    // Stored row by row, so row 2, column 3 lands at index 11.
    for (int row = 0; row < 4; ++row)
      for (int column = 0; column < 4; ++column)
        event.projection[row * 4 + column] = projection.m[row][column];
  }
  DWORD shader = 0;
  if (SUCCEEDED(device_->GetVertexShader(&shader))) {
    event.valid |= kValidVertexShader;
    event.vertex_shader = shader;
    // Resolving the shader here ties the event to the code behind the handle at this moment, even
    // if the handle is later deleted and reused.
    event.vertex_shader_capture = capture_shader(shader, false);
  }
  shader = 0;
  if (SUCCEEDED(device_->GetPixelShader(&shader))) {
    event.valid |= kValidPixelShader;
    event.pixel_shader = shader;
    event.pixel_shader_capture = capture_shader(shader, true);
  }
  for (size_t i = 0; i < kCaptureRenderStateCount; ++i) {
    DWORD value = 0;
    if (SUCCEEDED(device_->GetRenderState(kStateQueries[i].state, &value))) {
      event.valid |= kStateQueries[i].valid_bit;
      event.render_states[i] = value;
    }
  }

  IDirect3DSurface8* target_out = nullptr;
  if (SUCCEEDED(device_->GetRenderTarget(&target_out))) {
    // Only the address outlives this block. It serves to tell targets apart and must not be used
    // as a pointer afterwards, as the reference is returned at the end of the scope.
    const ComReference<IDirect3DSurface8> target(target_out);
    event.valid |= kValidRenderTarget;
    event.render_target = reinterpret_cast<uintptr_t>(target.get());
    if (target != nullptr && SUCCEEDED(target->GetDesc(&event.render_target_description)))
      event.valid |= kValidRenderTargetDescription;
    else
      event.render_target_description = {};
  }

  IDirect3DBaseTexture8* texture_out = nullptr;
  if (SUCCEEDED(device_->GetTexture(0, &texture_out))) {
    const ComReference<IDirect3DBaseTexture8> texture(texture_out);
    // Success with a null texture means that stage 0 is empty: the bit is set and the address is
    // 0, unlike a failed query, which leaves both unset.
    event.valid |= kValidTexture;
    event.texture = reinterpret_cast<uintptr_t>(texture.get());
    if (texture != nullptr) {
      event.texture_type = static_cast<uint32_t>(texture->GetType());
      // A resource of type 2D texture is the 2D texture interface itself.
      if (event.texture_type == D3DRTYPE_TEXTURE &&
          SUCCEEDED(static_cast<IDirect3DTexture8*>(texture.get())
                        ->GetLevelDesc(0, &event.texture_description)))
        event.valid |= kValidTextureDescription;
      else
        event.texture_description = {};
    }
  }
}

void RenderCaptureRecorder::end_event(RenderCaptureEvent& event, HRESULT result) {
  // A capture that finished between the two halves keeps nothing more.
  if (!running_) return;
  event.result = result;
  // Checked again because admit_event reserves no slot: if another call was stored between the two
  // halves, the last place may be gone.
  if (events_.size() >= kEventCapacity) {
    ++dropped_;
    return;
  }
  events_.push_back(event);  // within the reserved capacity: no allocation
}

// A present's own record has to go through end_event first, since finishing here clears running_
// and a record ended later would be discarded. A failed present still counts as a frame before the
// capture ends.
void RenderCaptureRecorder::on_present(HRESULT result) {
  if (!running_) return;
  ++frames_;
  if (FAILED(result)) {
    finish("present_failed");
  } else if (frames_ >= kFramesPerCapture) {
    finish("complete");
  }
}

void RenderCaptureRecorder::on_trigger(bool game_in_foreground, bool key_down) {
  // The return value of start() is ignored: a refused start, such as during a running capture,
  // leaves things as they are.
  if (capture_key_press_starts(game_in_foreground, key_down, key_held_)) start();
}

void RenderCaptureRecorder::on_reset() {
  // The buffers keep their capacity, so a capture after the reset can start without allocating.
  if (running_) finish("reset");
}

void RenderCaptureRecorder::on_release() {
  // The order matters: finish() reads both lists, so they can be given back only after it returns.
  if (running_) finish("device_release");
  release_buffers();
}

void RenderCaptureRecorder::release_buffers() {
  // Assigning an empty list would keep the capacity; swapping gives it back.
  std::vector<RenderCaptureEvent>().swap(events_);
  std::vector<CapturedShader>().swap(shaders_);
}

// The entry stays in the list because recorded events refer to it by position. Marking it dead
// makes a later shader that reuses the handle get an entry of its own.
void RenderCaptureRecorder::forget_shader(DWORD handle, bool pixel) {
  for (CapturedShader& shader : shaders_) {
    if (shader.handle == handle && shader.pixel == pixel) shader.live = false;
  }
}

// Returns the entry's position plus one, leaving 0 to mean that no shader was captured. The list
// only grows while a capture runs, so a number once given keeps its meaning until finish() clears
// it.
uint32_t RenderCaptureRecorder::capture_shader(DWORD handle, bool pixel) {
  if (!options_.shader_capture || handle == 0) return 0;
  // Fixed-function vertex processing is selected by an FVF code in place of
  // a shader handle.
  if (!pixel && decode_fvf_layout(handle).valid != 0) return 0;
  for (size_t i = 0; i < shaders_.size(); ++i) {
    const CapturedShader& known = shaders_[i];
    if (known.live && known.handle == handle && known.pixel == pixel)
      return static_cast<uint32_t>(i + 1);
  }
  if (shaders_.size() >= kShaderCapacity) {
    // Logged at the first refusal only. The counter goes up at every later lookup as well, so it
    // counts refused lookups and not distinct shaders.
    if (shader_refusals_ == 0) {
      log_message(LogLevel::Error, "Shader capture capacity exhausted: max=%u",
                  static_cast<unsigned>(kShaderCapacity));
    }
    ++shader_refusals_;
    return 0;
  }

  CapturedShader entry;
  entry.handle = handle;
  entry.pixel = pixel;
  // Pixel shaders have no declaration; theirs keeps the default S_OK, so the checks below depend
  // on the function alone.
  if (pixel) {
    entry.function = read_captured_shader_blob([&](void* data, DWORD* size) {
      return device_->GetPixelShaderFunction(handle, data, size);
    });
  } else {
    entry.function = read_captured_shader_blob([&](void* data, DWORD* size) {
      return device_->GetVertexShaderFunction(handle, data, size);
    });
    entry.declaration = read_captured_shader_blob([&](void* data, DWORD* size) {
      return device_->GetVertexShaderDeclaration(handle, data, size);
    });
  }

  const bool fault = is_size_or_memory_fault(entry.function.result) ||
                     is_size_or_memory_fault(entry.declaration.result);
  const bool all_read = SUCCEEDED(entry.function.result) && SUCCEEDED(entry.declaration.result);
  // Size and memory problems rank as errors, other failed reads as debug detail. The entry is kept
  // even when a read failed, so the same handle is not read again at each draw.
  const LogLevel level = fault ? LogLevel::Error : all_read ? LogLevel::Trace : LogLevel::Debug;
  log_message(level,
              "Shader capture: pixel=%d handle=0x%lx function_hr=0x%lx function_bytes=%lu "
              "declaration_hr=0x%lx declaration_bytes=%lu",
              pixel ? 1 : 0, static_cast<unsigned long>(handle),
              static_cast<unsigned long>(entry.function.result),
              static_cast<unsigned long>(entry.function.bytes),
              static_cast<unsigned long>(entry.declaration.result),
              static_cast<unsigned long>(entry.declaration.bytes));
  try {
    shaders_.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return static_cast<uint32_t>(shaders_.size());
}

void RenderCaptureRecorder::finish(const char* reason) {
  // Cleared before the file is written, so the capture counts as over even if saving throws.
  running_ = false;
  RenderCaptureFinish finish;
  finish.owner_thread = owner_thread_;
  finish.device = device_number_;
  finish.capture = capture_number_;
  finish.frames = frames_;
  finish.dropped = dropped_;
  finish.reason = reason;
  finish.shader_capture = options_.shader_capture;
  // The lists are lent by pointer, not copied, and must stay untouched until save_render_capture
  // returns.
  finish.events = &events_;
  finish.shaders = &shaders_;
  finish.shader_refusals = shader_refusals_;
  try {
    save_render_capture(diagnostics_output_directory(), finish);
  } catch (const std::exception&) {
    log_message(LogLevel::Error, "Cannot write render capture: device=%u capture=%u",
                device_number_, capture_number_);
  }
  events_.clear();
  shaders_.clear();
}

}  // namespace vorla
