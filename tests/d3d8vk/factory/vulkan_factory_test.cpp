// The startup factory over imported catalogs: the answers of both branches,
// the guards of CreateDevice, the native road on Wine's own Direct3D 8, and
// the replacement of the catalog while no device exists.

#include "runtime/d3d8vk/factory/vulkan_factory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "runtime/core/log.h"
#include "runtime/d3d8vk/factory/import_control.h"
#include "runtime/interfaces/interface_ids.h"
#include "runtime/startup/discovery/startup_discovery.h"
#include "runtime/vk/gpu_selection.h"
#include "tests/d3d8vk/factory/catalog_fixture.h"
#include "tests/ir/stream/log_capture.h"
#include "tests/support/system_direct3d.h"
#include "tests/support/test_window.h"

namespace vorla::vk {
namespace {

namespace builder = startup::discovery::testing;
using testing::CatalogFixture;
using testing::fake_monitor;
using testing::kGeneration;
using testing::windowed_parameters;
using vorla::testing::Com;

// Answers the system folder's factory, counting the calls.
struct CountingSource final : NativeFactorySource {
  SystemNativeSource system;
  int calls = 0;
  IDirect3D8* create_factory(UINT sdk_version) override {
    // The count goes up before the call is forwarded, so an attempt that fails is counted as well.
    // Zero therefore proves that the factory never turned to the system runtime.
    ++calls;
    return system.create_factory(sdk_version);
  }
};

// Holds what one creation gave back: the factory, with the reference owned by Com, and the import
// result the same call filled in. The factory is null after a refusal, so tests check it before
// they use it.
struct Made {
  Com<Direct3D8> factory;
  CatalogImportResult result;
};

// A factory over the fixture's catalog; `native` is the launcher's choice.
struct FactoryFixture {
  // Edits to the catalog records must come before make(), which turns them into a request. The
  // monitor table is different: its resolver reads it at each lookup, so a test can unplug a
  // display later.
  CatalogFixture catalog;
  bool native = false;
  uint32_t select_native_calls = 0;
  // Decides whether select_native succeeds. When false it returns false and leaves `native` alone,
  // as if the launcher had declined the switch.
  bool select_switches = true;
  std::shared_ptr<CountingSource> source = std::make_shared<CountingSource>();
  MonitorResolver resolver;  // empty: the catalog's monitors

  // The callbacks hold `this`, not a copy of the flags. A test can therefore flip `native` on a
  // living factory and see the next query change branch, but the fixture has to outlive the
  // factory and must not be moved.
  BackendChoice choice() {
    BackendChoice c;
    c.native_selected = [this] { return native; };
    c.select_native = [this](uint32_t) {
      ++select_native_calls;
      if (select_switches) native = true;
      return select_switches;
    };
    return c;
  }
  Made make(DeviceSettings settings = {}) {
    Made made;
    // A value that no import reports, so a creation that left the result untouched would show up
    // as 7 instead of the 0 expected after a refusal.
    made.result.imported = 7;  // cleared by the call
    made.factory.reset(create_vulkan_factory(catalog.request(), nullptr, &made.result, choice(),
                                             std::move(settings), source,
                                             resolver ? resolver : catalog.monitors.resolver()));
    return made;
  }
};

// Asks for a windowed HAL device and hands ownership to `device`. `created` starts null, so a
// refused call leaves `device` empty. A device already held in it is released only after the new
// call has returned.
HRESULT create_device(Direct3D8* factory, UINT adapter, Com<IDirect3DDevice8>& device,
                      HWND window = nullptr) {
  D3DPRESENT_PARAMETERS parameters = windowed_parameters(window);
  IDirect3DDevice8* created = nullptr;
  const HRESULT result = factory->CreateDevice(adapter, D3DDEVTYPE_HAL, window,
                                               D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters,
                                               &created);
  device.reset(created);
  return result;
}

// Builds a request that differs from the fixture only in its generation. The number is written to
// both catalogs and to the request so that all three agree, and the work is done on a copy so the
// fixture can serve as the base for further requests.
CatalogImportRequest newer(const CatalogFixture& catalog, uint64_t generation) {
  CatalogFixture next = catalog;
  next.native.generation = next.vulkan.generation = generation;
  CatalogImportRequest request = next.request();
  request.generation = generation;
  return request;
}

TEST(VulkanFactory, CreationReportsTheImportAndRefusesBadInput) {
  FactoryFixture f;
  Made made = f.make();
  ASSERT_TRUE(made.factory);
  EXPECT_EQ(made.result.imported, 1);
  EXPECT_EQ(made.result.vulkan_adapter_count, 1u);
  // Bit n stands for adapter n. The two native adapters take ordinals 0 and 1, the Vulkan display
  // is appended as 2, so the mask is 1 << 2 = 4 and the adapter count below is 3.
  EXPECT_EQ(made.result.vulkan_adapter_mask, uint64_t{1} << 2);
  EXPECT_EQ(made.factory->GetAdapterCount(), 3u);
  EXPECT_EQ(f.source->calls, 0) << "the system runtime is loaded only for a native device";

  const struct {
    const char* name;
    uint8_t selection;
    bool refuse_catalog;
  } refusals[] = {{"d3d11 renderer", 2, false}, {"invalid renderer", 9, false},
                  {"refused catalog", 0, true}};
  // Each case starts from a fresh fixture, so a refusal can only come from the one setting the row
  // changes.
  for (const auto& c : refusals) {
    FactoryFixture g;
    // A different SDK version in the native catalog is enough to refuse the whole creation, even
    // with an acceptable renderer selection.
    if (c.refuse_catalog) g.catalog.native.sdk_version = 120;
    DeviceSettings settings;
    settings.renderer_selection = c.selection;
    Made refused = g.make(settings);
    EXPECT_FALSE(refused.factory) << c.name;
    // make() put 7 here, so 0 shows that a refused creation also clears the caller's result.
    EXPECT_EQ(refused.result.imported, 0) << c.name;
  }
  EXPECT_STREQ(renderer_selection_name(1), "vulkan");
  EXPECT_STREQ(renderer_selection_name(4), "invalid");
}

TEST(VulkanFactory, QueryInterfaceOffersTheFactoryAndItsImportView) {
  FactoryFixture f;
  Made made = f.make();
  ASSERT_TRUE(made.factory);
  const GUID accepted[] = {native::kIidUnknown, native::kIidDirect3D8, kImportControlIid};
  for (const GUID& iid : accepted) {
    void* view = nullptr;
    ASSERT_EQ(made.factory->QueryInterface(iid, &view), S_OK);
    ASSERT_NE(view, nullptr);
    // The query added a reference to the one held by `made`. Releasing the view must bring the
    // count back to 1, which also shows that the import view shares the factory's count and has
    // none of its own.
    EXPECT_EQ(static_cast<IUnknown*>(view)->Release(), 1u);
  }
  // Starts as a non-null value so that the check below proves the failed query wrote null to it.
  void* view = reinterpret_cast<void*>(1);
  EXPECT_EQ(made.factory->QueryInterface(native::kIidDirect3DDevice8, &view), E_NOINTERFACE);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(made.factory->QueryInterface(native::kIidUnknown, nullptr), E_POINTER);
  EXPECT_EQ(made.factory->RegisterSoftwareDevice(nullptr), D3DERR_NOTAVAILABLE);
}

TEST(VulkanFactory, AdapterEqualToTheCountAnswersNothing) {
  for (const bool native : {false, true}) {
    FactoryFixture f;
    f.native = native;
    Made made = f.make();
    ASSERT_TRUE(made.factory);
    Direct3D8* factory = made.factory.get();
    // Ordinals run from 0 to count - 1, so the count itself is the first invalid one and catches a
    // bound written with > in place of >=. With three adapters that is ordinal 3.
    const UINT beyond = factory->GetAdapterCount();
    D3DADAPTER_IDENTIFIER8 identifier;
    D3DDISPLAYMODE mode;
    D3DCAPS8 caps;
    EXPECT_EQ(factory->GetAdapterModeCount(beyond), 0u) << native;
    EXPECT_EQ(factory->GetAdapterMonitor(beyond), nullptr) << native;
    // The braces evaluate the calls from left to right, so the index printed on a failure is the
    // position of the query in this list.
    const HRESULT results[] = {
        factory->GetAdapterIdentifier(beyond, 0, &identifier),
        factory->EnumAdapterModes(beyond, 0, &mode),
        factory->GetAdapterDisplayMode(beyond, &mode),
        factory->CheckDeviceType(beyond, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_X8R8G8B8, TRUE),
        factory->CheckDeviceFormat(beyond, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, 0, D3DRTYPE_TEXTURE,
                                   D3DFMT_A8R8G8B8),
        factory->CheckDeviceMultiSampleType(beyond, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, TRUE,
                                            D3DMULTISAMPLE_NONE),
        factory->CheckDepthStencilMatch(beyond, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_X8R8G8B8,
                                        D3DFMT_D24S8),
        factory->GetDeviceCaps(beyond, D3DDEVTYPE_HAL, &caps),
    };
    for (size_t i = 0; i < std::size(results); ++i) {
      EXPECT_EQ(results[i], D3DERR_INVALIDCALL) << "query " << i << " native " << native;
    }
    Com<IDirect3DDevice8> device;
    EXPECT_EQ(create_device(factory, beyond, device), D3DERR_INVALIDCALL) << native;
  }
}

TEST(VulkanFactory, IdentifiersOfBothBranches) {
  FactoryFixture f;
  // Each native adapter stores two identifiers: slot 0 answers flags 0 and slot 1 answers flags 2.
  // The changed first letter tells which slot an answer came from.
  f.catalog.native.adapters[0].identifiers[1].description[0] = 'W';  // tell the two apart
  Made made = f.make();
  ASSERT_TRUE(made.factory);
  Direct3D8* factory = made.factory.get();
  D3DADAPTER_IDENTIFIER8 identifier{};
  // Flags 1 is refused although the adapter is valid: only 0 and 2 have an answer.
  EXPECT_EQ(factory->GetAdapterIdentifier(0, 1, &identifier), D3DERR_INVALIDCALL);
  EXPECT_EQ(factory->GetAdapterIdentifier(0, 0, nullptr), D3DERR_INVALIDCALL);

  // The Vulkan display answers our identifier whatever the flags.
  for (const DWORD flags : {0ul, 2ul}) {
    // Cleared on each round, so the driver string of the first flags value cannot satisfy the
    // check for the second.
    identifier = {};
    EXPECT_EQ(factory->GetAdapterIdentifier(2, flags, &identifier), D3D_OK);
    EXPECT_STREQ(identifier.Driver, "VORLA Vulkan IR frontend");
  }
  // The native adapter has no Vulkan record: its stored answers.
  EXPECT_EQ(factory->GetAdapterIdentifier(0, 2, &identifier), D3D_OK);
  EXPECT_EQ(identifier.Description[0], 'W');

  // The same factory changes branch here, because it asks native_selected again on later queries.
  // The native branch must now tell the two flags values apart.
  f.native = true;
  EXPECT_EQ(factory->GetAdapterIdentifier(0, 0, &identifier), D3D_OK);
  EXPECT_STREQ(identifier.Description, f.catalog.native.adapters[0].identifiers[0].description);
  EXPECT_EQ(factory->GetAdapterIdentifier(0, 2, &identifier), D3D_OK);
  EXPECT_EQ(identifier.Description[0], 'W');
  // The result code recorded for this adapter is passed through as it stands, whether it was a
  // success or a failure.
  EXPECT_EQ(factory->GetAdapterIdentifier(1, 0, &identifier),
            f.catalog.native.adapters[1].identifier_results[0]);
  EXPECT_EQ(factory->GetAdapterIdentifier(2, 0, &identifier), D3DERR_NOTAVAILABLE)
      << "a Vulkan-only display has no native identifier";
}

TEST(VulkanFactory, ModesAndCapsFollowTheChoice) {
  FactoryFixture f;
  Made made = f.make();
  ASSERT_TRUE(made.factory);
  Direct3D8* factory = made.factory.get();
  // The expected native answers are read from the fixture's own record, so the test follows the
  // fixture if its stored values change.
  const startup::discovery::DiscoveryAdapterRecord& native = f.catalog.native.adapters[0];
  D3DDISPLAYMODE mode{};
  D3DCAPS8 caps{};

  EXPECT_EQ(factory->GetAdapterModeCount(2), f.catalog.vulkan.selected_display.modes.size());
  EXPECT_EQ(factory->GetAdapterModeCount(0), 0u) << "no Vulkan modes on the native adapter";
  EXPECT_EQ(factory->EnumAdapterModes(2, 0, &mode), D3D_OK);
  EXPECT_EQ(mode.Format, D3DFMT_X8R8G8B8);
  // The mode index follows the same rule as the adapter ordinal: an index equal to the count is
  // refused.
  EXPECT_EQ(factory->EnumAdapterModes(2, factory->GetAdapterModeCount(2), &mode), D3DERR_INVALIDCALL);
  EXPECT_EQ(factory->GetAdapterDisplayMode(2, &mode), D3D_OK);
  EXPECT_EQ(mode.Width, f.catalog.vulkan.selected_display.current.width);
  EXPECT_EQ(factory->GetAdapterDisplayMode(0, &mode), native.display_mode_result)
      << "the native adapter falls back to its stored mode";
  EXPECT_EQ(factory->GetDeviceCaps(2, D3DDEVTYPE_HAL, &caps), D3D_OK);
  // The ordinal in the caps has to be the factory's own number for the display, 2, and not its
  // place among the Vulkan displays, which would be 0.
  EXPECT_EQ(caps.AdapterOrdinal, 2u);
  EXPECT_EQ(factory->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps), D3DERR_NOTAVAILABLE);
  // The Vulkan branch answers for HAL devices only. A REF query is an invalid call even on the
  // adapter whose HAL caps were just given.
  EXPECT_EQ(factory->GetDeviceCaps(2, D3DDEVTYPE_REF, &caps), D3DERR_INVALIDCALL);
  EXPECT_EQ(factory->GetAdapterMonitor(2), fake_monitor(2));

  // From here on adapter 0 answers from its stored record, while the Vulkan-only display at
  // ordinal 2 has nothing to offer.
  f.native = true;
  EXPECT_EQ(factory->GetAdapterModeCount(0), native.modes.size());
  for (UINT i = 0; i < native.modes.size(); ++i) {
    mode = {};
    EXPECT_EQ(factory->EnumAdapterModes(0, i, &mode), native.modes[i].result) << i;
    // A stored mode can itself be a recorded failure. Its result code is still compared, but the
    // width only counts when the code is a success, which for an HRESULT means not negative.
    if (native.modes[i].result >= 0) {
      EXPECT_EQ(mode.Width, native.modes[i].mode.width) << i;
    }
  }
  EXPECT_EQ(factory->GetAdapterDisplayMode(2, &mode), D3DERR_NOTAVAILABLE);
  EXPECT_EQ(factory->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps), native.caps_result);
  EXPECT_EQ(factory->GetDeviceCaps(1, D3DDEVTYPE_HAL, &caps), D3DERR_NOTAVAILABLE)
      << "no monitor";
  // The native checks answer the stored results, NOTAVAILABLE when never asked.
  const auto& [key, stored] = *native.capabilities.device_types.begin();
  EXPECT_EQ(factory->CheckDeviceType(0, D3DDEVTYPE_HAL, static_cast<D3DFORMAT>(key[0]),
                                     static_cast<D3DFORMAT>(key[1]), key[2]),
            stored);
  EXPECT_EQ(factory->CheckDeviceType(0, D3DDEVTYPE_HAL, D3DFMT_R5G6B5, D3DFMT_A8R8G8B8, 7),
            D3DERR_NOTAVAILABLE);
  // Here the key has four parts: adapter format, usage, resource type and the format being
  // checked.
  const auto& [format_key, format_result] = *native.capabilities.device_formats.begin();
  EXPECT_EQ(factory->CheckDeviceFormat(0, D3DDEVTYPE_HAL, static_cast<D3DFORMAT>(format_key[0]),
                                       format_key[1], static_cast<D3DRESOURCETYPE>(format_key[2]),
                                       static_cast<D3DFORMAT>(format_key[3])),
            format_result);
  // An unknown adapter format is an invalid call, which is a different answer from the
  // NOTAVAILABLE given for a valid question that discovery never asked.
  EXPECT_EQ(factory->CheckDeviceFormat(0, D3DDEVTYPE_HAL, D3DFMT_UNKNOWN, 0, D3DRTYPE_TEXTURE, D3DFMT_A8R8G8B8),
            D3DERR_INVALIDCALL);
}

TEST(VulkanFactory, FormatChecksOfTheVulkanBranch) {
  // The format query lines counted further down are read at level 4. The end of the test sets
  // level 2.
  ASSERT_TRUE(set_log_level_no_save(4));
  FactoryFixture f;
  f.catalog.vulkan.vulkan_depth16 = true;
  // Marks the format as unsupported in the record, which is what the "texture without filtering"
  // row relies on.
  f.catalog.vulkan.vulkan_formats[D3DFMT_DXT1] = false;
  Made made = f.make();
  ASSERT_TRUE(made.factory);
  Direct3D8* factory = made.factory.get();
  const struct {
    const char* name;
    D3DFORMAT adapter_format;
    DWORD usage;
    D3DRESOURCETYPE type;
    D3DFORMAT format;
    HRESULT expected;
  } cases[] = {
      {"D24S8 depth", D3DFMT_X8R8G8B8, D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, D3DFMT_D24S8,
       D3D_OK},
      {"D16 depth with the flag", D3DFMT_X8R8G8B8, D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE,
       D3DFMT_D16, D3D_OK},
      {"render target surface", D3DFMT_A8R8G8B8, D3DUSAGE_RENDERTARGET, D3DRTYPE_SURFACE,
       D3DFMT_X8R8G8B8, D3D_OK},
      {"16-bit adapter format", D3DFMT_R5G6B5, 0, D3DRTYPE_SURFACE, D3DFMT_X8R8G8B8,
       D3DERR_NOTAVAILABLE},
      {"sampled texture", D3DFMT_X8R8G8B8, D3DUSAGE_DYNAMIC, D3DRTYPE_TEXTURE, D3DFMT_A8R8G8B8, D3D_OK},
      {"texture without filtering", D3DFMT_X8R8G8B8, 0, D3DRTYPE_TEXTURE, D3DFMT_DXT1,
       D3DERR_NOTAVAILABLE},
      {"render target texture", D3DFMT_X8R8G8B8, D3DUSAGE_RENDERTARGET, D3DRTYPE_TEXTURE,
       D3DFMT_A8R8G8B8, D3D_OK},
      {"depth texture", D3DFMT_X8R8G8B8, D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_TEXTURE, D3DFMT_A8R8G8B8,
       D3DERR_NOTAVAILABLE},
      {"vertex buffer", D3DFMT_X8R8G8B8, 0x218, D3DRTYPE_VERTEXBUFFER, D3DFMT_VERTEXDATA, D3D_OK},
      {"vertex buffer, points usage", D3DFMT_X8R8G8B8, D3DUSAGE_POINTS, D3DRTYPE_VERTEXBUFFER,
       D3DFMT_VERTEXDATA, D3DERR_NOTAVAILABLE},
      {"32-bit indices", D3DFMT_X8R8G8B8, D3DUSAGE_WRITEONLY, D3DRTYPE_INDEXBUFFER, D3DFMT_INDEX32,
       D3D_OK},
      {"volume", D3DFMT_X8R8G8B8, 0, D3DRTYPE_VOLUMETEXTURE, D3DFMT_A8R8G8B8, D3DERR_NOTAVAILABLE},
      {"unknown adapter format", D3DFMT_UNKNOWN, 0, D3DRTYPE_TEXTURE, D3DFMT_A8R8G8B8, D3DERR_INVALIDCALL},
  };
  // Every row asks adapter 2, the display with a full Vulkan record, so a refusal comes from the
  // combination of formats, usage and type and not from the adapter.
  for (const auto& c : cases) {
    EXPECT_EQ(factory->CheckDeviceFormat(2, D3DDEVTYPE_HAL, c.adapter_format, c.usage, c.type,
                                         c.format),
              c.expected)
        << c.name;
  }
  // The native adapter's Vulkan record is the default one: depth24s8 clear.
  vorla::ir::stream_testing::LogCapture log;
  EXPECT_EQ(factory->CheckDeviceFormat(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DUSAGE_DEPTHSTENCIL,
                                       D3DRTYPE_SURFACE, D3DFMT_D24S8),
            D3DERR_NOTAVAILABLE);
  // The numbers are the arguments of the call above: HAL is 1, the depth-stencil usage 2, the
  // surface type 1 and D24S8 is 75. The count of exactly one shows that each query writes a single
  // line.
  EXPECT_EQ(log.count("Vulkan format query: adapter=0 type=1 usage=00000002 resource=1 format=75 "
                      "supported=0"),
            1u);
  EXPECT_EQ(factory->CheckDeviceFormat(2, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DUSAGE_DEPTHSTENCIL,
                                       D3DRTYPE_SURFACE, D3DFMT_D24S8),
            D3D_OK);
  // The first row of the table asked this same question, but before the capture was created, so
  // only the call just above is counted.
  EXPECT_EQ(log.count("Vulkan format query: adapter=2 type=1 usage=00000002 resource=1 format=75 "
                      "supported=1"),
            1u);
  EXPECT_EQ(factory->CheckDepthStencilMatch(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8,
                                            D3DFMT_D24S8),
            D3DERR_NOTAVAILABLE);
  EXPECT_EQ(factory->CheckDepthStencilMatch(2, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8,
                                            D3DFMT_D24S8),
            D3D_OK);
  // D16 matches because the record has vulkan_depth16 set at the top of the test.
  EXPECT_EQ(factory->CheckDepthStencilMatch(2, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8,
                                            D3DFMT_D16),
            D3D_OK);
  // An unknown back buffer format is accepted here, whereas an unknown adapter format in the table
  // above is an invalid call.
  EXPECT_EQ(factory->CheckDeviceType(2, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_UNKNOWN, FALSE), D3D_OK);
  EXPECT_EQ(factory->CheckDeviceType(2, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_R5G6B5, FALSE),
            D3DERR_NOTAVAILABLE);
  EXPECT_EQ(factory->CheckDeviceType(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_X8R8G8B8, FALSE),
            D3DERR_NOTAVAILABLE)
      << "the native adapter has no Vulkan record";
  set_log_level_no_save(2);
}

TEST(VulkanFactory, MultisamplingFollowsTheSampleMasks) {
  FactoryFixture f;
  // Every sample count a record can hold (1 to 16): only the type rule can refuse.
  for (auto& [format, mask] : f.catalog.vulkan.vulkan_sample_counts) mask = 31;
  Made made = f.make();
  ASSERT_TRUE(made.factory);
  // A mask test alone would not do: 3 & 31 is 3, not zero, yet three samples is not a count a mask
  // can name, so 3 must be refused by its own rule. 32 & 31 is 0, which leaves 32 out, and type 0
  // stands for no multisampling and passes.
  const struct {
    uint32_t type;
    HRESULT expected;
  } cases[] = {{0, D3D_OK}, {2, D3D_OK}, {3, D3DERR_NOTAVAILABLE}, {4, D3D_OK},
               {16, D3D_OK}, {32, D3DERR_NOTAVAILABLE}};
  for (const auto& c : cases) {
    // Color and depth formats must give the same answer, since a multisampled target needs both at
    // the same count.
    for (const D3DFORMAT format : {D3DFMT_X8R8G8B8, D3DFMT_D24S8}) {
      EXPECT_EQ(made.factory->CheckDeviceMultiSampleType(2, D3DDEVTYPE_HAL, format, TRUE,
                                                         static_cast<D3DMULTISAMPLE_TYPE>(c.type)),
                c.expected)
          << c.type << " format " << format;
    }
  }
  // This format is refused even without multisampling, so the sample type does not matter.
  EXPECT_EQ(made.factory->CheckDeviceMultiSampleType(2, D3DDEVTYPE_HAL, D3DFMT_R5G6B5, TRUE,
                                                     D3DMULTISAMPLE_NONE),
            D3DERR_NOTAVAILABLE);

  FactoryFixture g;  // one sample only
  // Only the bit for one sample is set. NONE still passes, while four samples fail because 1 & 4
  // is 0.
  for (auto& [format, mask] : g.catalog.vulkan.vulkan_sample_counts) mask = 1;
  Made one = g.make();
  ASSERT_TRUE(one.factory);
  EXPECT_EQ(one.factory->CheckDeviceMultiSampleType(2, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, TRUE,
                                                    D3DMULTISAMPLE_NONE),
            D3D_OK);
  EXPECT_EQ(one.factory->CheckDeviceMultiSampleType(2, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, TRUE,
                                                    D3DMULTISAMPLE_4_SAMPLES),
            D3DERR_NOTAVAILABLE);
}

TEST(VulkanFactory, CreateDeviceGuards) {
  FactoryFixture f;
  Made made = f.make();
  ASSERT_TRUE(made.factory);
  Direct3D8* factory = made.factory.get();
  D3DPRESENT_PARAMETERS parameters = windowed_parameters(nullptr);
  // A non-null start shows that a refused creation writes null to the caller's pointer.
  IDirect3DDevice8* device = reinterpret_cast<IDirect3DDevice8*>(1);
  // Without an out pointer there is nowhere to put a device or a null, so this gets its own code,
  // E_POINTER.
  EXPECT_EQ(factory->CreateDevice(2, D3DDEVTYPE_HAL, nullptr, 0, &parameters, nullptr), E_POINTER);
  EXPECT_EQ(factory->CreateDevice(2, D3DDEVTYPE_REF, nullptr, 0, &parameters, &device),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(factory->CreateDevice(2, D3DDEVTYPE_HAL, nullptr, 0, nullptr, &device), D3DERR_INVALIDCALL);
  EXPECT_EQ(factory->CreateDevice(1, D3DDEVTYPE_HAL, nullptr, 0, &parameters, &device),
            D3DERR_NOTAVAILABLE)
      << "an adapter without a monitor";

  // The display was unplugged after discovery, or moved to another monitor.
  f.catalog.monitors.known.erase(f.catalog.vulkan.selected_display.device_name);
  EXPECT_EQ(factory->CreateDevice(2, D3DDEVTYPE_HAL, nullptr, 0, &parameters, &device),
            D3DERR_NOTAVAILABLE);
  // The name resolves again, but to a monitor other than fake_monitor(2), which the import found.
  // A changed monitor is refused just like a missing one.
  f.catalog.monitors.known[f.catalog.vulkan.selected_display.device_name] = 5;
  EXPECT_EQ(factory->CreateDevice(2, D3DDEVTYPE_HAL, nullptr, 0, &parameters, &device),
            D3DERR_NOTAVAILABLE);
  // None of these refusals may turn into a switch to the native backend: the launcher was never
  // asked.
  EXPECT_EQ(f.select_native_calls, 0u);

  // A failed creation leaves imports possible.
  EXPECT_TRUE(import_startup_catalog(factory, newer(f.catalog, kGeneration + 1), nullptr));
}

// The GPU is staged before the device is asked: a creation the device
// refuses (a lockable back buffer) has done it.
TEST(VulkanFactory, VulkanCreateDeviceStagesTheGpuBeforeTheDevice) {
  FactoryFixture f;
  Made made = f.make();
  ASSERT_TRUE(made.factory);
  // Sets the preference to a known value first, so the identifier read after the call can only
  // have been staged by CreateDevice.
  startup::stage_launcher_gpu_preference(L"auto");
  ASSERT_TRUE(set_log_level_no_save(2));
  vorla::ir::stream_testing::LogCapture log;
  vorla::testing::TestWindow window(L"vulkan device", 64, 64);
  ASSERT_NE(window.get(), nullptr);
  D3DPRESENT_PARAMETERS parameters = windowed_parameters(window.get());
  // Passes the factory's own guards and is refused by the device, which places the failure after
  // the GPU has been staged.
  parameters.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
  IDirect3DDevice8* device = nullptr;
  EXPECT_EQ(made.factory->CreateDevice(2, D3DDEVTYPE_HAL, window.get(), D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                       &parameters, &device),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(startup::read_renderer_gpu_preference(), builder::gpu_identifier(2));
  // The policy line is checked with the device's own tests: the refusal's
  // lines here push it out of the short history of recent lines.
  EXPECT_EQ(log.count("Imported startup factory CreateDevice: generation=21474836487 adapter=2 "
                      "Native=0 result=8876086c"),
            1u);
  EXPECT_EQ(f.select_native_calls, 0u);
}

TEST(VulkanFactory, CreateDeviceDuringAnImportIsRefused) {
  FactoryFixture f;
  Direct3D8* factory = nullptr;
  // Both start as successes, so the checks fail if the resolver never ran its creations.
  HRESULT during[2] = {S_OK, S_OK};
  int resolved_during_import = 0;
  const MonitorResolver catalog_monitors = f.catalog.monitors.resolver();
  // The import resolves monitors while it holds the activity word: a device
  // creation from inside it sees the import running.
  f.resolver = [&](const std::wstring& name) {
    // make() imports too, and at that time `factory` is still null, so the first import passes
    // straight through. The counter lets only the first lookup try the creations, which also stops
    // them from nesting if CreateDevice resolves a monitor itself.
    if (factory != nullptr && resolved_during_import++ == 0) {
      // The second call shows that the first left the word to the import.
      for (HRESULT& result : during) {
        Com<IDirect3DDevice8> device;
        result = create_device(factory, 2, device);
      }
    }
    // The real answer is still returned, so the outer import can finish and succeed.
    return catalog_monitors(name);
  };
  Made made = f.make();
  ASSERT_TRUE(made.factory);
  factory = made.factory.get();
  CatalogImportResult result;
  EXPECT_TRUE(import_startup_catalog(factory, newer(f.catalog, kGeneration + 1), &result));
  EXPECT_EQ(during[0], D3DERR_INVALIDCALL);
  EXPECT_EQ(during[1], D3DERR_INVALIDCALL);
  EXPECT_EQ(result.imported, 1);
  // The import released the word when it ended.
  EXPECT_TRUE(import_startup_catalog(factory, newer(f.catalog, kGeneration + 2), nullptr));
}

TEST(VulkanFactory, ImportsReplaceTheCatalogUntilTheFirstDevice) {
  FactoryFixture f;
  Made made = f.make();
  ASSERT_TRUE(made.factory);
  Direct3D8* factory = made.factory.get();
  CatalogImportResult result;

  // The generation has to grow. An equal one is refused, which keeps a catalog from being imported
  // twice.
  EXPECT_FALSE(import_startup_catalog(factory, newer(f.catalog, kGeneration), &result))
      << "equal generation";
  CatalogImportRequest other_epoch = newer(f.catalog, kGeneration + 1);
  other_epoch.epoch = 10;
  EXPECT_FALSE(import_startup_catalog(factory, other_epoch, &result)) << "another epoch";
  CatalogImportRequest other_sdk = newer(f.catalog, kGeneration + 1);
  other_sdk.sdk_version = 120;
  EXPECT_FALSE(import_startup_catalog(factory, other_sdk, &result)) << "another SDK";
  EXPECT_FALSE(import_startup_catalog(nullptr, newer(f.catalog, kGeneration + 1), &result));
  bool from_other_thread = true;
  // Only the import's thread differs from the accepted call further down. The join comes before
  // the flag is read, so the plain bool needs no lock.
  std::thread([&] {
    from_other_thread = import_startup_catalog(factory, newer(f.catalog, kGeneration + 1), nullptr);
  }).join();
  EXPECT_FALSE(from_other_thread);
  EXPECT_EQ(result.imported, 0);

  // A newer generation without the Vulkan result drops the Vulkan display.
  f.catalog.with_vulkan = false;
  // The refused attempts above used this same generation. That it is accepted now shows that a
  // refusal does not use the number up.
  ASSERT_TRUE(import_startup_catalog(factory, newer(f.catalog, kGeneration + 1), &result));
  EXPECT_EQ(result.imported, 1);
  EXPECT_EQ(result.vulkan_adapter_count, 0u);
  EXPECT_EQ(factory->GetAdapterCount(), 2u);
  f.catalog.with_vulkan = true;
  CatalogImportRequest refused = newer(f.catalog, kGeneration + 2);
  // With both results gone the request has a valid header but nothing to build a state from. It
  // fails late, and the adapter count must stay at 2.
  refused.vulkan_result = nullptr;
  refused.native_result = nullptr;
  EXPECT_FALSE(import_startup_catalog(factory, refused, &result)) << "refused by the build";
  EXPECT_EQ(factory->GetAdapterCount(), 2u) << "the current state stays";
}

// The machine's own display and Wine's Direct3D 8, as discovery saw them.
struct RealMachine {
  CatalogImportRequest request;
  // Runs the real native discovery and wraps it in a request with no Vulkan result. The generation
  // and SDK version are copied out before the catalog is moved into its shared pointer, since the
  // moved-from object should not be read.
  RealMachine() {
    startup::discovery::Catalog native;
    startup::discovery::run_native_discovery(native, builder::native_request());
    request.epoch = 3;
    request.generation = native.generation;
    request.sdk_version = native.sdk_version;
    request.native_result = std::make_shared<const Catalog>(std::move(native));
  }
};

TEST(VulkanFactory, VulkanUnavailableAdapterTakesTheNativeRoad) {
  RealMachine machine;
  ASSERT_EQ(machine.request.native_result->outcome, startup::discovery::kOutcomeAvailable);
  vorla::testing::TestWindow window(L"startup factory", 64, 64);
  ASSERT_NE(window.get(), nullptr);

  // The first round has the launcher decline the switch, the second has it accept. Each builds its
  // own factory and source, so the call counts start from zero.
  for (const bool switches : {false, true}) {
    bool native = false;
    uint32_t asked = 0;
    BackendChoice choice;
    choice.native_selected = [&] { return native; };
    choice.select_native = [&](uint32_t adapter) {
      // Stores the ordinal plus one so that 0 keeps meaning "never asked". Adapter 0 gives 1.
      asked = adapter + 1;
      native = switches;
      return switches;
    };
    auto source = std::make_shared<CountingSource>();
    // No resolver is passed, so monitors are looked up on the real desktop. The callbacks refer to
    // locals declared before the factory, which therefore is destroyed first.
    Com<Direct3D8> factory(
        create_vulkan_factory(machine.request, nullptr, nullptr, choice, {}, source));
    ASSERT_TRUE(factory);
    ASSERT_EQ(factory->GetAdapterCount(), 1u);
    EXPECT_EQ(factory->GetAdapterMonitor(0), MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY));

    Com<IDirect3DDevice8> device;
    const HRESULT created = create_device(factory.get(), 0, device, window.get());
    EXPECT_EQ(asked, 1u) << "select_native asked for adapter 0";
    if (!switches) {
      EXPECT_EQ(created, D3DERR_NOTAVAILABLE);
      EXPECT_EQ(source->calls, 0);
      continue;
    }
    ASSERT_EQ(created, D3D_OK);
    ASSERT_TRUE(device);
    IDirect3D8* owner = nullptr;
    // The device comes from the system runtime but must name this factory as its parent, not the
    // system one. GetDirect3D adds a reference, which is released below.
    ASSERT_EQ(device->GetDirect3D(&owner), D3D_OK);
    EXPECT_EQ(static_cast<void*>(owner), static_cast<void*>(factory.get()));
    owner->Release();
    D3DCAPS8 caps{};
    EXPECT_EQ(device->GetDeviceCaps(&caps), D3D_OK);

    // Once a device exists the catalog stays, and more devices may follow.
    CatalogImportRequest later = machine.request;
    later.generation += 1;
    // The catalog is shared as const, so a copy gets the new generation. The request is then
    // acceptable in itself, and only the existence of a device can be the reason it is refused.
    auto native_result = std::make_shared<Catalog>(*machine.request.native_result);
    native_result->generation = later.generation;
    later.native_result = native_result;
    EXPECT_FALSE(import_startup_catalog(factory.get(), later, nullptr));
    device.reset();
    EXPECT_EQ(create_device(factory.get(), 0, device, window.get()), D3D_OK);
    device.reset();
    // Refused again although no device is alive any more: the first successful creation fixes the
    // catalog for the rest of the factory's life.
    EXPECT_FALSE(import_startup_catalog(factory.get(), later, nullptr));
    EXPECT_EQ(source->calls, 1) << "the system factory is made once";
  }
}

TEST(VulkanFactory, MonitorsAreFoundByDeviceNameIgnoringCase) {
  const HMONITOR primary = MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFOEXW info{};
  // GetMonitorInfoW tells the larger structure from the plain one by this size, so it has to be
  // set before the call. Without it szDevice would not be filled in.
  info.cbSize = sizeof(info);
  ASSERT_TRUE(GetMonitorInfoW(primary, &info));
  std::wstring name = info.szDevice;
  EXPECT_EQ(resolve_monitor_by_device_name(name), primary);
  for (wchar_t& c : name) c = static_cast<wchar_t>(towlower(c));
  EXPECT_EQ(resolve_monitor_by_device_name(name), primary);
  EXPECT_EQ(resolve_monitor_by_device_name(L"\\\\.\\DISPLAY99"), nullptr);
  EXPECT_EQ(resolve_monitor_by_device_name(L""), nullptr);

  SystemNativeSource source;
  Com<IDirect3D8> system(source.create_factory(D3D_SDK_VERSION));
  ASSERT_TRUE(system);
  // Ties the two numberings together: adapter 0 of the system factory sits on the primary monitor,
  // the one found by name above.
  EXPECT_EQ(system->GetAdapterMonitor(0), primary);
}

TEST(VulkanFactory, ResolverThatThrowsFindsNoMonitor) {
  FactoryFixture f;
  bool throwing = false;
  const MonitorResolver catalog_monitors = f.catalog.monitors.resolver();
  f.resolver = [&](const std::wstring& name) -> HMONITOR__* {
    if (throwing) throw std::runtime_error("resolver");
    return catalog_monitors(name);
  };
  Made made = f.make();
  ASSERT_TRUE(made.factory);
  // Set only after make(), so the import succeeds and the exception comes from the lookup in
  // CreateDevice. It must end there as "no monitor", because callers of a COM method expect a
  // result code and not an exception.
  throwing = true;
  Com<IDirect3DDevice8> device;
  EXPECT_EQ(create_device(made.factory.get(), 2, device), D3DERR_NOTAVAILABLE);
}

}  // namespace
}  // namespace vorla::vk
