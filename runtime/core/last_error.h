#pragma once
// Keeps the calling thread's last error across a scope that makes system
// calls: for code that runs inside another caller's sequence of calls (hooks,
// icon lookups, checks in a host process) and must not disturb it.

#include <windows.h>

namespace vorla {

class LastErrorKeeper {
 public:
  LastErrorKeeper() : saved_(GetLastError()) {}
  ~LastErrorKeeper() { SetLastError(saved_); }
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

 private:
  DWORD saved_;
};

}  // namespace vorla
