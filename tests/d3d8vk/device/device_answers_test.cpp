// Call sequences of ordinary Direct3D 8 programs, run on the system's own
// Direct3D 8 (Wine's) and on the Vulkan device, answer for answer: each
// call's result and out values become one line, and both devices must write
// the same lines. Where the device's own rules refuse what the system
// takes, the refusal is checked as the device's answer and must name itself
// in the log.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/d3d8vk/device/device_fixture.h"
#include "tests/vk/reference_scenes.h"

namespace vorla::vk {
namespace {

using testing::ColouredVertex;
using testing::Com;
namespace reference = testing::reference;

// What a device answered, a line per call.
class Answers {
 public:
  // Writes, for example, "LockRect of the locked level -> 0x8876086c no bits". The code is ten
  // characters and a terminator, which fits the 16 bytes. Text that differs between devices by
  // nature, such as a pointer, must stay out of values.
  void add(const std::string& call, HRESULT result, const std::string& values = "") {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
    lines_.push_back(call + " -> " + code + (values.empty() ? "" : " " + values));
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // Kept in call order: the lists of the two devices are compared entry by entry, so a line that
  // only one of them wrote is a difference too.
  std::vector<std::string> lines_;
};

// Used only to make a failed comparison readable, one indented line per answer.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

// A page nobody may read: a first word written over with it faults on any
// look through the object's table.
class NoAccessPage {
 public:
  // The page is committed as well as reserved, with access denied, so its address is valid but
  // reading it faults.
  NoAccessPage() : page_(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS)) {}
  // MEM_RELEASE frees the whole reservation and requires a size of 0.
  ~NoAccessPage() { VirtualFree(page_, 0, MEM_RELEASE); }
  // A copy would release the same page a second time.
  NoAccessPage(const NoAccessPage&) = delete;
  NoAccessPage& operator=(const NoAccessPage&) = delete;
  void* get() const { return page_; }

 private:
  void* page_;
};

// The result is not checked: the pointer starts as null, so a creation that writes nothing yields
// an empty Com.
Com<IDirect3DVertexBuffer8> vertex_buffer(IDirect3DDevice8* device, UINT bytes, DWORD usage, D3DPOOL pool) {
  IDirect3DVertexBuffer8* created = nullptr;
  device->CreateVertexBuffer(bytes, usage, 0, pool, &created);
  return Com<IDirect3DVertexBuffer8>(created);
}

// Indices are 16 bits wide, so the buffer holds half as many indices as bytes.
Com<IDirect3DIndexBuffer8> index_buffer(IDirect3DDevice8* device, UINT bytes) {
  IDirect3DIndexBuffer8* created = nullptr;
  device->CreateIndexBuffer(bytes, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED, &created);
  return Com<IDirect3DIndexBuffer8>(created);
}

Com<IDirect3DTexture8> texture(IDirect3DDevice8* device, UINT size, DWORD usage, D3DPOOL pool) {
  IDirect3DTexture8* created = nullptr;
  device->CreateTexture(size, size, 1, usage, D3DFMT_A8R8G8B8, pool, &created);
  return Com<IDirect3DTexture8>(created);
}

// A texture whose first word the program wrote over, bound, the word put
// back before anything else runs. (The system's Direct3D 8 takes only a
// texture so: it stops the process on a buffer or surface whose table is
// not its own.)
void overwritten_first_word(IDirect3DDevice8* device, Answers& answers) {
  const NoAccessPage table;
  const Com<IDirect3DTexture8> sampled = texture(device, 4, 0, D3DPOOL_MANAGED);
  void** word = reinterpret_cast<void**>(sampled.get());
  // The first word of a COM object points to its table of methods. It is saved because unbinding
  // the texture and releasing it at the end of the function need the real table again.
  void* saved = *word;
  *word = table.get();
  // While this call runs, calling any method of the texture through its table would fault. The
  // device has to recognise the texture by other means, and reaching the next line is part of what
  // is tested.
  const HRESULT result = device->SetTexture(0, sampled.get());
  *word = saved;
  answers.add("SetTexture", result);
  // Unbound before the texture goes out of scope, so the next sequence starts without it.
  device->SetTexture(0, nullptr);
}

void stream_source(IDirect3DDevice8* device, const char* call, Answers& answers) {
  IDirect3DVertexBuffer8* bound = nullptr;
  // The marker 0xDEAD would appear as stride=57005 if the call wrote no stride.
  UINT stride = 0xDEAD;
  const HRESULT result = device->GetStreamSource(0, &bound, &stride);
  // Only whether a buffer is bound is written down, since its address differs between the two
  // devices.
  answers.add(call, result, std::string(bound != nullptr ? "buffer" : "no buffer") + " stride=" + std::to_string(stride));
  // GetStreamSource hands out a reference that the caller has to give back.
  if (bound != nullptr) bound->Release();
}

// Unbinding a stream keeps its stride, also through a state block; a user
// draw unbinds stream 0 with stride 0.
void stream_strides(IDirect3DDevice8* device, Answers& answers) {
  const Com<IDirect3DVertexBuffer8> vertices = vertex_buffer(device, 64, 0, D3DPOOL_MANAGED);
  answers.add("SetStreamSource(vb, 20)", device->SetStreamSource(0, vertices.get(), 20));
  answers.add("SetStreamSource(null, 0)", device->SetStreamSource(0, nullptr, 0));
  stream_source(device, "GetStreamSource", answers);
  // The block records stream 0 as it is now: no buffer, with the stride of 20 left over from the
  // unbinding.
  DWORD block = 0;
  answers.add("CreateStateBlock(ALL)", device->CreateStateBlock(D3DSBT_ALL, &block));
  // A different buffer and stride are set first, so that a block which restores nothing would show
  // up as a buffer with stride 32.
  device->SetStreamSource(0, vertices.get(), 32);
  answers.add("ApplyStateBlock", device->ApplyStateBlock(block));
  stream_source(device, "GetStreamSource after apply", answers);
  device->DeleteStateBlock(block);

  device->BeginScene();
  device->SetRenderState(D3DRS_LIGHTING, FALSE);
  device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
  // Bound again so that an empty stream with stride 0 afterwards can only be the work of the user
  // draw.
  device->SetStreamSource(0, vertices.get(), 20);
  // The fourth number is the RHW of an already transformed vertex; 1 is acceptable to the device,
  // unlike the 0 used in the refusals below.
  const ColouredVertex triangle[] = {{0, 0, 0.5f, 1, ~0u}, {8, 0, 0.5f, 1, ~0u}, {0, 8, 0.5f, 1, ~0u}};
  answers.add("DrawPrimitiveUP", device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, triangle, sizeof(ColouredVertex)));
  device->EndScene();
  stream_source(device, "GetStreamSource after DrawPrimitiveUP", answers);
}

// Locks Direct3D 8 takes on a dynamic buffer in any order, and a second lock
// of a locked texture level.
void locks(IDirect3DDevice8* device, Answers& answers) {
  const Com<IDirect3DVertexBuffer8> dynamic =
      vertex_buffer(device, 64, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT);
  for (const DWORD flags : {DWORD{D3DLOCK_NOOVERWRITE | D3DLOCK_DISCARD}, DWORD{D3DLOCK_NOOVERWRITE},
                            DWORD{D3DLOCK_DISCARD}}) {
    BYTE* data = nullptr;
    // An offset and size of 0 lock the whole buffer.
    answers.add("Lock(dynamic, " + std::to_string(flags) + ")", dynamic->Lock(0, 0, &data, flags));
    // Unlocked only if the lock gave out data. A device that refuses the lock therefore also lacks
    // the Unlock line.
    if (data != nullptr) answers.add("Unlock", dynamic->Unlock());
  }
  const Com<IDirect3DTexture8> managed = texture(device, 8, 0, D3DPOOL_MANAGED);
  D3DLOCKED_RECT first{};
  D3DLOCKED_RECT second{};
  answers.add("LockRect", managed->LockRect(0, &first, nullptr, 0));
  // The first lock is still held. The second rectangle starts zeroed, so its pointer tells whether
  // the refused or repeated lock wrote anything.
  const HRESULT again = managed->LockRect(0, &second, nullptr, 0);
  answers.add("LockRect of the locked level", again, second.pBits != nullptr ? "bits" : "no bits");
  // One unlock for the level, whatever the second lock answered.
  answers.add("UnlockRect", managed->UnlockRect(0));
}

// POINTSIZE_MAX is vertex state: typed blocks of all and of vertex state
// take it, pixel state does not.
void point_size_in_typed_blocks(IDirect3DDevice8* device, Answers& answers) {
  // SetRenderState takes a DWORD, so floating-point states are passed as the bits of the float.
  const DWORD two = 0x40000000u;  // 2.0f
  const DWORD one = 0x3F800000u;  // 1.0f
  // Each block is created while the state is 2.0 and applied after it was changed to 1.0. A block
  // that includes the state brings back 1073741824, the bits of 2.0; one that leaves it out lets
  // 1065353216, the bits of 1.0, stand.
  for (const D3DSTATEBLOCKTYPE type : {D3DSBT_ALL, D3DSBT_PIXELSTATE, D3DSBT_VERTEXSTATE}) {
    device->SetRenderState(D3DRS_POINTSIZE_MAX, two);
    DWORD block = 0;
    answers.add("CreateStateBlock(" + std::to_string(type) + ")", device->CreateStateBlock(type, &block));
    device->SetRenderState(D3DRS_POINTSIZE_MAX, one);
    answers.add("ApplyStateBlock", device->ApplyStateBlock(block));
    DWORD value = 0;
    answers.add("GetRenderState(POINTSIZE_MAX)", device->GetRenderState(D3DRS_POINTSIZE_MAX, &value),
                std::to_string(value));
    device->DeleteStateBlock(block);
  }
}

// A named run of calls. All sequences run on the same pair of devices, so each should leave
// nothing bound or locked that could change the answers of the next.
struct Sequence {
  const char* name;
  void (*run)(IDirect3DDevice8*, Answers&);
};

const Sequence kAgreeingSequences[] = {
    {"texture_whose_first_word_was_overwritten", overwritten_first_word},
    {"stream_strides", stream_strides},
    {"locks", locks},
    {"point_size_in_typed_state_blocks", point_size_in_typed_blocks},
};

// Holds the device under test and the system's device side by side for the length of one test,
// created at the same size so that their answers can be compared.
class DeviceAnswersTest : public testing::PrimitiveDeviceTest {
 protected:
  void SetUp() override {
    // A fatal failure inside a called function returns only from that function, so the wrapper is
    // needed to stop the set-up here.
    ASSERT_NO_FATAL_FAILURE(PrimitiveDeviceTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(create_windowed(device, reference::kSize, reference::kSize));
    ASSERT_EQ(system_.create_device(system_window_.get(), {reference::kSize, reference::kSize, false}, theirs),
              D3D_OK)
        << "the system Direct3D 8";
  }
  void TearDown() override {
    // Members are destroyed from last to first, which would take the system's window and Direct3D
    // object before the devices. Resetting both devices here makes them go first.
    device.reset();
    theirs.reset();
  }

  Com<IDirect3DDevice8> device;
  Com<IDirect3DDevice8> theirs;

 private:
  vorla::testing::SystemDirect3D system_;
  vorla::testing::TestWindow system_window_{L"VORLA reference", reference::kSize, reference::kSize};
};

TEST_F(DeviceAnswersTest, SequencesAnswerAsTheSystemDirect3D8) {
  for (const Sequence& sequence : kAgreeingSequences) {
    SCOPED_TRACE(sequence.name);
    Answers system;
    Answers ours;
    // Each device writes to its own list, so neither can see or extend the other's answers.
    sequence.run(theirs.get(), system);
    sequence.run(device.get(), ours);
    EXPECT_EQ(ours.lines(), system.lines()) << "ours:\n" << joined(ours.lines()) << "the system's:\n"
                                            << joined(system.lines()) << log();
  }
}

// Calls the system takes and the device's own rules refuse: each refusal is
// the device's answer and names itself in the log. A draw the device does
// not make would otherwise vanish without a trace.
struct KeptRefusal {
  const char* name;
  std::function<HRESULT(IDirect3DDevice8*)> call;
  const char* line;  // what the device's refusal writes
};

HRESULT draw_from(IDirect3DDevice8* device, const std::function<HRESULT()>& draw) {
  // Four vertices and six indices are what the cases past the end count on. A triangle starting at
  // vertex 2 needs vertices 2 to 4, but the last one is 3.
  const Com<IDirect3DVertexBuffer8> vertices = vertex_buffer(device, 4 * sizeof(ColouredVertex), 0, D3DPOOL_MANAGED);
  const Com<IDirect3DIndexBuffer8> indices = index_buffer(device, 6 * sizeof(WORD));
  device->BeginScene();
  // Everything around the draw is set up validly, so that a refusal can only come from the draw's
  // own arguments or from what the callback changes.
  device->SetRenderState(D3DRS_LIGHTING, FALSE);
  device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
  device->SetStreamSource(0, vertices.get(), sizeof(ColouredVertex));
  device->SetIndices(indices.get(), 0);
  const HRESULT result = draw();
  // The buffers are unbound before they go out of scope, which leaves the device clean for the
  // next case.
  device->SetStreamSource(0, nullptr, 0);
  device->SetIndices(nullptr, 0);
  device->EndScene();
  return result;
}

// All three vertices have RHW 0, the value that the last case is refused for. The cases of no
// primitives use them too, but there the log names the count as the reason.
const ColouredVertex kFlatTriangle[] = {{0, 0, 0.5f, 0, ~0u}, {8, 0, 0.5f, 0, ~0u}, {0, 8, 0.5f, 0, ~0u}};
const WORD kTriangleIndices[] = {0, 1, 2};

HRESULT lock_rect(IDirect3DDevice8* device, const RECT* rect, DWORD flags) {
  const Com<IDirect3DTexture8> managed = texture(device, 8, 0, D3DPOOL_MANAGED);
  D3DLOCKED_RECT locked{};
  const HRESULT result = managed->LockRect(0, &locked, rect, flags);
  // The system's device grants these locks, so they must be undone before the texture is released.
  if (SUCCEEDED(result)) managed->UnlockRect(0);
  return result;
}

// Some expected texts stop at "id=" because the number that follows differs from texture to
// texture.
const KeptRefusal kKeptRefusals[] = {
    {"GetBackBuffer(LEFT)",
     [](IDirect3DDevice8* d) {
       IDirect3DSurface8* back = nullptr;
       const HRESULT result = d->GetBackBuffer(0, D3DBACKBUFFER_TYPE_LEFT, &back);
       if (back != nullptr) back->Release();
       return result;
     },
     "Vulkan GetBackBuffer rejected: index=0 type=1"},
    {"LockRect outside the level",
     [](IDirect3DDevice8* d) {
       // The level is 8 by 8 pixels, so a right and bottom edge of 12 reach 4 pixels past it.
       const RECT outside{4, 4, 12, 12};
       return lock_rect(d, &outside, 0);
     },
     "Vulkan texture lock rejected: id="},
    {"LockRect of an inverted rectangle",
     [](IDirect3DDevice8* d) {
       const RECT inverted{6, 6, 2, 2};
       return lock_rect(d, &inverted, 0);
     },
     "Vulkan texture lock rejected: id="},
    {"LockRect(DISCARD) of a managed texture", [](IDirect3DDevice8* d) { return lock_rect(d, nullptr, D3DLOCK_DISCARD); },
     "Vulkan texture lock rejected: id="},
    {"UnlockRect of an unlocked level",
     [](IDirect3DDevice8* d) { return texture(d, 8, 0, D3DPOOL_MANAGED)->UnlockRect(0); },
     "Vulkan texture unlock rejected: id="},
    {"GetInfo",
     [](IDirect3DDevice8* d) {
       char info[64] = {};
       return d->GetInfo(4, info, sizeof info);
     },
     "Vulkan primitive experiment: unsupported Device8::GetInfo"},
    {"SetRenderState(TWEENFACTOR)", [](IDirect3DDevice8* d) { return d->SetRenderState(D3DRS_TWEENFACTOR, 0); },
     "Vulkan primitive experiment: unsupported render state 170=0"},
    {"SetRenderState(LASTPIXEL, FALSE)", [](IDirect3DDevice8* d) { return d->SetRenderState(D3DRS_LASTPIXEL, FALSE); },
     "Vulkan primitive experiment: unsupported render state 16=0"},
    {"SetRenderState(DITHERENABLE, TRUE)",
     [](IDirect3DDevice8* d) { return d->SetRenderState(D3DRS_DITHERENABLE, TRUE); },
     "Vulkan primitive experiment: unsupported render state 26=1"},
    {"CreateVertexShader of a declaration only",
     [](IDirect3DDevice8* d) {
       // A declaration without a function, passed as null below, describes vertices for the fixed
       // pipeline.
       const DWORD declaration[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3), D3DVSD_END()};
       DWORD handle = 0;
       const HRESULT result = d->CreateVertexShader(declaration, nullptr, &handle, 0);
       // The system creates the shader, so its handle has to be given back; the refusing device
       // leaves it 0.
       if (handle != 0) d->DeleteVertexShader(handle);
       return result;
     },
     "reason=declaration-only shader not implemented"},
    {"DrawPrimitive of no primitives",
     [](IDirect3DDevice8* d) { return draw_from(d, [d] { return d->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 0); }); },
     "reason=primitive count outside 1 to 65536"},
    {"DrawPrimitiveUP of no primitives",
     [](IDirect3DDevice8* d) {
       return draw_from(d, [d] {
         return d->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 0, kFlatTriangle, sizeof(ColouredVertex));
       });
     },
     "reason=primitive count outside 1 to 65536"},
    {"DrawIndexedPrimitiveUP of no primitives",
     [](IDirect3DDevice8* d) {
       return draw_from(d, [d] {
         return d->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 3, 0, kTriangleIndices, D3DFMT_INDEX16,
                                          kFlatTriangle, sizeof(ColouredVertex));
       });
     },
     "reason=primitive count outside 1 to 65536"},
    {"DrawIndexedPrimitive without indices",
     [](IDirect3DDevice8* d) {
       return draw_from(d, [d] {
         // draw_from has just bound an index buffer, so it is taken away inside the callback,
         // right before the draw.
         d->SetIndices(nullptr, 0);
         return d->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 3, 0, 1);
       });
     },
     "reason=no index buffer"},
    {"DrawPrimitive past the buffer's end",
     [](IDirect3DDevice8* d) { return draw_from(d, [d] { return d->DrawPrimitive(D3DPT_TRIANGLELIST, 2, 1); }); },
     "reason=vertices past the buffer's end"},
    {"DrawIndexedPrimitive past the indices' end",
     [](IDirect3DDevice8* d) {
       // Two triangles from index 3 need indices 3 to 8, but the buffer ends at 5. The vertex
       // range of 3 fits, so it is the indices that run past the end.
       return draw_from(d, [d] { return d->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 3, 3, 2); });
     },
     "reason=indices or vertex range past a buffer's end"},
    {"DrawPrimitiveUP with RHW 0",
     [](IDirect3DDevice8* d) {
       return draw_from(d, [d] {
         return d->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, kFlatTriangle, sizeof(ColouredVertex));
       });
     },
     "reason=non-finite vertex value or RHW not above 0"},
};

TEST_F(DeviceAnswersTest, RefusalsOfTheDevicesOwnRulesAreLogged) {
  for (const KeptRefusal& refusal : kKeptRefusals) {
    SCOPED_TRACE(refusal.name);
    // SUCCEEDED also accepts success codes other than D3D_OK, whereas the device under test must
    // answer exactly D3DERR_INVALIDCALL.
    EXPECT_TRUE(SUCCEEDED(refusal.call(theirs.get()))) << "the system takes it";
    EXPECT_EQ(refusal.call(device.get()), D3DERR_INVALIDCALL);
    // At least one occurrence is asked for, not exactly one, since several lock cases write the
    // same text.
    EXPECT_GE(testing::occurrences(log(), refusal.line), 1u) << log();
  }
}

}  // namespace
}  // namespace vorla::vk
