#pragma once
// The services the device proxy drives, replaced at link time in the hub
// tests by versions that write each call into a journal, so that a test can
// read the order of the proxy's work around the inner device's calls.

#include <cstdint>

#include "tests/entry/native/fake_device.h"

namespace vorla::testing {

struct ServiceScript {
  Journal* journal = nullptr;  // nothing is noted while null
  bool capture_records = false;       // begin_render_capture_event's answer
  bool capture_request_starts = true;  // request_render_capture's answer
  uint32_t camera_corrections = 0;     // first counter of the world aspect status
};

ServiceScript& service_script();

}  // namespace vorla::testing
