#pragma once
// The message of the exception a call throws, for tests that compare it with
// the reason a refusal must give.

#include <exception>
#include <string>
#include <utility>

namespace vorla::testing {

template <typename Call>
std::string thrown_text(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

}  // namespace vorla::testing
