#pragma once
// The launcher windows' pictures: a window captured through the system's
// print messages into a 32-bit image, and its comparison with a reference
// PNG under tests/launcher/references (made as tests/support/reference_pictures.h
// says, checked by eye against the windows' geometry and colours).

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "samples/common/image.h"

namespace vorla::testing {

// The client area as `message` (WM_PRINTCLIENT or WM_PRINT) with `flags`
// paints it; pixels 0xAARRGGBB with an opaque alpha.
demo::Image capture_client(HWND window, UINT message, LPARAM flags);

// A child dialog on screen as its controls painted it, read back from its
// window (the system's print messages do not paint every child control);
// it is moved inside its parent so that every band of it is on screen once.
demo::Image capture_dialog(HWND dialog);

// Each channel within 16 of the reference's, except at most 0.5% of the
// pixels (text edges). On a mismatch the picture and a difference image are
// written beside the test program under launcher_references_failures.
::testing::AssertionResult matches_reference(const demo::Image& picture, const std::string& name);

}  // namespace vorla::testing
