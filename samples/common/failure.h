#pragma once
// The one error the demo knows: a named call that failed with an HRESULT.
// main() reports it as a single line and a non-zero exit code.

#include <windows.h>

#include <stdexcept>
#include <string>

namespace vorla::demo {

class CallFailed : public std::runtime_error {
 public:
  CallFailed(const std::string& call, HRESULT result)
      : std::runtime_error(call), result_(result) {}
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

inline void check(HRESULT result, const char* call) {
  if (FAILED(result)) throw CallFailed(call, result);
}

// For Win32 calls that report failure through GetLastError.
[[noreturn]] inline void fail_with_last_error(const char* call) {
  const DWORD error = GetLastError();
  throw CallFailed(call, error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL);
}

}  // namespace vorla::demo
