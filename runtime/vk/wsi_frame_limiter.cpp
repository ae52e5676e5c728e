// The presenter's frame limiter: a waitable timer paced by the performance
// counter, on the same cadence rule as the native path.
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "runtime/core/log.h"
#include "runtime/core/qpc.h"
#include "runtime/vk/wsi_presenter.h"

namespace vorla {
namespace {

class WaitableTimerClock final : public FrameCadence::Clock {
 public:
  explicit WaitableTimerClock(HANDLE timer) : timer_(timer) {}
  uint64_t now() override { return qpc_now(); }
  bool sleep_100ns(uint64_t due) override {
    LARGE_INTEGER relative{};
    relative.QuadPart = -static_cast<LONGLONG>(std::min<uint64_t>(due, INT64_MAX));
    if (timer_ == nullptr || !SetWaitableTimer(timer_, &relative, 0, nullptr, nullptr, FALSE)) return false;
    const DWORD waited = WaitForSingleObject(timer_, 2000);
    if (waited == WAIT_OBJECT_0) return true;
    // A wait that timed out sets no error of its own.
    if (waited == WAIT_TIMEOUT) SetLastError(WAIT_TIMEOUT);
    return false;
  }

 private:
  HANDLE timer_;
};

}  // namespace

bool WsiPresenter::wait_frame_limit() {
  if (limiter_.interval() == 0) return true;
  Stretch stretch(*this, 1, kTimerLimiter);
  WaitableTimerClock timer_clock(static_cast<HANDLE>(limiter_timer_));
  FrameCadence::Clock& clock = limiter_clock_ != nullptr ? *limiter_clock_ : timer_clock;
  const bool paced = limiter_.pace(clock);
  if (!paced) {
    log_message(LogLevel::Error, "VORLA frame limiter wait failed error=%lu", GetLastError());
  }
  stretch.end(paced ? 1 : 0);
  return paced;
}

}  // namespace vorla
