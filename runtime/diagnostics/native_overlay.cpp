/*
 * Draws a text overlay onto the back buffer through the application's own Direct3D 8 device and
 * puts the device state back afterwards. All its state is in the NativeOverlay passed in:
 * read_diagnostics_mode decides whether it is enabled, draw_native_overlay rebuilds, uploads and
 * draws the vertices, and note_native_present counts the successful Presents that the text
 * reports. The dirty flag tells the upload that the vertex buffer lags behind the vertices. A
 * failure while drawing disables the overlay until reset_native_overlay or a new reading of the
 * mode.
 */
#include "runtime/core/qpc.h"
#include "runtime/diagnostics/native_overlay.h"

#include <cstring>
#include <new>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/settings.h"
#include "runtime/diagnostics/diagnostics_gate_rule.h"
#include "runtime/diagnostics/native_overlay_mode.h"
#include "runtime/diagnostics/overlay_compose.h"
#include "runtime/diagnostics/overlay_platform.h"

namespace vorla {
namespace {

// XYZRHW positions are already in screen space, so the application's transforms do not affect the
// text.
constexpr DWORD kOverlayVertexFormat = D3DFVF_XYZRHW | D3DFVF_DIFFUSE;
constexpr UINT kOverlayStride = sizeof(OverlayVertex);
// Four position floats and a 4-byte colour, 16 + 4 = 20 bytes; the stride has to agree with the
// vertex format.
static_assert(kOverlayStride == 20);
constexpr uint64_t kRebuildIntervalMs = 250;
constexpr char kLabel[] = "NATIVE D3D8";

// The device's getters add a reference to the surface they return; this gives it back.
struct SurfaceRelease {
  void operator()(IDirect3DSurface8* surface) const { surface->Release(); }
};
using Surface = std::unique_ptr<IDirect3DSurface8, SurfaceRelease>;

struct RenderStateValue {
  D3DRENDERSTATETYPE state;
  DWORD value;
};

// Set in this order; everything that could hide, clip or recolour the text.
constexpr RenderStateValue kRenderStates[] = {
    {D3DRS_ZENABLE, 0},
    {D3DRS_ZWRITEENABLE, 0},
    {D3DRS_ALPHATESTENABLE, 0},
    {D3DRS_STENCILENABLE, 0},
    {D3DRS_CULLMODE, D3DCULL_NONE},
    {D3DRS_FILLMODE, D3DFILL_SOLID},
    {D3DRS_SHADEMODE, D3DSHADE_GOURAUD},
    {D3DRS_ALPHABLENDENABLE, 1},
    {D3DRS_SRCBLEND, D3DBLEND_SRCALPHA},
    {D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA},
    {D3DRS_BLENDOP, D3DBLENDOP_ADD},
    {D3DRS_COLORWRITEENABLE, 0xF},
    {D3DRS_LIGHTING, 0},
    {D3DRS_FOGENABLE, 0},
    {D3DRS_SPECULARENABLE, 0},
    {D3DRS_VERTEXBLEND, 0},
    {D3DRS_CLIPPLANEENABLE, 0},
    {D3DRS_PATCHEDGESTYLE, 0},
    {D3DRS_MULTISAMPLEMASK, 0xFFFFFFFF},
};
static_assert(std::size(kRenderStates) == 19);

struct StageStateValue {
  DWORD stage;
  D3DTEXTURESTAGESTATETYPE state;
  DWORD value;
};

// The vertex colour as is, on stage 0 only.
constexpr StageStateValue kStageStates[] = {
    {0, D3DTSS_COLOROP, D3DTOP_SELECTARG1},
    {0, D3DTSS_COLORARG1, D3DTA_DIFFUSE},
    {0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1},
    {0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE},
    {0, D3DTSS_TEXCOORDINDEX, 0},
    {0, D3DTSS_TEXTURETRANSFORMFLAGS, 0},
    {0, D3DTSS_RESULTARG, D3DTA_CURRENT},
    {1, D3DTSS_COLOROP, D3DTOP_DISABLE},
    {1, D3DTSS_ALPHAOP, D3DTOP_DISABLE},
};
static_assert(std::size(kStageStates) == 9);

// What the overlay changes and puts back. The state block holds everything
// but the render target and the depth-stencil surface; the viewport is put
// back last because setting a render target resets it.
class SavedDeviceState {
 public:
  explicit SavedDeviceState(IDirect3DDevice8* device) : device_(device) {}
  ~SavedDeviceState() {
    if (state_block_ != 0) device_->DeleteStateBlock(state_block_);
  }
  SavedDeviceState(const SavedDeviceState&) = delete;
  SavedDeviceState& operator=(const SavedDeviceState&) = delete;

  // Changes nothing the application has set, so a caller may give up after a failure without
  // calling restore. The state block comes last, so an earlier failure leaves no token to delete.
  HRESULT capture() {
    IDirect3DSurface8* surface = nullptr;
    HRESULT hr = device_->GetRenderTarget(&surface);
    if (FAILED(hr)) return hr;
    render_target_.reset(surface);
    if (render_target_ == nullptr) return E_POINTER;

    surface = nullptr;
    hr = device_->GetDepthStencilSurface(&surface);
    // D3DERR_NOTFOUND is the answer of a device with no depth-stencil surface bound; null is then
    // saved, and restore binds null again.
    if (FAILED(hr) && hr != D3DERR_NOTFOUND) return hr;
    depth_stencil_.reset(SUCCEEDED(hr) ? surface : nullptr);

    hr = device_->GetViewport(&viewport_);
    if (FAILED(hr)) return hr;

    surface = nullptr;
    hr = device_->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &surface);
    if (FAILED(hr)) return hr;
    back_buffer_.reset(surface);
    if (back_buffer_ == nullptr) return E_POINTER;
    hr = back_buffer_->GetDesc(&back_buffer_description_);
    if (FAILED(hr)) return hr;

    DWORD token = 0;
    hr = device_->CreateStateBlock(D3DSBT_ALL, &token);
    if (FAILED(hr)) return hr;
    state_block_ = token;
    return D3D_OK;
  }

  // The first failing result, EndScene first; the state block is gone
  // afterwards whatever happened.
  HRESULT restore(bool scene_begun) {
    HRESULT first = D3D_OK;
    // Records a failure without stopping, so that one failed call does not keep the later state
    // from being put back.
    const auto keep = [&first](HRESULT hr) {
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    };
    if (scene_begun) keep(device_->EndScene());
    keep(device_->SetRenderTarget(render_target_.get(), depth_stencil_.get()));
    keep(device_->ApplyStateBlock(state_block_));
    keep(device_->SetViewport(&viewport_));
    const DWORD token = state_block_;
    // Cleared before the deletion so that the destructor does not delete the same token again.
    state_block_ = 0;
    keep(device_->DeleteStateBlock(token));
    return first;
  }

  IDirect3DSurface8* back_buffer() const { return back_buffer_.get(); }
  UINT width() const { return back_buffer_description_.Width; }
  UINT height() const { return back_buffer_description_.Height; }

 private:
  IDirect3DDevice8* device_;
  Surface render_target_;
  Surface depth_stencil_;
  Surface back_buffer_;
  D3DVIEWPORT8 viewport_{};
  D3DSURFACE_DESC back_buffer_description_{};
  DWORD state_block_ = 0;
};

HRESULT set_overlay_draw_states(IDirect3DDevice8* device, const SavedDeviceState& saved) {
  HRESULT hr = device->SetRenderTarget(saved.back_buffer(), nullptr);
  if (FAILED(hr)) return hr;
  D3DVIEWPORT8 viewport{0, 0, saved.width(), saved.height(), 0.0f, 1.0f};
  if (FAILED(hr = device->SetViewport(&viewport))) return hr;
  // In Direct3D 8 a pixel shader of 0 selects the fixed-function stages, and SetVertexShader
  // accepts a vertex format code in place of a shader handle.
  if (FAILED(hr = device->SetPixelShader(0))) return hr;
  if (FAILED(hr = device->SetVertexShader(kOverlayVertexFormat))) return hr;
  for (const RenderStateValue& entry : kRenderStates) {
    if (FAILED(hr = device->SetRenderState(entry.state, entry.value))) return hr;
  }
  if (FAILED(hr = device->SetTexture(0, nullptr))) return hr;
  for (const StageStateValue& entry : kStageStates) {
    if (FAILED(hr = device->SetTextureStageState(entry.stage, entry.state, entry.value))) {
      return hr;
    }
  }
  return D3D_OK;
}

void release_vertex_buffer(NativeOverlay& overlay) {
  overlay.vertex_buffer.reset();
  overlay.vertex_buffer_bytes = 0;
}

// A remembered size of 0 by 0 differs from that of a real back buffer, which makes the next draw
// rebuild.
void forget_last_build(NativeOverlay& overlay) {
  overlay.last_build_ms = 0;
  overlay.last_width = 0;
  overlay.last_height = 0;
}

bool on_main_thread(const NativeOverlay& overlay) {
  return GetCurrentThreadId() == overlay.main_thread;
}

// Allocates and may throw std::bad_alloc, which the caller catches. The size, time and dirty flag
// are set after composing, so they describe a finished build.
void rebuild_vertices(NativeOverlay& overlay, uint32_t width, uint32_t height, uint64_t now) {
  sample_process_memory(overlay.memory, now);
  OverlayCounters counters;
  // The Present that will show this text is not counted yet: after 41 successful ones the text
  // says frame 42.
  counters.frame = overlay.presents + 1;
  // The counters record is large (its pattern table); kept off the stack.
  const auto errors = std::make_unique<ErrorLogCounters>();
  error_log_counters_snapshot(*errors);
  RecentLogLines recent{};
  recent_log_lines_snapshot(recent);
  MemoryReadout memory = memory_readout(overlay.memory);
  memory.sampling = 0;
  compose_overlay_text(overlay.vertices, width, height, counters, *errors,
                       &overlay.sampler.stats.readout, &recent, &memory, kLabel);
  overlay.last_width = width;
  overlay.last_height = height;
  overlay.last_build_ms = now;
  overlay.dirty = 1;
}

// Makes sure the vertex buffer holds the current vertices; the failing
// operation's name, or null.
const char* upload_vertices(NativeOverlay& overlay, IDirect3DDevice8* device, HRESULT& hr) {
  const auto bytes = static_cast<uint32_t>(overlay.vertices.size() * sizeof(OverlayVertex));
  // The buffer is replaced when it is missing or too small. 600 vertices need 12000 bytes, and a
  // later text of 500 goes into the same buffer.
  if (overlay.vertex_buffer == nullptr || overlay.vertex_buffer_bytes < bytes) {
    release_vertex_buffer(overlay);
    IDirect3DVertexBuffer8* buffer = nullptr;
    hr = device->CreateVertexBuffer(bytes, D3DUSAGE_WRITEONLY | D3DUSAGE_DYNAMIC,
                                    kOverlayVertexFormat, D3DPOOL_DEFAULT, &buffer);
    if (FAILED(hr)) return "vertex_buffer";
    if (buffer == nullptr) {
      hr = E_POINTER;
      return "vertex_buffer";
    }
    overlay.vertex_buffer.reset(buffer);
    overlay.vertex_buffer_bytes = bytes;
    // A new buffer has no contents, so it needs an upload even when the vertices have not changed.
    overlay.dirty = 1;
  }
  if (overlay.dirty) {
    BYTE* data = nullptr;
    // Discarding lets the driver hand out fresh memory instead of waiting for a draw still in
    // progress; it is allowed because everything drawn is written again.
    hr = overlay.vertex_buffer->Lock(0, 0, &data, D3DLOCK_DISCARD);
    if (FAILED(hr)) return "vertex_upload";
    if (data == nullptr) {
      // The Lock itself succeeded, so it has to be paired with an Unlock before the failure is
      // reported.
      overlay.vertex_buffer->Unlock();
      hr = E_POINTER;
      return "vertex_upload";
    }
    std::memcpy(data, overlay.vertices.data(), bytes);
    hr = overlay.vertex_buffer->Unlock();
    if (FAILED(hr)) return "vertex_unlock";
    // Cleared after a successful Unlock, so a failed upload leaves the vertices marked as still to
    // be copied.
    overlay.dirty = 0;
  }
  hr = D3D_OK;
  return nullptr;
}

}  // namespace

NativeOverlay::~NativeOverlay() {
  if (sampler.bound || sampler.thread != nullptr) bind_thread_cpu_sampler(sampler, 0);
}

// Starts from a clean state and then sets enabled from the settings. The caller must have set
// main_thread beforehand, since the CPU sampler is bound to it here and drawing is refused on
// other threads.
void read_diagnostics_mode(NativeOverlay& overlay) {
  release_vertex_buffer(overlay);
  overlay.presents = 0;
  forget_last_build(overlay);
  overlay.disabled_until_reset = 0;
  overlay.vertices.clear();
  overlay.dirty = 0;
  reset_memory_sampler(overlay.memory);
  reset_thread_cpu_sampler(overlay.sampler);

  const std::wstring mode = read_setting_string(L"Diagnostics", L"Mode", L"");
  const int overlay_switch = read_setting_int(L"Diagnostics", L"Overlay", 0);
  switch (native_overlay_mode(mode, overlay_switch)) {
    case NativeOverlayMode::On:
      overlay.enabled = 1;
      break;
    case NativeOverlayMode::Off:
      overlay.enabled = 0;
      break;
    case NativeOverlayMode::Unknown:
      log_message(LogLevel::Error, "%s", kUnknownDiagnosticsModeMessage);
      overlay.enabled = 0;
      break;
  }

  bind_thread_cpu_sampler(overlay.sampler, overlay.enabled ? overlay.main_thread : 0);
  if (overlay.enabled) {
    log_message(LogLevel::Info,
                "Native D3D8 performance overlay: enabled=1 main_thread_id=%lu "
                "FPS=successful_Present_throughput refresh_ms=250 memory_ms=1000 VA_scan=0 "
                "GPU_memory=unavailable",
                static_cast<unsigned long>(overlay.main_thread));
  }
}

// Leaves enabled alone and sets a separate flag, so a reset can bring the overlay back without
// reading the settings again.
void disable_native_overlay(NativeOverlay& overlay, const char* operation, HRESULT result) {
  overlay.disabled_until_reset = 1;
  bind_thread_cpu_sampler(overlay.sampler, 0);
  overlay.vertices.clear();
  reset_memory_sampler(overlay.memory);
  release_vertex_buffer(overlay);
  log_error_thinned("native_overlay",
                    "Native D3D8 overlay disabled until Reset: operation=%s result=%08lx; "
                    "original Present retained",
                    operation, static_cast<unsigned long>(result));
}

void draw_native_overlay(NativeOverlay& overlay, IDirect3DDevice8* device, bool scene_open,
                         bool recording_state_block) {
  // Scenes cannot be nested, so an open one rules out the BeginScene below; while a state block is
  // being recorded, state calls would go into the application's block instead of taking effect.
  if (!overlay.enabled || overlay.disabled_until_reset || scene_open || recording_state_block ||
      device == nullptr || !on_main_thread(overlay)) {
    return;
  }
  // A lost device draws nothing and is no failure of ours.
  if (FAILED(device->TestCooperativeLevel())) return;

  SavedDeviceState saved(device);
  // Comes before the rebuild because the text is laid out for the back buffer's size, which
  // capture finds out.
  HRESULT hr = saved.capture();
  if (FAILED(hr)) {
    disable_native_overlay(overlay, "capture", hr);
    return;
  }

  const uint64_t now = overlay.clock_ms();
  // With an unchanged size, text built at 1000 ms is reused up to 1249 ms and rebuilt from 1250 ms
  // on; a new size rebuilds at once.
  if (overlay.vertices.empty() || saved.width() != overlay.last_width ||
      saved.height() != overlay.last_height || now - overlay.last_build_ms >= kRebuildIntervalMs) {
    try {
      rebuild_vertices(overlay, saved.width(), saved.height(), now);
    } catch (const std::bad_alloc&) {
      disable_native_overlay(overlay, "mesh", E_OUTOFMEMORY);
      return;
    }
  }
  if (overlay.vertices.empty()) return;

  // Done before any draw state is set, so a failure here can return without restoring; the
  // destructor of saved drops the state block.
  if (const char* failed = upload_vertices(overlay, device, hr)) {
    disable_native_overlay(overlay, failed, hr);
    return;
  }

  bool scene_begun = false;
  // This can fail halfway with some states already changed, which is why restore runs below
  // whatever the result.
  hr = set_overlay_draw_states(device, saved);
  if (SUCCEEDED(hr)) {
    hr = device->BeginScene();
    scene_begun = SUCCEEDED(hr);
    if (scene_begun) hr = device->SetStreamSource(0, overlay.vertex_buffer.get(), kOverlayStride);
    // Covers both BeginScene and SetStreamSource: after either fails nothing is drawn, but a scene
    // that did begin is still ended by restore.
    if (SUCCEEDED(hr)) {
      // Each triangle takes three vertices, so 600 of them make 200 primitives.
      hr = device->DrawPrimitive(D3DPT_TRIANGLELIST, 0,
                                 static_cast<UINT>(overlay.vertices.size() / 3));
    }
  }
  const HRESULT restored = saved.restore(scene_begun);
  // A failed restore is reported in preference to a failed draw, and one of them at most is
  // reported per call.
  if (FAILED(restored)) {
    disable_native_overlay(overlay, "restore", restored);
  } else if (FAILED(hr)) {
    disable_native_overlay(overlay, "draw", hr);
  }
}

void note_native_present(NativeOverlay& overlay, HRESULT result) {
  if (!overlay.enabled || overlay.disabled_until_reset || !on_main_thread(overlay)) return;
  // A failed Present showed no frame: it is not counted, and the CPU sampler is reset instead of
  // sampled.
  if (FAILED(result)) {
    reset_thread_cpu_sampler(overlay.sampler);
    return;
  }
  overlay.presents += 1;
  sample_thread_cpu(overlay.sampler, qpc_now(), qpc_frequency());
}

// Has to run before the device's Reset, which fails while a default-pool resource such as the
// vertex buffer is alive. The enabled flag and the main thread stay as they were.
void reset_native_overlay(NativeOverlay& overlay) {
  release_vertex_buffer(overlay);
  overlay.presents = 0;
  forget_last_build(overlay);
  overlay.disabled_until_reset = 0;
  overlay.vertices.clear();
  overlay.dirty = 0;
  reset_memory_sampler(overlay.memory);
  reset_thread_cpu_sampler(overlay.sampler);
}

}  // namespace vorla
