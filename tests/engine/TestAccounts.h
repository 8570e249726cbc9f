#pragma once
// What the engine suites give a test account: the built-in tests that would
// judge the test messages on their own switched off, no sending, and the
// rules that the test messages' subjects and bodies are written for.

#include "engine/TolvarAccount.h"

namespace pelmo::test {

inline void UseTestRules(TTolvarAccount& a) {
  a.email = "bob@example.net";
  a.rejectolddates = false;
  a.rejectillegalips = false;
  a.enablesend = false;
  a.AccountFilters->AddRuleIfAbsent("reject-me", TFilterAction::Reject, TFilterSection::Subject);
  a.AccountFilters->AddRuleIfAbsent("accept-me", TFilterAction::Accept, TFilterSection::Subject);
  a.AccountFilters->AddRuleIfAbsent("trash-body", TFilterAction::Reject, TFilterSection::Body);
}

}  // namespace pelmo::test
