#pragma once
// Where the startup factory gets the system Direct3D 8 for its native
// devices, and how it finds the monitor that drives a display device name.

#include <windows.h>

#include <d3d8.h>

#include <string>

namespace vorla::vk {

class NativeFactorySource {
 public:
  virtual ~NativeFactorySource() = default;
  // A new system factory for `sdk_version` (the caller owns the reference),
  // or null.
  virtual IDirect3D8* create_factory(UINT sdk_version) = 0;
};

// The system folder's d3d8.dll, loaded on first need and kept until the
// source goes; a failed load is tried again on the next call.
class SystemNativeSource final : public NativeFactorySource {
 public:
  SystemNativeSource() = default;
  ~SystemNativeSource() override;
  SystemNativeSource(const SystemNativeSource&) = delete;
  SystemNativeSource& operator=(const SystemNativeSource&) = delete;

  IDirect3D8* create_factory(UINT sdk_version) override;

 private:
  HMODULE module_ = nullptr;
};

// The first monitor whose device name equals `device_name` ignoring case, or
// null.
HMONITOR resolve_monitor_by_device_name(const std::wstring& device_name);

}  // namespace vorla::vk
