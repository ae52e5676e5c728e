#pragma once
// Names the calling thread for debuggers and profilers, where the platform
// offers thread names; elsewhere it does nothing.

namespace vorla::ir {

void name_current_thread(const wchar_t* name);

}  // namespace vorla::ir
