#include "tests/launcher/settings/registry_scratch.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vorla::testing {
namespace {

HKEY create_key(const std::wstring& path) {
  // Creating an existing key just opens it, and missing parents are made on the way, so setters
  // need no preparation. The caller closes the handle.
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}

std::wstring joined(const std::wstring& path, const std::wstring& subkey) {
  return subkey.empty() ? path : path + L"\\" + subkey;
}

}  // namespace

std::vector<RecordedWrite> g_registry_writes;
std::vector<size_t> g_failing_registry_writes;

ScratchRegistryKey::ScratchRegistryKey() {
  static int serial = 0;
  // Process id and serial keep parallel test runs and several keys of one run apart: the second
  // key of process 1234 ends in "settings-1234-2".
  path_ = L"Software\\VORLA tests\\settings-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
          std::to_wstring(++serial);
  RegCloseKey(create_key(path_));
}

ScratchRegistryKey::~ScratchRegistryKey() {
  RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, path_.c_str());
  // The common parent goes with the last scratch key (refused while others remain).
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VORLA tests");
}

void ScratchRegistryKey::set_dword(const std::wstring& subkey, const wchar_t* name, DWORD value) const {
  HKEY key = create_key(joined(path_, subkey));
  EXPECT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void ScratchRegistryKey::set_text(const std::wstring& subkey, const wchar_t* name, const std::wstring& value) const {
  HKEY key = create_key(joined(path_, subkey));
  // The size is in bytes and counts the terminator: "ab" is (2 + 1) * 2 = 6.
  EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

ScratchRegistryKey::Value ScratchRegistryKey::get(const std::wstring& subkey, const wchar_t* name) const {
  Value value;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, joined(path_, subkey).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return value;
  DWORD size = 0;
  DWORD type = REG_NONE;
  // The first query, without a buffer, gives the size to allocate; the second fetches the bytes.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    value.bytes.resize(size);
    RegQueryValueExW(key, name, nullptr, &type, value.bytes.data(), &size);
    value.type = type;
  }
  RegCloseKey(key);
  return value;
}

DWORD ScratchRegistryKey::Value::dword() const {
  // All bits set also answers for a missing value or one of another type or size, so check `type`
  // to tell these from a stored 0xFFFFFFFF.
  DWORD result = 0xFFFFFFFF;
  if (type == REG_DWORD && bytes.size() == sizeof result) std::memcpy(&result, bytes.data(), sizeof result);
  return result;
}

LSTATUS WINAPI recording_registry_writer(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                                         DWORD size) {
  // Recording comes first, so failing calls count too and the list's size is this call's number:
  // with {2} listed, the second call is recorded and refused without reaching the registry.
  g_registry_writes.push_back({name, type});
  for (size_t n : g_failing_registry_writes)
    if (n == g_registry_writes.size()) return ERROR_ACCESS_DENIED;
  return RegSetValueExW(key, name, reserved, type, data, size);
}

}  // namespace vorla::testing
