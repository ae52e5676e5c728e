#pragma once
// The host build's log: lines are kept in memory so that tests of portable
// code can read what it logged.

#include <string>
#include <vector>

namespace vorla {

// Every line written so far, as "[LEVEL] message".
std::vector<std::string> host_log_lines();
void clear_host_log_lines();

}  // namespace vorla
