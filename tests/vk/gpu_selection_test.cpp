// The order of Vulkan devices: type, then the user's chosen device ahead.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/vk/gpu_selection.h"
#include "runtime/vk/vulkan_dispatch.h"
#include "tests/support/scratch.h"

namespace vorla::startup {
namespace {

using testing::read_file;
using testing::write_file;

struct FakeDevice {
  VkPhysicalDeviceType type;
  uint8_t uuid_fill;  // every byte of the device's UUID
};
// Vulkan entry points carry no user data, so the fake functions below reach the running test's
// devices through this pointer.
std::map<VkPhysicalDevice, FakeDevice>* g_devices = nullptr;
// Cleared by a test to act as a driver that lacks vkGetPhysicalDeviceProperties2.
bool g_has_properties2 = true;

// Reports the type only. at() throws for a handle the test did not register, so a stray handle
// does not pass as a device.
void VKAPI_CALL device_properties(VkPhysicalDevice device, VkPhysicalDeviceProperties* properties) {
  *properties = {};
  properties->deviceType = g_devices->at(device).type;
}

void VKAPI_CALL device_properties2(VkPhysicalDevice device, VkPhysicalDeviceProperties2* properties) {
  properties->properties.deviceType = g_devices->at(device).type;
  // Looks at the first chained structure only, and checks its sType before writing the UUID, since
  // pNext has no type of its own.
  auto* id = static_cast<VkPhysicalDeviceIDProperties*>(properties->pNext);
  if (id && id->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES)
    std::memset(id->deviceUUID, g_devices->at(device).uuid_fill, VK_UUID_SIZE);
}

// Any other name gets null, the usual Vulkan answer for an entry that is not available.
PFN_vkVoidFunction VKAPI_CALL instance_proc(VkInstance, const char* name) {
  if (g_has_properties2 && std::strcmp(name, "vkGetPhysicalDeviceProperties2") == 0)
    return reinterpret_cast<PFN_vkVoidFunction>(device_properties2);
  return nullptr;
}

// Makes a handle out of a small number. The fakes use it as a map key and never dereference it.
VkPhysicalDevice handle(uintptr_t value) { return reinterpret_cast<VkPhysicalDevice>(value); }

class GpuSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer is to the member itself, so a test may fill or replace devices_ afterwards and
    // the fakes see the new contents.
    g_devices = &devices_;
    g_has_properties2 = true;
    api_.vkGetPhysicalDeviceProperties = device_properties;
    api_.vkGetInstanceProcAddr = instance_proc;
  }
  void TearDown() override {
    // devices_ goes away with the fixture, so the global must not keep pointing at it.
    g_devices = nullptr;
    configure_logging(nullptr, nullptr, nullptr);
  }
  void settings(const std::string& text) {
    // The given text follows the Diagnostics section, so it has to open with its own section
    // header for its keys to land there. Each call rewrites the whole file, which lets a test go
    // through several settings.
    write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n" + text);
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
  }
  std::vector<VkPhysicalDevice> ordered(std::vector<VkPhysicalDevice> list) {
    // No preference is passed in, so the order depends on the settings or the staged choice in
    // force at the time of the call.
    select_vulkan_gpu(api_, VK_NULL_HANDLE, list);
    return list;
  }

  testing::ScratchFolder folder_;
  std::map<VkPhysicalDevice, FakeDevice> devices_;
  VulkanDispatch api_;
};

// A UUID has 16 bytes and so 32 hex digits; this is the identifier of a fake device whose
// uuid_fill is 0xBB.
const std::wstring kIntegratedId(32, L'b');  // UUID bytes 0xbb

TEST_F(GpuSelection, OrdersByDeviceTypeAndKeepsListOrderAmongEquals) {
  devices_ = {
      {handle(1), {VK_PHYSICAL_DEVICE_TYPE_CPU, 1}},          {handle(2), {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 2}},
      {handle(3), {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 3}}, {handle(4), {VK_PHYSICAL_DEVICE_TYPE_OTHER, 4}},
      {handle(5), {VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, 5}},  {handle(6), {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 6}},
  };
  // The two discrete devices, 3 and 6, keep their list order. Integrated, virtual, other and CPU
  // follow, each type having one device.
  EXPECT_EQ(ordered({handle(1), handle(2), handle(3), handle(4), handle(5), handle(6)}),
            (std::vector<VkPhysicalDevice>{handle(3), handle(6), handle(2), handle(5), handle(4), handle(1)}));
}

TEST_F(GpuSelection, IdentifierIsTheUuidInLowercaseHexAndEmptyWithoutTheEntry) {
  devices_ = {{handle(1), {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0xA5}}};
  EXPECT_EQ(vulkan_gpu_identifier(api_, VK_NULL_HANDLE, handle(1)), L"a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5");
  // The same device now has no way to report its UUID, and the identifier becomes empty rather
  // than an error.
  g_has_properties2 = false;
  EXPECT_EQ(vulkan_gpu_identifier(api_, VK_NULL_HANDLE, handle(1)), L"");
}

TEST_F(GpuSelection, ScoresTypeAndAnExactMatchOfThePreference) {
  struct Case {
    VkPhysicalDeviceType type;
    const wchar_t* identifier;
    const wchar_t* preference;
    int32_t score;
  };
  const std::wstring other(32, L'c');
  // The type gives a base of 300 for discrete, 200 for integrated, 100 for virtual and 0 for
  // other, and a match adds 1000. A matched integrated device thus has 200 + 1000 = 1200 and beats
  // an unmatched discrete one. A CPU device starts so low that even a match leaves it at -9000,
  // below all the rest.
  for (const Case& c : {
           Case{VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, kIntegratedId.c_str(), kIntegratedId.c_str(), 1200},
           Case{VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, kIntegratedId.c_str(), L"auto", 300},
           Case{VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, L"auto", L"auto", 300},  // "auto" names nothing
           Case{VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, L"AUTO", L"AUTO", 1300},  // only "auto" itself is special
           Case{VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, other.c_str(), L"AUTO", 100},
           Case{VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, kIntegratedId.c_str(), std::wstring(31, L'b').c_str(), 200},
           Case{VK_PHYSICAL_DEVICE_TYPE_OTHER, L"", L"", 1000},  // no identifier read, none asked for
           Case{VK_PHYSICAL_DEVICE_TYPE_CPU, kIntegratedId.c_str(), kIntegratedId.c_str(), -9000},
       }) {
    EXPECT_EQ(vulkan_gpu_score(c.type, c.identifier, c.preference), c.score) << c.identifier << " / " << c.preference;
  }
}

TEST_F(GpuSelection, ChosenIntegratedDeviceFromTheSettingsComesFirstAndCpuStaysLast) {
  devices_ = {{handle(1), {VK_PHYSICAL_DEVICE_TYPE_CPU, 0xCC}},
              {handle(2), {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0xDD}},
              {handle(3), {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 0xBB}}};
  settings("[Renderer]\r\nGPU=auto\r\n");
  EXPECT_EQ(ordered({handle(1), handle(2), handle(3)}), (std::vector<VkPhysicalDevice>{handle(2), handle(3), handle(1)}));
  // The identifier of device 3 is now the preference, so its 1200 passes the discrete device's
  // 300.
  settings("[Renderer]\r\nGPU=" + std::string(32, 'b') + "\r\n");
  EXPECT_EQ(ordered({handle(1), handle(2), handle(3)}), (std::vector<VkPhysicalDevice>{handle(3), handle(2), handle(1)}));
  settings("[Renderer]\r\nGPU=AUTO\r\n");
  // The list now has the integrated device ahead of the discrete one, so the expected order can
  // only come from sorting by type. "AUTO" matches no UUID here.
  EXPECT_EQ(ordered({handle(1), handle(3), handle(2)}), (std::vector<VkPhysicalDevice>{handle(2), handle(3), handle(1)}));
  settings("[Renderer]\r\nGPU=" + std::string(32, 'c') + "\r\n");  // chosen CPU device: still last
  EXPECT_EQ(ordered({handle(1), handle(2), handle(3)}), (std::vector<VkPhysicalDevice>{handle(2), handle(3), handle(1)}));
}

TEST_F(GpuSelection, PreferenceIsAutoByDefaultAndAStagedChoiceOverridesTheSettings) {
  settings("");
  EXPECT_EQ(read_renderer_gpu_preference(), L"auto");
  settings("[Renderer]\r\nGPU=" + std::string(70, 'e') + "\r\n");
  // Seventy characters were written and 63 come back: a longer value is cut, not rejected.
  EXPECT_EQ(read_renderer_gpu_preference(), std::wstring(63, L'e'));

  // The staged choice belongs to no fixture object and lasts until the empty one at the end of
  // this test replaces it. The settings file still holds the long value meanwhile, which shows
  // that staging wins.
  stage_launcher_gpu_preference(kIntegratedId);
  EXPECT_EQ(read_renderer_gpu_preference(), kIntegratedId);
  EXPECT_NE(read_file(folder_ / "VORLA.log").find("Launcher GPU preference staged: " + std::string(32, 'b')),
            std::string::npos);
  devices_ = {{handle(1), {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0xDD}},
              {handle(2), {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 0xBB}}};
  // The integrated device is listed second and has the lower type score, so only the staged
  // identifier can bring it to the front.
  EXPECT_EQ(ordered({handle(1), handle(2)}), (std::vector<VkPhysicalDevice>{handle(2), handle(1)}));
  // An empty staged choice stands for none: the settings decide again.
  stage_launcher_gpu_preference(L"");
  EXPECT_EQ(read_renderer_gpu_preference(), std::wstring(63, L'e'));
}

}  // namespace
}  // namespace vorla::startup
