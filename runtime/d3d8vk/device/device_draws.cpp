// The device's draw slots: DrawPrimitive, DrawIndexedPrimitive,
// DrawPrimitiveUP and DrawIndexedPrimitiveUP. Each validates the draw
// against the bound state, takes one of the fixed-function or programmable
// paths and hands one draw to the bridge; the slot wrappers around them
// tell the render profile where a draw begins and ends.

#include <windows.h>

#include <algorithm>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "runtime/core/fvf_layout.h"
#include "runtime/core/log.h"
#include "runtime/d3d8vk/device/device_profiler.h"
#include "runtime/d3d8vk/device/primitive_device_object.h"
#include "runtime/d3d8vk/draw_geometry.h"
#include "runtime/d3d8vk/resources/buffers.h"
#include "runtime/d3d8vk/resources/timed_call.h"
#include "runtime/shader/vertex_input.h"

namespace vorla::vk {
namespace {

// The bridge's timing categories of the draws.
constexpr uint32_t kTimingConvertedDraws = 0;
// Covers the index scan of resident draws and the direct programmable path. Both lie inside
// kTimingDrawCalls, which run_draw_slot opens around a whole slot, so the categories overlap and
// must not be added together.
constexpr uint32_t kTimingResidentDraws = 2;
constexpr uint32_t kTimingDrawCalls = 11;

// Shared by draw_programmable_resident and draw_programmable, which fold several checks into one
// log reason; the scene flag and shader handles logged beside it help tell them apart.
constexpr const char* kConversionBudgetReason = "invalid scene, shader, topology or conversion budget";

// Both ends are inclusive. Zero primitives is refused here, so later code may take a vertex count
// of at least three and subtract one from it without wrapping.
bool primitive_count_drawable(uint32_t primitives) { return primitives >= 1 && primitives <= kMaxDrawPrimitives; }

// The limit of the programmable paths. It is tested before the choice between direct and converted
// drawing, so it also bounds draws that convert nothing.
bool primitive_count_convertible(uint32_t primitives) {
  return primitives >= 1 && primitives <= kMaxConvertedPrimitives;
}

// The game's indices as 32-bit values, each checked against [min index, min
// index + vertex count).
bool copy_indices(const void* data, uint32_t format, uint32_t count, uint32_t min_index, uint32_t vertex_count,
                  std::vector<uint32_t>& out) {
  // Sized in one step, so a failed allocation throws std::bad_alloc before any index is read; the
  // callers turn that into E_OUTOFMEMORY. After a false return `out` is only partly filled and
  // must not be used.
  out.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = read_index(data, format, i);
    // Subtracting avoids the sum min_index + vertex_count, which could wrap in 32 bits. With min
    // index 10 and 4 vertices, 9 fails the first test, 13 gives 3 and passes, 14 gives 4 and
    // fails. A vertex count of zero refuses every index.
    if (out[i] < min_index || out[i] - min_index >= vertex_count) return false;
  }
  return true;
}

// The index bounds of a resident indexed draw, read from the index buffer
// and checked against [min index, min index + vertex count), recorded into
// `geometry` with the buffer and the base vertex.
bool resident_index_bounds(irbridge::Bridge& bridge, BufferResource& index_buffer, uint32_t start, uint32_t count,
                           uint32_t min_index, uint32_t vertex_count, uint32_t base_vertex,
                           irbridge::ResidentGeometry& geometry) {
  uint32_t smallest = 0;
  uint32_t largest = 0;
  bool found;
  {
    // The block limits the timing to the index scan. The direct path opens the same category again
    // later, after this one has closed, so the time is not counted twice.
    TimedCall timed(bridge, kTimingResidentDraws);
    found = index_buffer.index_range(start, count, smallest, largest);
  }
  // Only the smallest and largest values need checking, since all others lie between them. Nothing
  // has been written to `geometry` at this point, so a refused draw leaves it without an index
  // buffer.
  if (!found || !index_values_in_range(smallest, largest, min_index, vertex_count)) return false;
  // A plain pointer that holds no reference: the buffer has to stay bound until the bridge has
  // been handed the geometry.
  geometry.index_buffer = index_buffer.buffer().get();
  geometry.index_format = index_buffer.format();
  // SetIndices refuses base vertices from 0x80000000 upwards, so the cast to a signed value never
  // turns one negative.
  geometry.base_vertex = static_cast<int32_t>(base_vertex);
  // The bounds are stored without the base vertex added; draw_programmable_direct adds it itself
  // when it works out the last vertex read.
  geometry.lowest_index = smallest;
  geometry.highest_index = largest;
  return true;
}

}  // namespace

// Tells the render profile where a draw begins and ends; the end and the
// draw's result are told however the draw leaves, also by an exception.
class PrimitiveDevice::DrawNotification {
 public:
  // Whether the profile is told is decided once, here, so that begin and end stay paired even if
  // the recording flag changes during the draw. Draws made while a recording is active are not
  // reported.
  explicit DrawNotification(PrimitiveDevice& device)
      : device_(device), active_(device.profile_ != nullptr && !device.recording_active_) {
    if (active_) device_.profile_->begin_draw(device_, device_.target_width_, device_.target_height_);
  }
  ~DrawNotification() {
    if (!active_) return;
    // The end is told before the result, and both come after draw_completed, which run_draw_slot
    // sends while this object is still alive.
    device_.profile_->end_draw(device_);
    device_.profile_->draw_result(device_, result_);
  }
  // A copy would report the same draw's end twice.
  DrawNotification(const DrawNotification&) = delete;
  DrawNotification& operator=(const DrawNotification&) = delete;

  // Has to be called on every normal way out; otherwise the profile is told E_FAIL, the value kept
  // for exceptions.
  void set_result(HRESULT result) { result_ = result; }

 private:
  PrimitiveDevice& device_;
  bool active_;
  HRESULT result_ = E_FAIL;  // what an exception leaves
};

// Runs one draw path inside the bookkeeping common to the four slots. The notification is made
// first and so destroyed last: the profile hears the end of the draw after both timers have
// stopped, and its end callbacks are not counted as draw time.
template <typename Path>
HRESULT PrimitiveDevice::run_draw_slot(Path&& path) {
  DrawNotification notification(*this);
  HRESULT result;
  {
    // Declared ahead of the timer and so closed after it; the profiler's event therefore encloses
    // the bridge's timing of the same draw.
    const ProfiledSlot profiled(active_profiler(), kProfilerDrawEvent);
    TimedCall timed(*bridge_, kTimingDrawCalls);
    result = path();
    // Refused draws skip this and reach the profile only through the notification's end and
    // result. The call sits inside the timers, so its cost counts towards the draw.
    if (SUCCEEDED(result)) notify_draw_completed();
  }
  notification.set_result(result);
  return result;
}

// Takes one snapshot after the draw and gives the same one to both callbacks, so they see
// identical state.
void PrimitiveDevice::notify_draw_completed() {
  if (profile_ == nullptr) return;
  const DrawSnapshot snapshot = make_draw_snapshot();
  profile_->draw_completed(snapshot);
  // The counterpart of before_draw, which gate_draw calls under the same condition; the two
  // conditions have to be changed together.
  if (ambient_occlusion_enabled()) profile_->after_draw(snapshot, *bridge_);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::DrawPrimitive(D3DPRIMITIVETYPE type, UINT start, UINT count) {
  // Here `start` is the first vertex. The two zeros stand for the index range, which a draw
  // without indices does not read.
  return run_draw_slot([&] { return draw_resident(type, start, count, false, 0, 0); });
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::DrawIndexedPrimitive(D3DPRIMITIVETYPE type, UINT min_index,
                                                                UINT vertices, UINT start, UINT count) {
  // Here `start` is the first index, not a vertex; the base vertex comes from SetIndices.
  return run_draw_slot([&] { return draw_resident(type, start, count, true, min_index, vertices); });
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* data,
                                                           UINT stride) {
  return run_draw_slot([&] {
    // The null index pointer is what tells draw_user that this draw has no indices.
    const HRESULT result = draw_user(type, count, data, stride, nullptr, 0, 0, 0);
    // Direct3D 8 leaves stream 0 unbound after a user-pointer draw. A refused draw keeps the
    // game's bindings as they were.
    if (SUCCEEDED(result)) unbind_user_draw_sources(false);
    return result;
  });
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT min_index,
                                                                  UINT vertices, UINT count, const void* indices,
                                                                  D3DFORMAT format, const void* data, UINT stride) {
  return run_draw_slot([&]() -> HRESULT {
    // Has to be caught before draw_user, which reads null indices as a draw without indices and
    // would draw the vertices in sequence instead of failing.
    if (indices == nullptr) return refuse_draw("no index data");
    const HRESULT result = draw_user(type, count, data, stride, indices, format, min_index, vertices);
    // An indexed user-pointer draw also clears the index binding, together with its base vertex.
    if (SUCCEEDED(result)) unbind_user_draw_sources(true);
    return result;
  });
}

// Logs the reason and returns D3DERR_INVALIDCALL, so callers can return the call itself. The
// fixed-function paths use it too when the vertex format is missing or unsupported.
HRESULT PrimitiveDevice::reject_programmable_draw(const char* operation, const char* reason) const {
  log_message(LogLevel::Error,
              "Vulkan API programmable draw rejected: operation=%s vertex=0x%lx pixel=0x%lx scene=%d reason=%s",
              operation, static_cast<unsigned long>(shaders_.current_vertex_shader),
              static_cast<unsigned long>(shaders_.current_pixel_shader), in_scene_ ? 1 : 0, reason);
  return D3DERR_INVALIDCALL;
}

// Goes through the thinned log, as a game may repeat the same refused draw many times a frame. It
// changes no device state.
HRESULT PrimitiveDevice::refuse_draw(const char* reason) const {
  log_error_thinned(reason, "Vulkan draw rejected: vertex=0x%lx scene=%d reason=%s",
                    static_cast<unsigned long>(shaders_.current_vertex_shader), in_scene_ ? 1 : 0, reason);
  return D3DERR_INVALIDCALL;
}

// Why a draw of `type` and `primitives` cannot be made at all, or none.
const char* PrimitiveDevice::draw_call_refusal(uint32_t type, uint32_t primitives) const {
  // The order decides which reason is logged when several apply: the scene first, then the
  // topology, then the count.
  if (!in_scene_) return "outside BeginScene and EndScene";
  if (!is_triangle_topology(type)) return "point and line primitives are not drawn";
  if (!primitive_count_drawable(primitives)) return "primitive count outside 1 to 65536";
  return nullptr;
}

// Draws from the bound buffers. Everything that can be checked from the bindings is checked before
// prepare_fixed_draw, so a draw refused for its buffers or ranges prepares no textures or
// constants.
HRESULT PrimitiveDevice::draw_resident(uint32_t type, uint32_t start, uint32_t primitives, bool indexed,
                                       uint32_t min_index, uint32_t vertex_count) {
  // A handle that names a known shader goes to the programmable path, which makes its own scene,
  // topology and count checks. Any other handle is read below as a fixed vertex format.
  if (find_current_vertex_shader(shaders_) != nullptr) {
    return draw_programmable_resident(type, start, primitives, indexed, min_index, vertex_count);
  }
  if (const char* refusal = draw_call_refusal(type, primitives)) return refuse_draw(refusal);
  const StreamBinding& stream = streams_[0];
  BufferResource* vertices = stream_buffer(0);
  if (vertices == nullptr || stream.stride == 0) return refuse_draw("no vertex buffer or stride on stream 0");
  // A locked buffer may be half written by the game, so it is refused instead of drawn.
  if (vertices->locked()) return refuse_draw("vertex buffer locked");
  const uint32_t fvf = shaders_.current_vertex_shader;
  const FvfLayout& layout = fixed_layout(fvf);
  if (layout.valid != 1) return reject_programmable_draw("draw", "missing or unsupported vertex format");
  // A wider stride is fine and merely skips bytes between vertices; a narrower one would make
  // neighbouring vertices overlap.
  if (stream.stride < layout.stride) return refuse_draw("stream stride below the vertex format");

  const uint32_t available = available_vertices(vertices->buffer()->byte_size, layout.stride, stream.stride);
  // The number of vertices, or of indices when indexed. Two triangles need 6 as a list but 4 as a
  // strip.
  const uint32_t count = topology_vertex_count(type, primitives);
  irbridge::ResidentGeometry geometry;
  geometry.vertex_buffer = vertices->buffer().get();
  geometry.stride = stream.stride;
  geometry.primitive_type = type;
  geometry.count = count;
  // The first vertex of a plain draw, or the first index of an indexed one. The index fields of
  // the geometry are filled only by resident_index_bounds.
  geometry.first = start;
  BufferResource* index_buffer = nullptr;
  if (!indexed) {
    if (!resident_vertex_range_fits(available, start, count)) return refuse_draw("vertices past the buffer's end");
  } else {
    index_buffer = bound_index_buffer();
    if (index_buffer == nullptr) return refuse_draw("no index buffer");
    if (index_buffer->locked()) return refuse_draw("index buffer locked");
    ResidentIndexedDraw draw;
    draw.available_vertices = available;
    draw.base_vertex = indices_.base_vertex_index;
    draw.min_index = min_index;
    draw.vertex_count = vertex_count;
    draw.index_buffer_bytes = index_buffer->buffer()->byte_size;
    draw.index_format = index_buffer->format();
    draw.start_index = start;
    draw.index_count = count;
    // Checks the ranges the game declares against the buffer sizes, before any index is read. The
    // next step reads the stored indices, because the game's declared range need not match them.
    if (!resident_indexed_range_fits(draw)) return refuse_draw("indices or vertex range past a buffer's end");
    if (!resident_index_bounds(*bridge_, *index_buffer, start, count, min_index, vertex_count,
                               indices_.base_vertex_index, geometry)) {
      return refuse_draw("index outside the declared vertex range");
    }
  }

  // Without indices the base vertex is logged as 0, since a value left from an earlier SetIndices
  // plays no part in such a draw.
  log_message(LogLevel::Trace,
              "Vulkan resident draw: vb=%llu ib=%llu topology=%lu first=%u count=%u base=%u stride=%u fvf=0x%lx",
              static_cast<unsigned long long>(vertices->id()),
              static_cast<unsigned long long>(index_buffer != nullptr ? index_buffer->id() : 0),
              static_cast<unsigned long>(type), start, count, indexed ? indices_.base_vertex_index : 0u, stream.stride,
              static_cast<unsigned long>(fvf));

  PreparedDraw prepared;
  // Comes last because it ends in the draw gate, which may already send work to the bridge. Its
  // constants are dereferenced below, which only a true result permits.
  if (!prepare_fixed_draw(layout, prepared)) return D3DERR_INVALIDCALL;
  // An empty pixel stage is passed as a null pointer. `prepared` owns the stage, so it must
  // outlive this call.
  return bridge_->draw_resident_fixed(geometry, fvf, *prepared.constants, prepared.state,
                                      prepared.pixel ? &*prepared.pixel : nullptr)
             ? D3D_OK
             : D3DERR_INVALIDCALL;
}

// Draws from the game's own memory. `indices` is null for a draw without indices, and `min_index`
// and `vertex_count` are then zero and without meaning.
HRESULT PrimitiveDevice::draw_user(uint32_t type, uint32_t primitives, const void* vertices, uint32_t stride,
                                   const void* indices, uint32_t index_format, uint32_t min_index,
                                   uint32_t vertex_count) {
  if (const char* refusal = draw_call_refusal(type, primitives)) return refuse_draw(refusal);
  if (vertices == nullptr) return refuse_draw("no vertex data");
  if (find_current_vertex_shader(shaders_) != nullptr) {
    return draw_programmable_user(type, primitives, vertices, stride, indices, index_format, min_index,
                                  vertex_count);
  }
  // Expanding the vertices can allocate. The exception is turned into a result here, as it must
  // not cross the COM interface into the game.
  try {
    UserDrawSource source;
    source.type = type;
    source.primitives = primitives;
    source.vertices = vertices;
    source.stride = stride;
    source.layout = fixed_layout(shaders_.current_vertex_shader);
    source.indices = indices;
    source.index_format = index_format;
    source.min_index = min_index;
    source.vertex_count = vertex_count;
    // Checked before the expansion, which relies on the layout to find each vertex's elements.
    if (source.layout.valid != 1) return reject_programmable_draw("draw", "missing or unsupported vertex format");
    // Expands the draw into a triangle list kept in the member user_expansion_. The triangles
    // handed to the bridge below belong to it and hold only until the next expansion.
    if (!user_expansion_.expand(source)) return refuse_draw(user_expansion_.failure());

    log_message(LogLevel::Trace, "Vulkan UP draw: topology=%lu primitives=%u stride=%u fvf=0x%lx indexed=%d",
                static_cast<unsigned long>(type), primitives, stride,
                static_cast<unsigned long>(shaders_.current_vertex_shader), indices != nullptr ? 1 : 0);

    PreparedDraw prepared;
    if (!prepare_fixed_draw(source.layout, prepared)) return D3DERR_INVALIDCALL;
    return bridge_->draw_canonical_fixed(user_expansion_.triangles(), *prepared.constants, prepared.state,
                                         prepared.pixel ? &*prepared.pixel : nullptr)
               ? D3D_OK
               : D3DERR_INVALIDCALL;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT PrimitiveDevice::draw_programmable_resident(uint32_t type, uint32_t start, uint32_t primitives,
                                                    bool indexed, uint32_t min_index, uint32_t vertex_count) {
  // Repeats the scene and topology tests because draw_resident branches here before it makes them.
  if (!in_scene_ || !is_triangle_topology(type) || !primitive_count_convertible(primitives)) {
    return reject_programmable_draw("draw", kConversionBudgetReason);
  }
  const VertexShaderRecord* shader = find_current_vertex_shader(shaders_);
  if (shader == nullptr) return reject_programmable_draw("resident", "no programmable vertex shader");

  // Streams the shader does not declare keep empty spans, so a buffer left bound to such a slot
  // has no effect.
  vorla::shader::VertexStreamSpans spans{};
  for (uint32_t slot = 0; slot < vorla::shader::kVertexInputStreams; ++slot) {
    // One bit per stream: a mask of 5 visits slots 0 and 2 and skips the others.
    if (((shader->layout.declared_stream_mask >> slot) & 1u) == 0) continue;
    BufferResource* buffer = stream_buffer(slot);
    // Every declared stream must be bound and unlocked, even if the direct path is taken
    // afterwards. That path relies on this check and does not test stream 0 again.
    if (buffer == nullptr || buffer->locked()) {
      log_message(LogLevel::Error, "Vulkan programmable stream unavailable: slot=%u buffer=%llu", slot,
                  static_cast<unsigned long long>(buffer != nullptr ? buffer->id() : 0));
      return D3DERR_INVALIDCALL;
    }
    const execution::Buffer& bytes = *buffer->buffer();
    // The span points into the buffer's own bytes without copying them, so the buffer must stay
    // bound and unchanged until the conversion is done.
    spans[slot] = {bytes.contents.data(), static_cast<uint32_t>(bytes.contents.size()), streams_[slot].stride, 0};
  }

  const uint32_t count = topology_vertex_count(type, primitives);
  // The bridge decides by program and stream 0 stride whether the buffer can be drawn as it is. If
  // so, no vertex is converted and no index is copied.
  if (bridge_->accepts_direct_streams(shader->program.get(), streams_[0].stride)) {
    return draw_programmable_direct(*shader, type, start, count, indexed, min_index, vertex_count);
  }
  // With no indices the start vertex travels in the base vertex parameter, where draw_programmable
  // takes it as the first vertex.
  if (!indexed) return draw_programmable(type, primitives, spans, nullptr, 0, start);

  BufferResource* index_buffer = bound_index_buffer();
  if (index_buffer == nullptr || index_buffer->locked() || vertex_count == 0) {
    return reject_programmable_draw("resident-indexed", "missing/locked index buffer or empty vertex range");
  }
  const uint32_t format = index_buffer->format();
  const std::vector<uint8_t>& stored = index_buffer->buffer()->contents;
  // Calculated in 64 bits so that a large start cannot wrap. Starting at index 10 with 6 indices
  // of 2 bytes, the buffer must hold 32 bytes.
  if ((static_cast<uint64_t>(start) + count) * index_byte_size(format) > stored.size()) {
    return reject_programmable_draw("resident-indexed", "index buffer range exceeds storage");
  }
  try {
    std::vector<uint32_t> indices;
    // The offset is in bytes, hence the multiplication by the index size. The copies do not
    // include the base vertex; it is passed on separately below.
    if (!copy_indices(stored.data() + static_cast<size_t>(start) * index_byte_size(format), format, count, min_index,
                      vertex_count, indices)) {
      return reject_programmable_draw("resident-indexed", "index outside declared vertex range");
    }
    return draw_programmable(type, primitives, spans, indices.data(), count, indices_.base_vertex_index);
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan programmable index allocation failed");
    return E_OUTOFMEMORY;
  }
}

HRESULT PrimitiveDevice::draw_programmable_user(uint32_t type, uint32_t primitives, const void* vertices,
                                                uint32_t stride, const void* indices, uint32_t index_format,
                                                uint32_t min_index, uint32_t vertex_count) {
  const VertexShaderRecord* shader = find_current_vertex_shader(shaders_);
  // User memory supplies stream 0 alone, so a declared mask of 1 passes while 3, which also needs
  // stream 1, is refused. The index format matters only when there are indices.
  if (shader == nullptr || vertices == nullptr || !is_triangle_topology(type) ||
      !primitive_count_convertible(primitives) || stride >= kUserStrideLimit ||
      (shader->layout.declared_stream_mask & ~1u) != 0 ||
      (indices != nullptr && index_format != kIndexFormat16 && index_format != kIndexFormat32)) {
    return reject_programmable_draw(
        "UP", "invalid source, topology, declaration streams, index format or conversion budget");
  }
  const uint32_t count = topology_vertex_count(type, primitives);
  try {
    std::vector<uint32_t> copied;
    // The highest vertex the draw reads. The count is at least three here, so the subtraction
    // cannot wrap. An indexed draw replaces the value with its highest index.
    uint32_t extent = count - 1;
    if (indices != nullptr) {
      if (vertex_count == 0) return reject_programmable_draw("UP-indexed", "empty vertex range");
      if (!copy_indices(indices, index_format, count, min_index, vertex_count, copied)) {
        return reject_programmable_draw("UP-indexed", "index outside declared vertex range");
      }
      // `copied` is never empty here, so the iterator can be dereferenced. Highest over all
      // indices counts, not min_index + vertex_count, so unused trailing vertices are not
      // required.
      extent = *std::max_element(copied.begin(), copied.end());
    }
    // The game gives no size for its memory, so the span is worked out from what the draw reads.
    // The last vertex needs only its declared bytes, not a full stride: 6 vertices of stride 24
    // with 20 declared bytes give 5 * 24 + 20 = 140.
    const uint64_t span_bytes = shader->layout.stream_extents[0] + static_cast<uint64_t>(extent) * stride;
    // The span keeps its length in 32 bits; a larger sum would be cut to a short length by the
    // cast below.
    if (span_bytes > 0xFFFFFFFFu) return reject_programmable_draw("UP", "vertex byte range overflow");
    vorla::shader::VertexStreamSpans spans{};
    spans[0] = {vertices, static_cast<uint32_t>(span_bytes), stride, 0};
    // User-pointer draws have no base vertex, so zero is passed. The indices count from the start
    // of the data and min_index is not subtracted from them.
    return draw_programmable(type, primitives, spans, indices != nullptr ? copied.data() : nullptr,
                             indices != nullptr ? count : 0, 0);
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan programmable UP allocation failed");
    return E_OUTOFMEMORY;
  }
}

// Converts the vertices the draw needs on the CPU and hands the result to the bridge. When
// `source_indices` is null, `base_vertex` is the first vertex; otherwise it is the offset that
// goes with each index.
HRESULT PrimitiveDevice::draw_programmable(uint32_t type, uint32_t primitives,
                                           const vorla::shader::VertexStreamSpans& streams, const uint32_t* source_indices,
                                           uint32_t source_count, uint32_t base_vertex) {
  const VertexShaderRecord* shader = find_current_vertex_shader(shaders_);
  if (!in_scene_ || shader == nullptr) return reject_programmable_draw("draw", kConversionBudgetReason);
  TimedCall timed(*bridge_, kTimingConvertedDraws);
  try {
    // The plan is written into a member whose storage is reused between draws. It is valid only
    // when the result is Planned; every other result leaves the method.
    switch (plan_programmable_conversion(type, primitives, source_indices, source_count, base_vertex,
                                         conversion_plan_)) {
      case ConversionPlanResult::Planned:
        break;
      case ConversionPlanResult::OutsideBudget:
        return reject_programmable_draw("draw", kConversionBudgetReason);
      case ConversionPlanResult::IndexCountMismatch:
        return reject_programmable_draw("draw", "source index count disagrees with topology");
      case ConversionPlanResult::TooManyVertices:
        return D3DERR_INVALIDCALL;
    }
    const ProgrammableConversionPlan& plan = conversion_plan_;
    // Must be sized before the conversion, which writes through the plain data pointer. Like the
    // plan it is a reused member, so its contents last only until the next converted draw.
    converted_vertices_.resize(plan.vertex_count);
    const vorla::shader::VertexInputFailure failure =
        plan.range_mode
            ? vorla::shader::convert_vertex_input_sequential(shader->layout, streams, plan.first_vertex,
                                                      converted_vertices_.data(), plan.vertex_count, true)
            : vorla::shader::convert_vertex_input_indexed(shader->layout, streams, plan.indices.data(),
                                                   plan.indices.size(), base_vertex, converted_vertices_.data(),
                                                   plan.vertex_count, true);
    if (!failure.ok()) return D3DERR_INVALIDCALL;

    // Nothing before this point touches the textures, so a draw whose vertices cannot be converted
    // fails without preparing them.
    if (!prepare_textures()) return reject_programmable_draw("draw", "texture preparation failed");
    const Constants* constants = build_constants(nullptr, shader->program.get());
    if (constants == nullptr) return reject_programmable_draw("draw", "constant snapshot failed");
    const shader::VertexGlslUniforms uniforms = programmable_vertex_uniforms();
    const std::optional<irbridge::PixelBinding> pixel = build_pixel_stage();
    log_message(LogLevel::Trace,
                "Vulkan API programmable draw: handle=0x%lx topology=%lu primitives=%u streams=0x%x base=%u "
                "indexed=%d",
                static_cast<unsigned long>(shaders_.current_vertex_shader), static_cast<unsigned long>(type),
                primitives, static_cast<unsigned>(shader->layout.declared_stream_mask), base_vertex,
                source_indices != nullptr ? 1 : 0);
    // The gate is the last step that can stop the draw before the bridge receives it, since it may
    // itself submit work that belongs directly ahead of this draw.
    if (!gate_draw()) return D3DERR_INVALIDCALL;
    // Only range mode still needs indices. In the other mode the converted vertices already stand
    // in draw order, and applying the indices again would pick the wrong ones.
    const std::span<const uint32_t> indices =
        plan.range_mode ? std::span<const uint32_t>(plan.indices) : std::span<const uint32_t>();
    return bridge_->draw_canonical_legacy(converted_vertices_, *shader->program, uniforms, *constants,
                                          draw_state_snapshot(false),
                                          pixel ? &*pixel : nullptr, indices)
               ? D3D_OK
               : D3DERR_INVALIDCALL;
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan programmable input allocation failed");
    return E_OUTOFMEMORY;
  }
}

// Draws straight from stream 0 without conversion. The caller has already checked scene, topology,
// count and that the declared streams are bound and unlocked; the ranges are checked here.
HRESULT PrimitiveDevice::draw_programmable_direct(const VertexShaderRecord& shader, uint32_t type, uint32_t start,
                                                  uint32_t count, bool indexed, uint32_t min_index,
                                                  uint32_t vertex_count) {
  const irbridge::Bridge::VertexProgram& program = *shader.program;
  BufferResource* vertices = stream_buffer(0);
  irbridge::ResidentGeometry geometry;
  geometry.vertex_buffer = vertices->buffer().get();
  geometry.stride = streams_[0].stride;
  geometry.primitive_type = type;
  geometry.count = count;
  geometry.first = start;
  // Kept in 64 bits so that the sums below show an overflow instead of wrapping to a small vertex
  // number that would pass the size check.
  uint64_t last_vertex = 0;
  if (!indexed) {
    // The last vertex read, not one past it: starting at 100 with 6 vertices gives 105.
    last_vertex = static_cast<uint64_t>(start) + count - 1;
    if (last_vertex > 0xFFFFFFFFu) return reject_programmable_draw("direct", "vertex range overflow");
  } else {
    BufferResource* index_buffer = bound_index_buffer();
    if (index_buffer == nullptr || index_buffer->locked() || vertex_count == 0) {
      return reject_programmable_draw("direct-indexed", "missing/locked index buffer or empty vertex range");
    }
    if (!resident_index_bounds(*bridge_, *index_buffer, start, count, min_index, vertex_count,
                               indices_.base_vertex_index, geometry)) {
      return reject_programmable_draw("direct-indexed", "index outside declared range or storage");
    }
    // The highest index actually stored, moved by the base vertex: 20 with a base of 100 reads up
    // to vertex 120.
    last_vertex = static_cast<uint64_t>(geometry.highest_index) + indices_.base_vertex_index;
    if (last_vertex > 0xFFFFFFFFu) return reject_programmable_draw("direct-indexed", "base vertex overflow");
  }
  // One past the last byte read. Vertex 120 at stride 32 with 28 declared bytes ends at 120 * 32 +
  // 28 = 3868, so a buffer that stops right after the last attribute is still accepted.
  const uint64_t end = last_vertex * streams_[0].stride + shader.layout.stream_extents[0];
  if (end > 0xFFFFFFFFu || end > vertices->buffer()->byte_size) {
    return reject_programmable_draw("direct", "vertex attributes exceed buffer");
  }

  // Starts after the index scan, which timed itself under the same category.
  TimedCall timed(*bridge_, kTimingResidentDraws);
  // Same order as in draw_programmable: textures, constants, uniforms, pixel stage, and the gate
  // right before the draw.
  if (!prepare_textures()) return reject_programmable_draw("direct", "texture preparation failed");
  const Constants* constants = build_constants(nullptr, &program);
  if (constants == nullptr) return reject_programmable_draw("direct", "constant snapshot failed");
  const shader::VertexGlslUniforms uniforms = programmable_vertex_uniforms();
  const std::optional<irbridge::PixelBinding> pixel = build_pixel_stage();
  if (!gate_draw()) return D3DERR_INVALIDCALL;
  return bridge_->draw_direct_legacy(geometry, program, uniforms, *constants, draw_state_snapshot(false),
                                     pixel ? &*pixel : nullptr)
             ? D3D_OK
             : D3DERR_INVALIDCALL;
}

// Built anew for each draw, so changes to the shader constants, the viewport or the depth range
// take effect at the next draw without any dirty flag.
shader::VertexGlslUniforms PrimitiveDevice::programmable_vertex_uniforms() const {
  return build_vertex_uniforms(shaders_.vertex_constants, static_cast<float>(viewport_.Width),
                               static_cast<float>(viewport_.Height), draw_state_.min_depth,
                               draw_state_.max_depth);
}

// Returns a borrowed pointer, null when nothing is bound. The slot is not checked, so callers must
// stay within the stream array.
BufferResource* PrimitiveDevice::stream_buffer(uint32_t slot) const { return streams_[slot].buffer.get(); }

BufferResource* PrimitiveDevice::bound_index_buffer() const { return indices_.buffer.get(); }

void PrimitiveDevice::unbind_user_draw_sources(bool indices) {
  // Assigning a fresh binding drops the device's reference to the buffer and clears the stride
  // along with it.
  streams_[0] = StreamBinding{};
  if (indices) indices_ = IndexBinding{};
}

}  // namespace vorla::vk
