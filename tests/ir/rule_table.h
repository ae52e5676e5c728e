#pragma once
// Tables of rule cases for the IR tests. Each case builds its record afresh,
// so that no case sees what another changed, and names the one verdict that
// every check the table is run through must give for it.

#include <gtest/gtest.h>

#include <cstddef>

#include "runtime/ir/command_verdict.h"
#include "tests/ir/ir_fixtures.h"

namespace vorla::ir::fixtures {

template <typename Record>
struct RuleCase {
  const char* name;
  Record (*build)();
  int code;
  const char* message;
  int index = -1;
};

// Each check turns a record into a verdict: the record's own rule, or the
// same record wrapped in the operation that carries it.
template <typename Record, std::size_t Count, typename... Checks>
void expect_verdicts(const RuleCase<Record> (&cases)[Count], Checks... checks) {
  static_assert(sizeof...(Checks) > 0, "a rule table needs a check to run its cases through");
  for (const RuleCase<Record>& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expect = [&c](const CommandVerdict& verdict) {
      EXPECT_VERDICT(verdict, c.code, c.message, c.index);
    };
    (expect(checks(c.build())), ...);
  }
}

}  // namespace vorla::ir::fixtures
