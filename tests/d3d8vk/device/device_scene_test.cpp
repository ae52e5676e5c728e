// The Vulkan device's scene, clear, render-target, present and reset slots,
// through the startup factory on the machine's Vulkan driver, with the calls
// they make of a recording render profile (ambient occlusion on).

#include <gtest/gtest.h>

#include <windows.h>

#include <psapi.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/d3d8vk/device/primitive_device.h"
#include "runtime/d3d8vk/resources/texture.h"
#include "runtime/vk/primitive_renderer.h"
#include "tests/d3d8vk/device/device_fixture.h"

namespace vorla::vk::testing {
namespace {

// Holds the Present of every device created while it is set on the worker
// until it is opened, so that what the game thread does right after Present
// meets its frame still in flight. A Present that waited for its own frame
// would wait here until the gate gives up. Made before the devices it holds
// and gone after them.
class PresentGate {
 public:
  // The observer sees each operation the device carries out and reacts to a Present alone. It
  // raises held_ for wait_held, then waits for open_; the wait gives up the mutex, so another
  // thread can open the gate meanwhile. With the gate already open the predicate is true at once
  // and the Present passes without a stop.
  PresentGate() {
    observe_device_operations_for_testing([this](const ir::Operation& operation) {
      if (!std::holds_alternative<ir::Present>(operation)) return;
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      changed_.notify_all();
      if (!changed_.wait_for(lock, kPatience, [this] { return open_; })) gave_up_ = true;
      held_ = false;
    });
  }
  // Opening comes first so that a Present still waiting can go on. The observer is then replaced
  // by an empty one, because the registered lambda holds this object's address.
  ~PresentGate() {
    open();
    observe_device_operations_for_testing({});
  }
  // The registered observer points at this one object. A copy would not be the gate that holds
  // anything, yet its destructor would remove the observer.
  PresentGate(const PresentGate&) = delete;
  PresentGate& operator=(const PresentGate&) = delete;

  // Closing stops nothing by itself; it takes effect when the next Present gets to the observer,
  // so it has to come before the frame is presented.
  void close() { set_open(false); }
  void open() { set_open(true); }
  // Whether the worker reached a Present and holds it.
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns the flag's value after at most kPatience, so false means no Present arrived in time.
    // The flag falls again once the worker goes on, which is why this has to be asked before the
    // gate is opened.
    return changed_.wait_for(lock, kPatience, [this] { return held_; });
  }
  // Opens the gate from another thread once a Present is held and the game
  // thread has had a moment to make its next call, which waits behind it.
  std::thread open_once_held() {
    // The thread uses this gate, so the caller must join it before the gate goes. The result of
    // wait_held is ignored on purpose: the gate opens even if no Present came, and the caller is
    // not left waiting.
    return std::thread([this] {
      wait_held();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      open();
    });
  }
  // Once set, the flag stays set for the gate's lifetime, so a test can ask after all its work is
  // done. The lock is needed because the observer writes it on another thread.
  bool gave_up() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gave_up_;
  }

 private:
  // Bounds the observer's wait as well as wait_held, so two threads waiting for each other end in
  // a failed expectation instead of a hung test.
  static constexpr std::chrono::seconds kPatience{10};

  // Wakes whoever waits on the shared condition variable; each waiter then checks its own flag
  // again and sleeps on if that has not changed.
  void set_open(bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }

  std::mutex mutex_;
  // Serves two conditions, open_ for the worker and held_ for the test, so changes are announced
  // to all waiters: waking just one might pick the wrong one.
  std::condition_variable changed_;
  // Starts open, so Presents made before the first close run through.
  bool open_ = true;
  bool held_ = false;
  bool gave_up_ = false;
};

// Tests make their own device, since they need different sizes and parameters, and the helpers
// take it as an argument. The grid helpers build frames whose every pixel is known, for checking
// what locks, copies and resets leave behind.
class DeviceSceneTest : public PrimitiveDeviceTest {
 protected:
  // A target made with lockable false cannot be read through LockRect, so the tests that compare
  // pixels ask for true. On failure the holder stays empty if the call left the pointer null.
  Com<IDirect3DSurface8> render_target(IDirect3DDevice8* device, UINT width, UINT height, bool lockable = false) {
    IDirect3DSurface8* out = nullptr;
    EXPECT_EQ(device->CreateRenderTarget(width, height, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, lockable, &out), D3D_OK)
        << log();
    return Com<IDirect3DSurface8>(out);
  }
  Com<IDirect3DSurface8> depth_surface(IDirect3DDevice8* device, UINT width, UINT height) {
    IDirect3DSurface8* out = nullptr;
    EXPECT_EQ(device->CreateDepthStencilSurface(width, height, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, &out), D3D_OK)
        << log();
    return Com<IDirect3DSurface8>(out);
  }
  Com<IDirect3DSurface8> image_surface(IDirect3DDevice8* device, UINT width, UINT height) {
    IDirect3DSurface8* out = nullptr;
    EXPECT_EQ(device->CreateImageSurface(width, height, D3DFMT_A8R8G8B8, &out), D3D_OK) << log();
    return Com<IDirect3DSurface8>(out);
  }
  // The counters keep running for the device's lifetime. A test that wants the effect of one call
  // copies the field first and compares afterwards.
  static const irbridge::OperationCounters& counters(IDirect3DDevice8* device) {
    return primitive(device).bridge_for_testing().counters();
  }

  // A 64×64 target drawn as 32×32 cells of 2×2 pixels, a draw each, every
  // cell of every pass its own colour: a whole frame of cells spans several
  // of the renderer's batches.
  static constexpr UINT kGridTarget = 64;
  // 64 / 2 gives 32 cells a side, so 32 * 32 = 1024 draws in a full pass. The assertion below
  // therefore holds for a submit interval of up to 341 draws; a larger one needs a larger grid.
  static constexpr UINT kGridCells = kGridTarget / 2;
  static_assert(kGridCells * kGridCells > 3 * PrimitiveRenderer::kSubmitDrawInterval, "a frame spans several batches");
  // The member order is the layout that kCellFvf describes: four floats of position, then the
  // diffuse colour, 20 bytes in all. The draws pass its size as the stride, so the struct and the
  // format must change together.
  struct CellVertex {
    float x, y, z, rhw;
    D3DCOLOR colour;
  };
  // XYZRHW marks positions as already transformed, so they are taken as pixel coordinates of the
  // target and no matrices need setting.
  static constexpr DWORD kCellFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE;

  // The corners go top left, top right, bottom left, bottom right, the order of a strip of two
  // triangles. Cell (3, 5) starts at (6, 10) and ends at (8, 12), which fills pixels 6 and 7 of
  // rows 10 and 11.
  static void cell_quad(UINT column, UINT row, D3DCOLOR colour, CellVertex* out) {
    const float left = 2.0f * static_cast<float>(column);
    const float top = 2.0f * static_cast<float>(row);
    out[0] = {left, top, 0.5f, 1.0f, colour};
    out[1] = {left + 2.0f, top, 0.5f, 1.0f, colour};
    out[2] = {left, top + 2.0f, 0.5f, 1.0f, colour};
    out[3] = {left + 2.0f, top + 2.0f, 0.5f, 1.0f, colour};
  }
  // Column goes to red, row to green and pass to blue. With 32 cells a side the first two reach 31
  // * 8 = 248 and fit their byte. Passes 0 to 3 give blue 20, 80, 140 and 200; pass 4 would give
  // 260 and spill into green. For example, pass 1, column 2, row 3 is 0xFF101850.
  static D3DCOLOR cell_colour(UINT pass, UINT column, UINT row) {
    return 0xFF000000u | (column * 8u) << 16 | (row * 8u) << 8 | (pass * 60u + 20u);
  }
  // Turns off whatever could drop a cell or alter its colour, so the vertex colour lands in the
  // target unchanged. The settings belong to the device and are lost in a Reset, after which this
  // has to be called again.
  void prepare_cells(IDirect3DDevice8* device) {
    ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), D3D_OK);
    ASSERT_EQ(device->SetVertexShader(kCellFvf), D3D_OK);
  }
  // Rows first_row onwards of a pass, each cell a DrawPrimitiveUP.
  void draw_cell_rows(IDirect3DDevice8* device, UINT pass, UINT first_row) {
    // One array serves all the draws: DrawPrimitiveUP has taken its vertices by the time it
    // returns, so the next cell may overwrite them.
    CellVertex quad[4];
    for (UINT row = first_row; row < kGridCells; ++row) {
      for (UINT column = 0; column < kGridCells; ++column) {
        cell_quad(column, row, cell_colour(pass, column, row), quad);
        ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(CellVertex)), D3D_OK) << log();
      }
    }
  }
  // A managed vertex buffer of one row of cells.
  Com<IDirect3DVertexBuffer8> cell_row_buffer(IDirect3DDevice8* device) {
    IDirect3DVertexBuffer8* made = nullptr;
    // Room for 32 cells of 4 vertices at 20 bytes, 2560 bytes. The managed pool lets the buffer
    // stay held across a Reset.
    EXPECT_EQ(device->CreateVertexBuffer(kGridCells * 4 * sizeof(CellVertex), D3DUSAGE_WRITEONLY, kCellFvf,
                                         D3DPOOL_MANAGED, &made),
              D3D_OK);
    return Com<IDirect3DVertexBuffer8>(made);
  }
  // The row is written into the vertex positions, so refilling the buffer with another row moves
  // its cells on the target as well as recolouring them.
  void fill_cell_row(IDirect3DVertexBuffer8* buffer, UINT row, UINT pass) {
    BYTE* bytes = nullptr;
    // An offset and size of 0 lock the whole buffer.
    ASSERT_EQ(buffer->Lock(0, 0, &bytes, 0), D3D_OK) << log();
    for (UINT column = 0; column < kGridCells; ++column)
      cell_quad(column, row, cell_colour(pass, column, row), reinterpret_cast<CellVertex*>(bytes) + 4 * column);
    ASSERT_EQ(buffer->Unlock(), D3D_OK);
  }
  void draw_cell_row_buffer(IDirect3DDevice8* device, IDirect3DVertexBuffer8* buffer) {
    // Set on every call because in Direct3D 8 a DrawPrimitiveUP, which the tests issue between two
    // uses of the buffer, leaves stream 0 without its buffer.
    ASSERT_EQ(device->SetStreamSource(0, buffer, sizeof(CellVertex)), D3D_OK);
    // One draw per cell keeps the draw count the same as for cells passed by pointer. Column 3
    // starts at vertex 12.
    for (UINT column = 0; column < kGridCells; ++column)
      ASSERT_EQ(device->DrawPrimitive(D3DPT_TRIANGLESTRIP, 4 * column, 2), D3D_OK) << log();
  }
  // Every pixel of a lockable surface against its cell's expected colour.
  void expect_cells(IDirect3DSurface8* surface, const std::function<D3DCOLOR(UINT, UINT)>& expected,
                    const char* what) {
    D3DLOCKED_RECT locked{};
    ASSERT_EQ(surface->LockRect(&locked, nullptr, D3DLOCK_READONLY), D3D_OK) << log();
    int wrong = 0;
    for (UINT y = 0; y < kGridTarget; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(locked.pBits) + y * locked.Pitch);
      for (UINT x = 0; x < kGridTarget; ++x) {
        // Two pixels share a cell in each direction, so pixel (7, 10) is checked against cell (3,
        // 5). Alpha is masked off on both sides and plays no part.
        const uint32_t want = expected(x / 2, y / 2) & 0xFFFFFFu;
        const uint32_t got = row[x] & 0xFFFFFFu;
        // The counter goes up for each wrong pixel, but only the first four are reported, so a
        // frame that is wrong all over does not print 4096 failures. The total is checked after
        // the loop.
        if (got != want && ++wrong <= 4)
          ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") is " << std::hex << got << ", not " << want;
      }
    }
    EXPECT_EQ(wrong, 0) << what;
    ASSERT_EQ(surface->UnlockRect(), D3D_OK);
  }
  // Closes the gate and presents a whole frame of cells of `pass`, whose
  // Present the worker then holds.
  void present_held_cells(IDirect3DDevice8* device, PresentGate& gate, UINT pass) {
    // Closing before anything is recorded makes sure this frame's Present cannot pass first. The
    // function returns without waiting for the worker to reach the gate; callers that depend on
    // that use wait_held or open_once_held.
    gate.close();
    ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
    ASSERT_NO_FATAL_FAILURE(draw_cell_rows(device, pass, 0));
    ASSERT_EQ(device->EndScene(), D3D_OK) << log();
    ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  }
  // After a Reset to the grid's size: a new lockable target, half cleared
  // and half drawn, read back exactly.
  void expect_frame_after_reset(IDirect3DDevice8* device) {
    Com<IDirect3DSurface8> target = render_target(device, kGridTarget, kGridTarget, true);
    ASSERT_TRUE(target);
    ASSERT_EQ(device->SetRenderTarget(target.get(), nullptr), D3D_OK) << log();
    // Reset put the render states back to their defaults, so the cells need them again.
    ASSERT_NO_FATAL_FAILURE(prepare_cells(device));
    ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF336699u, 1.0f, 0), D3D_OK) << log();
    // Starts at row 16, so 512 draws cover the lower half and the upper half keeps the clear
    // colour. Both a clear and draws in several batches are checked this way.
    ASSERT_NO_FATAL_FAILURE(draw_cell_rows(device, 3, kGridCells / 2));
    ASSERT_EQ(device->EndScene(), D3D_OK) << log();
    expect_cells(target.get(),
                 [](UINT column, UINT row) {
                   return row < kGridCells / 2 ? D3DCOLOR{0xFF336699u} : cell_colour(3, column, row);
                 },
                 "after Reset");
  }

  // The calls since the last look.
  std::vector<std::string> take_calls() { return std::exchange(journal->calls, {}); }
};

using Calls = std::vector<std::string>;

TEST_F(DeviceSceneTest, ScenesPresentsAndTheirRefusals) {
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device));
  EXPECT_EQ(device->EndScene(), D3DERR_INVALIDCALL) << "no scene is open";
  ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
  EXPECT_EQ(device->BeginScene(), D3DERR_INVALIDCALL) << "scenes do not nest";
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_INVALIDCALL) << "inside a scene";
  ASSERT_EQ(device->EndScene(), D3D_OK) << log();
  EXPECT_EQ(device->EndScene(), D3DERR_INVALIDCALL);

  const RECT rect{0, 0, 8, 8};
  RGNDATA region{};
  // A live window, so the refusal below is about it not being the device's own window and not
  // about a bad handle.
  TestWindow other{L"other window", 16, 16};
  EXPECT_EQ(device->Present(&rect, nullptr, nullptr, nullptr), D3DERR_INVALIDCALL) << "source rectangle";
  EXPECT_EQ(device->Present(nullptr, &rect, nullptr, nullptr), D3DERR_INVALIDCALL) << "destination rectangle";
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, &region), D3DERR_INVALIDCALL) << "dirty region";
  EXPECT_EQ(device->Present(nullptr, nullptr, other.get(), nullptr), D3DERR_INVALIDCALL) << "another window";
  EXPECT_EQ(device->Present(nullptr, nullptr, window.get(), nullptr), D3D_OK) << log();
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  EXPECT_EQ(device->TestCooperativeLevel(), D3D_OK);
  // Just the two accepted Presents are counted; the five refused ones are turned away before they
  // become an operation.
  EXPECT_EQ(counters(device.get()).presents, 2u);
}

TEST_F(DeviceSceneTest, ClearRefusesBadArgumentsAndClipsToTheViewport) {
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device));
  // The case with a count of 4097 also passes this single rectangle, so the call has to be refused
  // by its count before the array is read.
  const D3DRECT one{0, 0, 4, 4};
  const D3DRECT outside{100, 100, 120, 120};
  const D3DRECT inverted{8, 8, 4, 12};
  // Every ordered comparison with NaN is false, so a test for below 0 or above 1 alone would let
  // it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The last column says whether the refusal writes a line starting with the prefix below. A depth
  // clear without a depth surface is refused without that line, so the result code alone does not
  // tell the cases apart.
  const struct {
    const char* name;
    DWORD count;
    const D3DRECT* rects;
    DWORD flags;
    float z;
    HRESULT result;
    bool line;
  } cases[] = {
      {"depth above 1", 0, nullptr, D3DCLEAR_ZBUFFER, 1.5f, D3DERR_INVALIDCALL, true},
      {"depth below 0", 0, nullptr, D3DCLEAR_ZBUFFER, -0.5f, D3DERR_INVALIDCALL, true},
      {"depth not a number", 0, nullptr, D3DCLEAR_ZBUFFER, nan, D3DERR_INVALIDCALL, true},
      {"no flags", 0, nullptr, 0, 1.0f, D3DERR_INVALIDCALL, true},
      {"unknown flag", 0, nullptr, D3DCLEAR_TARGET | 8, 1.0f, D3DERR_INVALIDCALL, true},
      // Direct3D 8 reads a count without rectangles as the whole target,
      // and clips an inverted rectangle to nothing.
      {"count without rectangles", 1, nullptr, D3DCLEAR_TARGET, 1.0f, D3D_OK, false},
      {"too many rectangles", 4097, &one, D3DCLEAR_TARGET, 1.0f, D3DERR_INVALIDCALL, true},
      {"inverted rectangle", 1, &inverted, D3DCLEAR_TARGET, 1.0f, D3D_OK, false},
      {"no depth surface to clear", 0, nullptr, D3DCLEAR_ZBUFFER, 1.0f, D3DERR_INVALIDCALL, false},
      {"colour outside the viewport", 1, &outside, D3DCLEAR_TARGET, 1.0f, D3D_OK, false},
      {"whole colour target", 0, nullptr, D3DCLEAR_TARGET, 1.0f, D3D_OK, false},
      {"depth out of range is not read for colour", 0, nullptr, D3DCLEAR_TARGET, 7.0f, D3D_OK, false},
  };
  const std::string rejected = "Vulkan Clear rejected: flags=";
  for (const auto& c : cases) {
    // The log and the counters grow over the whole loop, so each case is judged by the difference
    // it makes.
    const std::size_t lines_before = occurrences(log(), rejected);
    const uint64_t clears_before = counters(device.get()).clears;
    EXPECT_EQ(device->Clear(c.count, c.rects, c.flags, 0xFFFF0000, c.z, 0), c.result) << c.name;
    EXPECT_EQ(occurrences(log(), rejected), lines_before + (c.line ? 1 : 0)) << c.name << "\n" << log();
    // The comparison adds 1 for an accepted clear and 0 for a refused one. Clears that touch no
    // pixel, through an inverted or outlying rectangle, are still counted.
    EXPECT_EQ(counters(device.get()).clears, clears_before + (c.result == D3D_OK))
        << c.name;
  }
  EXPECT_NE(log().find("Vulkan Clear rejected: flags=0x2 count=0 depth=1.5"), std::string::npos) << log();
}

TEST_F(DeviceSceneTest, RenderTargetsBindTrackAndRefuse) {
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device));
  IDirect3DSurface8* back = nullptr;
  ASSERT_EQ(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &back), D3D_OK);
  Com<IDirect3DSurface8> backbuffer(back);
  Com<IDirect3DSurface8> target = render_target(device.get(), 32, 16);
  Com<IDirect3DSurface8> depth = depth_surface(device.get(), 64, 64);
  Com<IDirect3DSurface8> small_depth = depth_surface(device.get(), 16, 16);
  Com<IDirect3DSurface8> image = image_surface(device.get(), 16, 16);
  ASSERT_TRUE(target && depth && small_depth && image);
  // Empties the journal so that calls from creating the device and surfaces do not mix with those
  // checked below.
  take_calls();

  ASSERT_EQ(device->SetRenderTarget(target.get(), nullptr), D3D_OK) << log();
  IDirect3DSurface8* current = nullptr;
  ASSERT_EQ(device->GetRenderTarget(&current), D3D_OK);
  EXPECT_EQ(current, target.get());
  // GetRenderTarget hands out a reference of its own, which has to be given back even though the
  // pointer was only compared.
  current->Release();
  EXPECT_EQ(take_calls(), Calls{"on_set_render_target"});
  // The viewport follows the new target: a full clear covers 32x16.
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF00FF00, 1.0f, 0), D3D_OK) << log();
  ASSERT_EQ(device->SetRenderTarget(target.get(), nullptr), D3D_OK);
  EXPECT_EQ(take_calls(), Calls{}) << "the same targets again are no change";

  ASSERT_EQ(device->SetRenderTarget(backbuffer.get(), depth.get()), D3D_OK) << log();
  IDirect3DSurface8* bound_depth = nullptr;
  ASSERT_EQ(device->GetDepthStencilSurface(&bound_depth), D3D_OK);
  EXPECT_EQ(bound_depth, depth.get());
  bound_depth->Release();
  EXPECT_EQ(take_calls(), Calls{"on_set_render_target"});
  // The expected entry holds the cleared depth, 0.5, and then 1 because the clear covers the whole
  // target. The later clear of one corner reports 0 in that second place.
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_ZBUFFER, 0, 0.5f, 0), D3D_OK) << log();
  EXPECT_EQ(take_calls(), (Calls{"targets_valid(64x64)", "on_clear(0.5,1)"}));
  const D3DRECT corner{0, 0, 8, 8};
  ASSERT_EQ(device->Clear(1, &corner, D3DCLEAR_ZBUFFER | D3DCLEAR_TARGET, 0, 1.0f, 0), D3D_OK) << log();
  EXPECT_EQ(take_calls(), (Calls{"targets_valid(64x64)", "on_clear(1,0)"})) << "not the full target";
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0), D3D_OK) << log();
  EXPECT_EQ(take_calls(), Calls{}) << "a colour clear tells the profile nothing";

  // Null colour keeps the current one; null depth unbinds depth.
  ASSERT_EQ(device->SetRenderTarget(nullptr, nullptr), D3D_OK) << log();
  ASSERT_EQ(device->GetRenderTarget(&current), D3D_OK);
  EXPECT_EQ(current, backbuffer.get());
  current->Release();
  EXPECT_EQ(device->GetDepthStencilSurface(&bound_depth), D3DERR_NOTFOUND);
  EXPECT_EQ(take_calls(), Calls{"on_set_render_target"});

  // The memory behind this pointer is zeroed and holds no method table. The device has to
  // recognise a foreign surface by its address, since a virtual call through it would crash.
  D3DRECT not_a_surface{};
  IDirect3DSurface8* foreign = reinterpret_cast<IDirect3DSurface8*>(&not_a_surface);
  // The cases fail for three different reasons: an unknown pointer, a surface that lives in system
  // memory, and a pair that does not fit together, by size or because a colour surface stands in
  // for depth.
  const struct {
    const char* name;
    IDirect3DSurface8* color;
    IDirect3DSurface8* depth;
    const char* reason;
  } refused[] = {
      {"foreign colour", foreign, nullptr, "missing or foreign surface"},
      {"foreign depth", target.get(), foreign, "missing or foreign surface"},
      {"image surface", image.get(), nullptr, "surface has no renderable GPU subresource"},
      {"depth smaller than colour", backbuffer.get(), small_depth.get(), "incompatible attachment pair"},
      {"colour as depth", backbuffer.get(), target.get(), "incompatible attachment pair"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(device->SetRenderTarget(c.color, c.depth), D3DERR_INVALIDCALL) << c.name;
    EXPECT_NE(log().find(std::string("Vulkan SetRenderTarget rejected: reason=") + c.reason), std::string::npos)
        << c.name << "\n"
        << log();
  }
  // The refused calls also included a usable colour with a bad depth, so this shows that neither
  // half of a refused pair is bound.
  ASSERT_EQ(device->GetRenderTarget(&current), D3D_OK);
  EXPECT_EQ(current, backbuffer.get()) << "a refusal leaves the targets alone";
  current->Release();
  EXPECT_EQ(take_calls(), Calls{});

  D3DLOCKED_RECT locked{};
  Com<IDirect3DSurface8> lockable = render_target(device.get(), 16, 16, true);
  ASSERT_TRUE(lockable);
  ASSERT_EQ(lockable->LockRect(&locked, nullptr, 0), D3D_OK);
  EXPECT_EQ(device->SetRenderTarget(lockable.get(), nullptr), D3DERR_INVALIDCALL);
  EXPECT_NE(log().find("Vulkan SetRenderTarget rejected: reason=locked surface"), std::string::npos) << log();
  ASSERT_EQ(lockable->UnlockRect(), D3D_OK);
  ASSERT_EQ(device->SetRenderTarget(lockable.get(), nullptr), D3D_OK) << log();
  // A surface may be locked while it is bound. It is the following clear that is refused, until
  // the lock is released.
  ASSERT_EQ(lockable->LockRect(&locked, nullptr, 0), D3D_OK);
  EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0), D3DERR_INVALIDCALL);
  EXPECT_NE(log().find("Vulkan Clear rejected: bound attachment is locked"), std::string::npos) << log();
  ASSERT_EQ(lockable->UnlockRect(), D3D_OK);
  ASSERT_EQ(device->SetRenderTarget(backbuffer.get(), nullptr), D3D_OK) << log();
}

TEST_F(DeviceSceneTest, TheProfileSeesTheFrameInOrder) {
  Com<IDirect3DDevice8> device;
  D3DPRESENT_PARAMETERS p = windowed_parameters(window.get());
  // The device then makes and binds its own depth surface, which is why the first clear below can
  // include depth without a bind.
  p.EnableAutoDepthStencil = TRUE;
  p.AutoDepthStencilFormat = D3DFMT_D24S8;
  IDirect3DDevice8* created = nullptr;
  ASSERT_EQ(create(p, &created), D3D_OK) << log();
  device.reset(created);
  Com<IDirect3DSurface8> target = render_target(device.get(), 32, 32);
  IDirect3DSurface8* out = nullptr;
  ASSERT_EQ(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &out), D3D_OK);
  Com<IDirect3DSurface8> backbuffer(out);
  ASSERT_EQ(device->GetDepthStencilSurface(&out), D3D_OK);
  Com<IDirect3DSurface8> depth(out);
  take_calls();

  ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF0000FF, 1.0f, 0), D3D_OK) << log();
  // The smaller target is bound without depth, and its colour clear leaves no journal entry. That
  // is why the two on_set_render_target entries stand side by side in the expected list.
  ASSERT_EQ(device->SetRenderTarget(target.get(), nullptr), D3D_OK) << log();
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF0000FF, 1.0f, 0), D3D_OK) << log();
  ASSERT_EQ(device->SetRenderTarget(backbuffer.get(), depth.get()), D3D_OK) << log();
  ASSERT_EQ(device->EndScene(), D3D_OK) << log();
  ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  // The game lets go of its default-pool surfaces before a Reset.
  target.reset();
  backbuffer.reset();
  depth.reset();
  // A size different from the first shows in attach and targets_valid that the profile is given
  // the new targets.
  p.BackBufferWidth = 48;
  p.BackBufferHeight = 40;
  ASSERT_EQ(device->Reset(&p), D3D_OK) << log();
  // Nothing was bound after the Reset, so this succeeds only because the automatic depth surface
  // was made again at the new size and bound.
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_ZBUFFER, 0, 0.25f, 0), D3D_OK) << log();
  // Released before the journal is read, so that the last entries, detach to destroyed, are in it.
  device.reset();
  // BeginScene and the first clear give the first three entries and the two binds the next two.
  // EndScene and Present account for five, Reset for on_reset and attach, the depth clear for two,
  // and releasing the device for the last three.
  EXPECT_EQ(take_calls(),
            (Calls{"on_begin_scene", "targets_valid(64x64)", "on_clear(1,1)", "on_set_render_target",
                   "on_set_render_target", "on_end_scene(64x64)", "on_scene_ended", "present_begin", "on_present",
                   "before_present", "on_reset", "attach(48x40)", "targets_valid(48x40)", "on_clear(0.25,1)", "detach",
                   "device_destroyed", "destroyed"}));
}

TEST_F(DeviceSceneTest, ResetWaitsForTheGameToReleaseItsDefaultPoolTexture) {
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device));
  IDirect3DTexture8* created = nullptr;
  ASSERT_EQ(device->CreateTexture(16, 16, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &created),
            D3D_OK)
      << log();
  Com<IDirect3DTexture8> texture(created);
  IDirect3DTexture8* managed = nullptr;
  ASSERT_EQ(device->CreateTexture(16, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &managed), D3D_OK) << log();
  // Held through the whole test, including the Reset that succeeds: managed resources do not stand
  // in its way.
  Com<IDirect3DTexture8> kept(managed);
  take_calls();

  D3DPRESENT_PARAMETERS p = windowed_parameters(window.get());
  EXPECT_EQ(device->Reset(&p), D3DERR_DEVICELOST);
  EXPECT_NE(log().find("Vulkan Reset deferred: externally held default-pool resource"), std::string::npos) << log();
  // The deferred Reset leaves the device in a state of its own, where it asks for another Reset
  // while drawing, presenting and discarding are refused. It stays there until a Reset succeeds.
  EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_DEVICELOST);
  EXPECT_EQ(device->BeginScene(), D3DERR_INVALIDCALL) << "no command batch while not reset";
  EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->ResourceManagerDiscardBytes(0), D3DERR_DEVICELOST);

  // Another device window is taken, so it waits for the texture as well.
  TestWindow other{L"other window", 16, 16};
  D3DPRESENT_PARAMETERS moved = windowed_parameters(other.get());
  EXPECT_EQ(device->Reset(&moved), D3DERR_DEVICELOST) << "another device window";
  // Refusals that never reach the resources.
  D3DPRESENT_PARAMETERS flip = windowed_parameters(window.get());
  flip.SwapEffect = D3DSWAPEFFECT_FLIP;
  // The texture is still held, so this answer in place of D3DERR_DEVICELOST shows that the
  // parameters are checked before the resources.
  EXPECT_EQ(device->Reset(&flip), D3DERR_INVALIDCALL);
  HRESULT from_thread = S_OK;
  // The thread is joined in the same statement, so the locals it refers to outlive it.
  std::thread([&] { from_thread = device->Reset(&p); }).join();
  EXPECT_EQ(from_thread, D3DERR_INVALIDCALL) << "not the thread that made the device";

  texture.reset();
  p.BackBufferWidth = 0;  // the window's client size
  ASSERT_EQ(device->Reset(&p), D3D_OK) << log();
  RECT client{};
  // A client rectangle starts at (0, 0), so its right edge is the width.
  ASSERT_TRUE(GetClientRect(window.get(), &client));
  const UINT client_width = static_cast<UINT>(client.right);
  EXPECT_EQ(p.BackBufferWidth, client_width) << "the adjusted parameters go back to the game";
  EXPECT_EQ(device->TestCooperativeLevel(), D3D_OK);
  EXPECT_NE(log().find("Vulkan Device8 Reset complete: size=" + std::to_string(client_width) +
                       "x64 format=22 depth=0 deactivate=preserve"),
            std::string::npos)
      << log();
  IDirect3DSurface8* back = nullptr;
  ASSERT_EQ(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &back), D3D_OK);
  D3DSURFACE_DESC desc{};
  ASSERT_EQ(back->GetDesc(&desc), D3D_OK);
  back->Release();
  EXPECT_EQ(desc.Width, client_width);
  EXPECT_EQ(desc.Height, 64u);
  ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0), D3D_OK) << log();
  ASSERT_EQ(device->EndScene(), D3D_OK) << log();
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  // The same call was refused while the device waited for its Reset, so success here shows that
  // the resource manager works again too.
  EXPECT_EQ(device->ResourceManagerDiscardBytes(0), D3D_OK) << log();
  EXPECT_NE(log().find("Vulkan managed resource discard: requested=0"), std::string::npos) << log();
}

// A frame's draws go to the driver in several batches while the game still
// records: a lock of a buffer the earlier batches read, a read of the target
// and a Reset must each see the frame exactly as the game drew it.
TEST_F(DeviceSceneTest, BatchesSubmittedWithinAFrameKeepLocksReadbacksAndResetExact) {
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device, kGridTarget, kGridTarget));
  // Drawn into a lockable target, which the test reads.
  Com<IDirect3DSurface8> target = render_target(device.get(), kGridTarget, kGridTarget, true);
  ASSERT_TRUE(target);
  ASSERT_EQ(device->SetRenderTarget(target.get(), nullptr), D3D_OK) << log();
  ASSERT_NO_FATAL_FAILURE(prepare_cells(device.get()));

  // Row 0 from a vertex buffer that is locked and rewritten as row 1 once
  // several batches are behind it.
  Com<IDirect3DVertexBuffer8> row_buffer = cell_row_buffer(device.get());
  ASSERT_TRUE(row_buffer);
  // Pass 0 colours at row 0. The same buffer is filled again later in this scene, with the cells
  // moved to row 1.
  ASSERT_NO_FATAL_FAILURE(fill_cell_row(row_buffer.get(), 0, 0));
  ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0), D3D_OK) << log();
  ASSERT_NO_FATAL_FAILURE(draw_cell_row_buffer(device.get(), row_buffer.get()));
  // Rows 2 to 31 are 960 draws, more than two submit intervals, so the draws of row 0 have already
  // gone to the driver when the buffer is locked next.
  ASSERT_NO_FATAL_FAILURE(draw_cell_rows(device.get(), 1, 2));
  // The draws of row 0 must keep the contents they were recorded with. If this write reached them,
  // their cells would move to row 1 and row 0 would stay black.
  ASSERT_NO_FATAL_FAILURE(fill_cell_row(row_buffer.get(), 1, 0));
  ASSERT_NO_FATAL_FAILURE(draw_cell_row_buffer(device.get(), row_buffer.get()));
  ASSERT_EQ(device->EndScene(), D3D_OK) << log();
  expect_cells(target.get(), [](UINT column, UINT row) { return cell_colour(row < 2 ? 0 : 1, column, row); },
               "the lock after submitted batches, read back");

  // A frame left in batches on the back buffer, then Reset: the device
  // comes back and draws a new frame exactly.
  IDirect3DSurface8* back = nullptr;
  ASSERT_EQ(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &back), D3D_OK);
  ASSERT_EQ(device->SetRenderTarget(back, nullptr), D3D_OK) << log();
  back->Release();
  // The target was unbound just above and is let go here, because a default-pool surface still
  // held by the test would make the Reset answer D3DERR_DEVICELOST. The managed row buffer may
  // stay.
  target.reset();
  ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
  // The states and vertex format set by prepare_cells still hold, so a full pass can be drawn at
  // once. It is not presented: the Reset has to deal with batches whose frame never reached the
  // window.
  ASSERT_NO_FATAL_FAILURE(draw_cell_rows(device.get(), 2, 0));
  ASSERT_EQ(device->EndScene(), D3D_OK) << log();
  D3DPRESENT_PARAMETERS p = windowed_parameters(window.get());
  p.BackBufferWidth = kGridTarget;
  p.BackBufferHeight = kGridTarget;
  ASSERT_EQ(device->Reset(&p), D3D_OK) << log();
  ASSERT_NO_FATAL_FAILURE(expect_frame_after_reset(device.get()));
}

// A Present returns once its frame is queued, and the game records the next
// frame while the worker and the driver still draw and show it. What the
// game does next must never see that frame half done: a lock of a buffer it
// reads, a read-back of what it drew, and a Reset. The gate holds the frame's
// Present on the worker, so each of them meets the frame still in flight.
TEST_F(DeviceSceneTest, ALockRightAfterPresentLeavesTheFrameInFlightAsDrawn) {
  PresentGate gate;
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device, kGridTarget, kGridTarget));
  // Two targets, so that the next frame does not draw over the picture that shows what became of
  // the frame in flight.
  Com<IDirect3DSurface8> target = render_target(device.get(), kGridTarget, kGridTarget, true);
  Com<IDirect3DSurface8> next_target = render_target(device.get(), kGridTarget, kGridTarget, true);
  ASSERT_TRUE(target && next_target);
  ASSERT_EQ(device->SetRenderTarget(target.get(), nullptr), D3D_OK) << log();
  ASSERT_NO_FATAL_FAILURE(prepare_cells(device.get()));
  Com<IDirect3DVertexBuffer8> row_buffer = cell_row_buffer(device.get());
  ASSERT_TRUE(row_buffer);
  ASSERT_NO_FATAL_FAILURE(fill_cell_row(row_buffer.get(), 0, 0));

  // Closed only after the device and its resources are set up, right before the frame that is to
  // be held.
  gate.close();
  ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0), D3D_OK) << log();
  ASSERT_NO_FATAL_FAILURE(draw_cell_row_buffer(device.get(), row_buffer.get()));
  ASSERT_NO_FATAL_FAILURE(draw_cell_rows(device.get(), 1, 1));
  ASSERT_EQ(device->EndScene(), D3D_OK) << log();
  ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  // Without this the rewrite below might happen before the worker got to the Present, and the test
  // would not meet a frame in flight.
  ASSERT_TRUE(gate.wait_held()) << "the frame never reached its Present";

  // The buffer the frame in flight read, rewritten as another pass, drawn by
  // the next frame into another target.
  ASSERT_NO_FATAL_FAILURE(fill_cell_row(row_buffer.get(), 0, 2));
  ASSERT_EQ(device->SetRenderTarget(next_target.get(), nullptr), D3D_OK) << log();
  ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0), D3D_OK) << log();
  ASSERT_NO_FATAL_FAILURE(draw_cell_row_buffer(device.get(), row_buffer.get()));
  // Everything since the Present was recorded while the worker stood at the gate. Had one of these
  // calls waited for it, the gate would have run out of patience and gave_up would report it.
  ASSERT_EQ(device->EndScene(), D3D_OK) << log();
  // The gate must be open before the targets are read, since locking them waits for the queued
  // work on this same thread.
  gate.open();
  EXPECT_FALSE(gate.gave_up()) << "Present waited for its frame";

  // Row 0 must still show pass 0, with blue 20. Had the rewrite leaked into the frame in flight,
  // it would show pass 2, with blue 140.
  expect_cells(target.get(), [](UINT column, UINT row) { return cell_colour(row == 0 ? 0 : 1, column, row); },
               "the frame in flight");
  // The other rows show the black clear; 0 matches it because the comparison leaves alpha out.
  expect_cells(next_target.get(), [](UINT column, UINT row) { return row == 0 ? cell_colour(2, column, row) : 0u; },
               "the frame after the lock");
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
}

TEST_F(DeviceSceneTest, AReadBackRightAfterPresentSeesTheWholeFrame) {
  PresentGate gate;
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device, kGridTarget, kGridTarget));
  Com<IDirect3DSurface8> target = render_target(device.get(), kGridTarget, kGridTarget, true);
  Com<IDirect3DSurface8> copy = image_surface(device.get(), kGridTarget, kGridTarget);
  ASSERT_TRUE(target && copy);
  ASSERT_EQ(device->SetRenderTarget(target.get(), nullptr), D3D_OK) << log();
  ASSERT_NO_FATAL_FAILURE(prepare_cells(device.get()));

  ASSERT_NO_FATAL_FAILURE(present_held_cells(device.get(), gate, 0));
  // Started before the copy, because the copy blocks this thread behind the held Present and could
  // not open the gate itself.
  std::thread opener = gate.open_once_held();
  // A copy into system memory reads the target back behind the frame.
  const HRESULT copied = device->CopyRects(target.get(), nullptr, 0, copy.get(), nullptr);
  // Joined before the next assertion: returning from the test with a thread still joinable would
  // end the whole program.
  opener.join();
  ASSERT_EQ(copied, D3D_OK) << log();
  EXPECT_FALSE(gate.gave_up()) << "Present waited for its frame";
  const auto whole_frame = [](UINT column, UINT row) { return cell_colour(0, column, row); };
  // The copy is checked before the target is locked, so its contents come from CopyRects alone and
  // not from work that the later lock may finish.
  expect_cells(copy.get(), whole_frame, "copied right after Present");
  expect_cells(target.get(), whole_frame, "the target locked");
}

TEST_F(DeviceSceneTest, AResetRightAfterPresentWaitsForTheFrameAndComesBackExact) {
  PresentGate gate;
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device, kGridTarget, kGridTarget));
  // The cells go to the back buffer here. The test holds no default-pool resource, so nothing but
  // the held frame can delay the Reset.
  ASSERT_NO_FATAL_FAILURE(prepare_cells(device.get()));

  ASSERT_NO_FATAL_FAILURE(present_held_cells(device.get(), gate, 2));
  D3DPRESENT_PARAMETERS p = windowed_parameters(window.get());
  p.BackBufferWidth = kGridTarget;
  p.BackBufferHeight = kGridTarget;
  // The Reset waits on this thread for the frame at the gate, so another thread has to open it.
  std::thread opener = gate.open_once_held();
  const HRESULT reset = device->Reset(&p);
  opener.join();
  ASSERT_EQ(reset, D3D_OK) << log();
  EXPECT_FALSE(gate.gave_up()) << "Present waited for its frame";
  EXPECT_EQ(device->TestCooperativeLevel(), D3D_OK);
  ASSERT_NO_FATAL_FAILURE(expect_frame_after_reset(device.get()));
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
}

// A window that is gone ends presentation: the device is lost, and a Reset
// cannot bring it back on that window.
TEST_F(DeviceSceneTest, ADestroyedWindowLosesTheDevice) {
  TestWindow doomed{L"doomed window", 32, 24};
  D3DPRESENT_PARAMETERS p = windowed_parameters(doomed.get());
  IDirect3DDevice8* created = nullptr;
  // Calls the factory directly so that the device belongs to the window about to be destroyed and
  // the fixture's own window stays untouched.
  ASSERT_EQ(factory->CreateDevice(kVulkanAdapter, D3DDEVTYPE_HAL, doomed.get(), D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                  &p, &created),
            D3D_OK)
      << log();
  Com<IDirect3DDevice8> device(created);
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0), D3D_OK) << log();
  ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  ASSERT_TRUE(DestroyWindow(doomed.get()));

  // The loss is noticed here before any Present has had the chance to fail.
  EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICELOST);
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_DEVICELOST) << log();
  EXPECT_NE(log().find("Vulkan Device8 Present failed: status="), std::string::npos) << log();
  EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICELOST) << "not while the window is gone";
  // The parameters still name the destroyed window, so they are refused as invalid before the lost
  // state matters.
  EXPECT_EQ(device->Reset(&p), D3DERR_INVALIDCALL) << "the device window is no window";
  IDirect3DSurface8* none = nullptr;
  // The surface is null as well, yet the answer is the lost device and not an invalid call.
  EXPECT_EQ(device->GetFrontBuffer(none), D3DERR_DEVICELOST);
}

// Managed textures with a GPU copy give it up lowest priority first; their
// CPU copies stay.
TEST_F(DeviceSceneTest, ManagedTexturesAreDiscardedLowestPriorityFirst) {
  log_at(3, "AllowCpuDevice=1\r\n");  // the evictions are debug lines
  Com<IDirect3DDevice8> device;
  ASSERT_NO_FATAL_FAILURE(create_windowed(device));
  std::vector<Com<IDirect3DTexture8>> textures;
  // The order 2, 0, 1 is neither rising nor falling, so evicting by age, oldest or newest first,
  // could not pass for evicting by priority.
  for (DWORD priority : {2u, 0u, 1u}) {
    IDirect3DTexture8* created = nullptr;
    ASSERT_EQ(device->CreateTexture(16, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &created), D3D_OK) << log();
    textures.emplace_back(created);
    created->SetPriority(priority);
    // What a draw does first: the texture gets its GPU image.
    auto* resource = dynamic_cast<TextureResource*>(opaque_view<Texture8>(created));
    ASSERT_NE(resource, nullptr);
    // Without a GPU image a managed texture has nothing to give up and would not be a candidate.
    ASSERT_NE(resource->prepare_texture_for_draw(false), nullptr) << log();
  }
  IDirect3DTexture8* created = nullptr;
  ASSERT_EQ(device->CreateTexture(16, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &created), D3D_OK);
  // The fourth texture has no GPU copy, so the discard below must list three candidates and leave
  // it out.
  Com<IDirect3DTexture8> never_drawn(created);

  // Returns where the eviction line for a priority stands in the log, so positions can be compared
  // as an order in time. The start offset skips what came before the first eviction.
  const auto evicted_at = [&](const char* priority, std::size_t from) {
    return log().find(std::string("priority=") + priority + " last_use=", from);
  };
  // One byte is asked for, but a texture goes as a whole: 16 * 16 texels at 4 bytes free 1024
  // bytes, and eviction stops there.
  ASSERT_EQ(device->ResourceManagerDiscardBytes(1), D3D_OK) << log();
  EXPECT_NE(log().find("Vulkan managed resource discard: requested=1 freed_GPU_bytes=1024 evicted=1 retained=0 "
                       "candidates=3 CPU_data=preserved"),
            std::string::npos)
      << log();
  const std::size_t first = evicted_at("0", 0);
  EXPECT_NE(first, std::string::npos) << log();
  EXPECT_EQ(evicted_at("1", 0), std::string::npos) << "one texture covers the request";

  // A request of 0 means everything. The two textures left free 2 * 1024 = 2048 bytes.
  ASSERT_EQ(device->ResourceManagerDiscardBytes(0), D3D_OK) << log();
  EXPECT_NE(log().find("requested=0 freed_GPU_bytes=2048 evicted=2 retained=0 candidates=2"), std::string::npos)
      << log();
  const std::size_t second = evicted_at("1", first);
  const std::size_t third = evicted_at("2", first);
  ASSERT_NE(second, std::string::npos) << log();
  ASSERT_NE(third, std::string::npos) << log();
  EXPECT_LT(second, third) << "priority 1 before priority 2";
}

// Each cycle creates a device, clears, presents, resets to another size and
// releases it. What one cycle leaves behind grows with the count.
using DeviceCycleTest = PrimitiveDeviceTest;

TEST_F(DeviceCycleTest, TwentyDeviceCyclesLeaveNothingBehind) {
  // Returns nothing so that the ASSERT macros can be used inside; the caller wraps it to stop at
  // the first failed cycle.
  const auto cycle = [&](int i) {
    IDirect3DDevice8* device = nullptr;
    D3DPRESENT_PARAMETERS p = windowed_parameters(window.get());
    ASSERT_EQ(create(p, &device), D3D_OK) << log();
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFFFF0000, 1.0f, 0), D3D_OK) << log();
    ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
    // The width runs through 16, 24 and 32, so successive cycles do not all reset to the same
    // size.
    p.BackBufferWidth = 16 + 8 * (i % 3);
    p.BackBufferHeight = 16;
    ASSERT_EQ(device->Reset(&p), D3D_OK) << log();
    ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
    EXPECT_EQ(device->Release(), 0u) << "nothing else holds the device";
  };
  // Counts the handles of the whole process, the driver's included, which is why the checks below
  // allow a few more and do not ask for equality.
  const auto handles = [] {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
  };
  const auto committed = [] {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    // Windows reads the structure's size from this field to know which version it was given, and
    // PrivateUsage exists only in the extended one.
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof(counters));
    return counters.PrivateUsage;
  };
  const ULONG factory_refs = references(factory.get());
  // The first cycles load the driver and fill its caches once.
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  const DWORD handles_before = handles();
  // The limit at the end is 16 MiB above this figure. Spread over twenty cycles, a steady loss of
  // more than about 0.8 MiB a cycle fails.
  const SIZE_T memory_before = committed();
  const DWORD gdi_before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  const DWORD user_before = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
  // Runs i from 2 to 21, twenty measured cycles after the two that warmed up the driver.
  for (int i = 2; i < 22; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  EXPECT_EQ(references(factory.get()), factory_refs) << "every device released its factory";
  EXPECT_LE(handles(), handles_before + 4) << "a handle per cycle would be 20";
  EXPECT_LE(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), gdi_before + 4);
  EXPECT_LE(GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS), user_before + 4);
  // A leaked Vulkan device, swapchain or backbuffer costs far more than this
  // per cycle.
  EXPECT_LE(committed(), memory_before + (16u << 20)) << (committed() - memory_before);
}

}  // namespace
}  // namespace vorla::vk::testing
