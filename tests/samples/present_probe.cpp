// Whether the Vulkan road gives a device that can present: the runtime
// beside this program is reached as the demo reaches it (the startup export
// with the Vulkan back end chosen, then Direct3DCreate8), a device is
// created as the demo creates it and one frame is presented, nothing drawn.
// Prints one line and exits 0 when it got that far:
//   present_probe: back_end=<who answers> create=<HRESULT> present=<HRESULT>
// A failure before the device (no runtime, no factory) exits 1.

#include <windows.h>

#include <cstdio>
#include <exception>

#include "samples/common/direct3d.h"
#include "samples/common/failure.h"
#include "samples/common/sample_main.h"
#include "samples/common/window.h"

int wmain() {
  using namespace vorla::demo;
  try {
    Direct3D direct3d(Road::Vulkan, program_folder());
    DemoWindow window(640, 480);
    HRESULT created = S_OK;
    HRESULT presented = E_FAIL;
    try {
      direct3d.create_device(window.handle(), 640, 480);
    } catch (const CallFailed& failure) {
      created = failure.result();
    }
    if (SUCCEEDED(created)) presented = direct3d.device()->Present(nullptr, nullptr, nullptr, nullptr);
    std::printf("present_probe: back_end=%s create=0x%08lX present=0x%08lX\n",
                direct3d.back_end().c_str(), static_cast<unsigned long>(created),
                static_cast<unsigned long>(presented));
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "present_probe: %s\n", failure.what());
    return 1;
  }
}
