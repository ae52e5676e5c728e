#include "runtime/vk/vulkan_dispatch.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/core/log_setup.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::ScratchFolder;
using testing::read_file;
using testing::write_file;

// Entries the stand-in resolver refuses to hand out.
const char* g_missing_a = nullptr;
// Two names can be withheld at once, so a test can tell whether loading stopped at the first or
// went on to the second.
const char* g_missing_b = nullptr;
int g_lookups = 0;

// Serves only as a non-null address for the slots. Its signature fits few of them, so a slot
// filled with it must not be called.
VKAPI_ATTR void VKAPI_CALL any_entry() {}

PFN_vkVoidFunction resolve(const char* name) {
  // Refused names are counted as well, since the count is of attempts and not of successes.
  ++g_lookups;
  for (const char* missing : {g_missing_a, g_missing_b}) {
    if (missing != nullptr && std::strcmp(missing, name) == 0) return nullptr;
  }
  return &any_entry;
}
// Both resolvers ignore their handle, which lets the tests pass VK_NULL_HANDLE. They differ only
// in the handle type that each Vulkan signature asks for.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL stand_in_instance_proc(VkInstance, const char* name) {
  return resolve(name);
}
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL stand_in_device_proc(VkDevice, const char* name) {
  return resolve(name);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes one character after each match, so overlapping matches would be counted
  // too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void* entry_at(const VulkanDispatch& table, size_t offset) {
  void* word;
  // Copies the slot's bytes out by offset, so one helper can read function pointers of every type.
  // It relies on such a pointer having the size of a void*.
  std::memcpy(&word, reinterpret_cast<const unsigned char*>(&table) + offset, sizeof(word));
  return word;
}

class VulkanDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=3\r\n");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
    // These globals outlive a test, so a name withheld by an earlier one would make the next fail.
    g_missing_a = g_missing_b = nullptr;
    g_lookups = 0;
  }
  // Logging is turned off here because the fixture's scratch folder, which holds the log, is
  // destroyed only after TearDown.
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }
  std::string log() const {
    // The log may not exist yet, or a test may have removed it; either way it reads as empty text.
    return std::filesystem::exists(folder_ / "VORLA.log") ? read_file(folder_ / "VORLA.log") : std::string();
  }
  ScratchFolder folder_;
};

TEST_F(VulkanDispatchTest, EntryNamesMatchTheTableFields) {
  // The name tables drive resolution; a name that names another field would
  // fill the wrong slot without any compiler complaint.
  VulkanDispatch table;
  table.vkGetInstanceProcAddr = &stand_in_instance_proc;
  ASSERT_TRUE(table.load_instance_functions(VK_NULL_HANDLE));
  // This must come after the instance load. vkGetDeviceProcAddr is itself an instance entry, so
  // that load has just filled the slot with any_entry, which cannot resolve names.
  table.vkGetDeviceProcAddr = &stand_in_device_proc;
  ASSERT_TRUE(table.load_device_functions(VK_NULL_HANDLE));
  // Instance and device entries together are looked up once each. Adding an entry to either name
  // table means changing this number.
  EXPECT_EQ(g_lookups, 90);
  for (size_t i = 0; i < kInstanceEntryCount; ++i) {
    EXPECT_NE(entry_at(table, instance_entry_names()[i].offset), nullptr) << instance_entry_names()[i].name;
  }
  for (size_t i = 0; i < kDeviceEntryCount; ++i) {
    EXPECT_NE(entry_at(table, device_entry_names()[i].offset), nullptr) << device_entry_names()[i].name;
  }
  // A filled slot does not prove that it is the right one, so one entry is pinned by index to both
  // its name and its field. An entry inserted before it in the table moves the index.
  EXPECT_STREQ(device_entry_names()[56].name, "vkGetPipelineCacheData");
  EXPECT_EQ(device_entry_names()[56].offset, offsetof(VulkanDispatch, vkGetPipelineCacheData));
  EXPECT_EQ(count_of(log(), "Vulkan dispatch: resolve instance functions"), 1u);
  EXPECT_EQ(count_of(log(), "Vulkan dispatch: resolve device functions"), 1u);
}

TEST_F(VulkanDispatchTest, FirstMissingEntryAloneIsNamedAndLaterOnesAreNotTried) {
  struct Case {
    const char* missing_first;
    const char* missing_later;
    bool device;
  };
  for (const Case c : {Case{"vkGetPipelineCacheData", "vkCmdDraw", true},
                       Case{"vkDestroyDevice", "vkCmdCopyImageToBuffer", true},
                       Case{"vkGetPhysicalDeviceFeatures", "vkGetDeviceProcAddr", false}}) {
    SCOPED_TRACE(c.missing_first);
    // Each case starts with no log, so the counts below cover a single load.
    std::filesystem::remove(folder_ / "VORLA.log");
    g_missing_a = c.missing_first;
    g_missing_b = c.missing_later;
    VulkanDispatch table;
    // The resolvers are set by hand because load_loader, which would provide the real one, is not
    // called.
    table.vkGetInstanceProcAddr = &stand_in_instance_proc;
    table.vkGetDeviceProcAddr = &stand_in_device_proc;
    EXPECT_FALSE(c.device ? table.load_device_functions(VK_NULL_HANDLE)
                          : table.load_instance_functions(VK_NULL_HANDLE));
    const std::string text = log();
    // Both names are withheld, but only the earlier in table order may be reported. A second
    // message would mean that loading went on after the failure.
    EXPECT_EQ(count_of(text, std::string("Vulkan: required entry point missing: ") + c.missing_first), 1u) << text;
    EXPECT_EQ(count_of(text, "required entry point missing"), 1u) << text;
    EXPECT_EQ(count_of(text, "[ERROR]"), 1u) << text;
  }
  // Entries after the first missing one stay unresolved.
  g_missing_a = "vkGetPipelineCacheData";
  // With one name withheld, the empty slots further on can only come from loading having stopped,
  // since the resolver would have answered for them.
  g_missing_b = nullptr;
  VulkanDispatch table;
  table.vkGetDeviceProcAddr = &stand_in_device_proc;
  EXPECT_FALSE(table.load_device_functions(VK_NULL_HANDLE));
  EXPECT_NE(table.vkDestroyPipelineCache, nullptr);
  EXPECT_EQ(table.vkCmdResetQueryPool, nullptr);
  EXPECT_EQ(table.vkCmdCopyImageToBuffer, nullptr);
}

TEST_F(VulkanDispatchTest, SystemLoaderResolvesEveryEntryOnTheRealDriver) {
  VulkanDispatch table;
  ASSERT_TRUE(table.load_loader()) << log();
  EXPECT_NE(log().find("Vulkan dispatch: loaded x86 system runtime"), std::string::npos);
  for (size_t i = 0; i < kGlobalEntryCount; ++i) {
    EXPECT_NE(entry_at(table, global_entry_names()[i].offset), nullptr) << global_entry_names()[i].name;
  }

  auto app = vk::make_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.apiVersion = VK_API_VERSION_1_1;
  auto instance_info = vk::make_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  instance_info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  ASSERT_EQ(table.vkCreateInstance(&instance_info, nullptr, &instance), VK_SUCCESS);
  ASSERT_TRUE(table.load_instance_functions(instance)) << log();

  // Room for one device is enough. On a machine with more, Vulkan fills that one and returns
  // VK_INCOMPLETE, which is accepted below.
  uint32_t count = 1;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  const VkResult enumerated = table.vkEnumeratePhysicalDevices(instance, &count, &physical);
  ASSERT_TRUE(enumerated == VK_SUCCESS || enumerated == VK_INCOMPLETE);
  ASSERT_EQ(count, 1u);
  const float priority = 1.0f;
  auto queue = vk::make_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  queue.queueCount = 1;
  // Vulkan reads the priority through this pointer during vkCreateDevice, so the variable must
  // live until that call.
  queue.pQueuePriorities = &priority;
  auto device_info = vk::make_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue;
  VkDevice device = VK_NULL_HANDLE;
  ASSERT_EQ(table.vkCreateDevice(physical, &device_info, nullptr, &device), VK_SUCCESS);
  EXPECT_TRUE(table.load_device_functions(device)) << log();
  for (size_t i = 0; i < kDeviceEntryCount; ++i) {
    EXPECT_NE(entry_at(table, device_entry_names()[i].offset), nullptr) << device_entry_names()[i].name;
  }
  EXPECT_EQ(log().find("required entry point missing"), std::string::npos) << log();
  // The device goes before the instance it came from, and both go while the table still holds the
  // loader, which its destructor frees.
  table.vkDestroyDevice(device, nullptr);
  table.vkDestroyInstance(instance, nullptr);
}

// The stand-in is copied beside a copy of this program in a folder of its
// own, so that no other test program in the build meets it.
TEST_F(VulkanDispatchTest, LoaderBesideTheProgramIsNeverLoaded) {
  const std::filesystem::path stand_in = testing::test_program_folder() / "vk_stand_in_loader.dll";
  ASSERT_TRUE(std::filesystem::exists(stand_in)) << "the build makes the stand-in loader";
  ScratchFolder game_folder;
  // The copy takes the name of the real loader, so a search by plain name that began in the
  // program's folder would find it first.
  std::filesystem::copy_file(stand_in, game_folder / "vulkan-1.dll");
  const auto child = testing::run_test_in_child("VulkanDispatchTest.DISABLED_InAGameFolderLoadsOnlyTheSystemLoader",
                                                game_folder / "vk_dispatch_tests.exe");
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  // The exit code alone is not enough, as a run whose filter matched no test can also end with 0.
  // This line shows that one test really ran.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

// The prefix keeps this test out of ordinary runs; the test above starts it in a child process. It
// needs a vulkan-1.dll beside the program and stops at once without one.
TEST_F(VulkanDispatchTest, DISABLED_InAGameFolderLoadsOnlyTheSystemLoader) {
  const std::filesystem::path beside = testing::test_program_folder() / "vulkan-1.dll";
  ASSERT_TRUE(std::filesystem::exists(beside));
  // Make the program's folder the current one too, the other place a plain search would look.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(testing::test_program_folder());
  VulkanDispatch table;
  const bool loaded = table.load_loader();
  // Restored before the result is checked, because a failed ASSERT returns at once and would leave
  // the process in the changed folder.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(loaded) << log();
  // The full path matters: both libraries have the same file name, and a bare name could match the
  // system's loader.
  EXPECT_EQ(GetModuleHandleW(beside.wstring().c_str()), nullptr);

  wchar_t module_path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(static_cast<HMODULE>(table.module_), module_path, MAX_PATH), 0u);
  wchar_t system_folder[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system_folder, MAX_PATH), 0u);
  // Asks Windows which file the table's module came from, so the check does not rest on the log or
  // on the path that was requested.
  EXPECT_EQ(std::filesystem::path(module_path).parent_path(), std::filesystem::path(system_folder));
  // The loader found there is a real one: the stand-in would resolve nothing.
  EXPECT_NE(table.vkCreateInstance, nullptr);
}

TEST_F(VulkanDispatchTest, DestroyingTheTableFreesTheLoaderModule) {
  wchar_t system_folder[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system_folder, MAX_PATH), 0u);
  const std::wstring path = std::wstring(system_folder) + L"\\vulkan-1.dll";
  // Hold no reference of our own: only the tables do.
  ASSERT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "another test of this process kept the loader";
  {
    VulkanDispatch table;
    ASSERT_TRUE(table.load_loader());
    // GetModuleHandleW does not add a reference, so looking does not itself keep the library
    // loaded past the end of the scope.
    EXPECT_NE(GetModuleHandleW(path.c_str()), nullptr);
  }
  EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
}

}  // namespace
}  // namespace vorla
