/*
 * Builds an engine with one account and checks that the account's ClassifyMessage draws on its own
 * rule list, its mailbot names, the engine's global list and the engine's log. The reason prefix
 * (local:, global:, mailbot:) tells which source decided.
 */
#include <gtest/gtest.h>

#include "engine/TolvarUnit.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

// The account's judgement uses its own settings and list, the engine's
// global list, and the engine's log for rules it adds.
TEST(AccountClassifyTest, WiresAccountGlobalListsAndLog) {
  test::TempDir dir;
  TTolvar engine({dir.Path(), "pelmo"});
  auto& a = engine.Accounts->Add("acct");
  a.name = "Home";
  a.email = "bob@example.net";
  // The old-date and illegal-IP checks are turned off so that only the rules and mailbots decide
  // these messages.
  a.rejectolddates = false;
  a.rejectillegalips = false;
  a.AddMailbot("Price List");
  a.AccountFilters->AddRuleIfAbsent("spam.example.com", TFilterAction::Reject, TFilterSection::From);
  engine.Filters.AddRuleIfAbsent("friend.example.org", TFilterAction::Accept, TFilterSection::From);
  auto body = engine.Filters.Add();
  TTolvarFilterItem rule;
  rule.Description = "pills";
  rule.Action = TFilterAction::Reject;
  rule.Section = TFilterSection::Body;
  rule.SearchText = "pills";
  rule.Active = true;
  // The rule is filled in through UpdateRule at the index of the item Add() returned.
  engine.Filters.UpdateRule(engine.Filters.IndexOf(body.get()), rule);
  engine.Filters.SetOptions({.AutoAddReceived = true});

  const std::string header = "Received: from x ([192.0.2.77]) by y\r\nFrom: offers@spam.example.com\r\n";
  EXPECT_EQ(a.ClassifyMessage(header + "\r\n", 100, false).Reason, "local:spam.example.com");
  const auto friendly = a.ClassifyMessage("From: friend.example.org <f@friend.example.org>\r\n\r\n", 100, false);
  EXPECT_EQ(friendly.Verdict, 1);
  EXPECT_EQ(friendly.Reason, "global:friend.example.org");
  // The subject matches the mailbot name "Price List" regardless of case.
  EXPECT_EQ(a.ClassifyMessage("Subject: PRICE LIST\r\n\r\n", 10, false).Reason, "mailbot:Price List");

  const auto pills = a.ClassifyMessage("Received: from x ([192.0.2.77]) by y\r\n\r\ncheap pills\r\n", 50, true);
  EXPECT_EQ(pills.Verdict, -1);
  EXPECT_EQ(pills.Reason, "global:pills");
  EXPECT_TRUE(engine.Filters.Exists("192.0.2.77", TFilterAction::Reject, TFilterSection::ReceivedIp));
  EXPECT_NE(engine.Log.LogText().find("\tHome\tAddFilter - (192.0.2.77) \r\n"), std::string::npos);

  // A raised stop flag gives verdict 0, even for a message that a local rule rejected above.
  a.StopFlag = true;
  EXPECT_EQ(a.ClassifyMessage(header + "\r\n", 100, false).Verdict, 0);
}

}  // namespace
}  // namespace pelmo
