/*
 * Tests take one parsed sample message through rule creation. ProposeRule turns a menu entry, an
 * action, the message, any selected text and an attachment name into a prompt, proposed text and
 * filter section. AddRuleFromProposal then stores the user-edited text in a TTolvarFilters list,
 * and AddAllReceivedIps adds every Received hop address and returns a report. Results are checked
 * both in the list entries and in the list's file.
 */
#include <gtest/gtest.h>

#include "classify/RuleFromMessage.h"
#include "platform/Files.h"
#include "protocol/MailMessage.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

const char kMessage[] =
    "Received: from relay.example.com (relay [203.0.113.9]) by mx; Sat, 05 Dec 2026 10:00:00 +0000\r\n"
    "Received: from unknown ([198.51.100.23]) by relay.example.com\r\n"
    "From: \"Spam Co\" <offers@spam.example.com>\r\n"
    "To: bob@example.net, Carol <carol@example.net>\r\n"
    "Reply-To: a@x.example, b@y.example\r\n"
    "Subject: =?UTF-8?Q?Big_sale?=\r\n"
    "\r\n"
    "Buy now.\r\n";

TEST(RuleFromMessageTest, Proposals) {
  TMailMessage m;
  m.Parse(kMessage);
  TMailMessage noAt;
  // A From value with no at sign, so the domain proposal falls back to the whole value.
  noAt.Parse("From: postmaster\r\n\r\n");
  // The domain entries keep everything from the first '@' of the raw value, so the To domain keeps
  // the second address too. A non-empty selection replaces the derived Subject text.
  // AllReceivedIps has an empty prompt, and its section depends on the action: ReceivedIp for
  // reject, Received for accept.
  const struct {
    const char* name;
    TRuleMenuEntry entry;
    TFilterAction action;
    const TMailMessage* message;
    const char* selected;
    const char* prompt;
    const char* text;
    TFilterSection section;
  } cases[] = {
      {"from address", TRuleMenuEntry::FromAddress, TFilterAction::Reject, &m, "", "From Address",
       "offers@spam.example.com", TFilterSection::From},
      {"from domain keeps the at sign", TRuleMenuEntry::FromDomain, TFilterAction::Reject, &m, "", "From Domain",
       "@spam.example.com", TFilterSection::From},
      {"from domain without at sign", TRuleMenuEntry::FromDomain, TFilterAction::Reject, &noAt, "", "From Domain",
       "postmaster", TFilterSection::From},
      {"to address is the raw value", TRuleMenuEntry::ToAddress, TFilterAction::Accept, &m, "", "To Address",
       "bob@example.net, Carol <carol@example.net>", TFilterSection::To},
      {"to domain", TRuleMenuEntry::ToDomain, TFilterAction::Accept, &m, "", "To Domain",
       "@example.net, Carol <carol@example.net>", TFilterSection::To},
      {"subject decoded", TRuleMenuEntry::Subject, TFilterAction::Reject, &m, "", "Subject", "Big sale",
       TFilterSection::Subject},
      {"subject selection wins", TRuleMenuEntry::Subject, TFilterAction::Reject, &m, "sale", "Subject", "sale",
       TFilterSection::Subject},
      {"received first address", TRuleMenuEntry::Received, TFilterAction::Reject, &m, "", "Received From",
       "203.0.113.9", TFilterSection::Received},
      {"reply to addresses", TRuleMenuEntry::ReplyTo, TFilterAction::Accept, &m, "", "Reply To",
       "a@x.example, b@y.example", TFilterSection::ReplyTo},
      {"body takes the selection", TRuleMenuEntry::Body, TFilterAction::Reject, &m, "Buy now", "Body", "Buy now",
       TFilterSection::Body},
      {"any header", TRuleMenuEntry::InAnyHeader, TFilterAction::Reject, &m, "x", "Present In Any Header", "x",
       TFilterSection::AnyHeader},
      {"all received ips, reject", TRuleMenuEntry::AllReceivedIps, TFilterAction::Reject, &m, "", "",
       "203.0.113.9,198.51.100.23", TFilterSection::ReceivedIp},
      {"all received ips, accept", TRuleMenuEntry::AllReceivedIps, TFilterAction::Accept, &m, "", "",
       "203.0.113.9,198.51.100.23", TFilterSection::Received},
  };
  for (const auto& c : cases) {
    const auto p = ProposeRule(c.entry, c.action, *c.message, c.selected, "");
    EXPECT_EQ(p.Prompt, c.prompt) << c.name;
    EXPECT_EQ(p.Text, c.text) << c.name;
    EXPECT_EQ(p.Section, c.section) << c.name;
  }
  // The fifth argument is the attachment name, which becomes the proposed text.
  const auto att = ProposeRule(TRuleMenuEntry::Attachment, TFilterAction::Reject, m, "", "setup.exe");
  EXPECT_EQ(att.Prompt, "Attachment (wildcards ok)");
  EXPECT_EQ(att.Text, "setup.exe");
  EXPECT_EQ(RuleDialogTitle(TFilterAction::Accept), "Create Accept Filter");
  EXPECT_EQ(RuleDialogTitle(TFilterAction::Reject), "Create Reject Filter");
}

TEST(RuleFromMessageTest, AddingTheEditedText) {
  test::TempDir dir;
  TTolvarFilters list(dir.Path() + "filters", false);
  // A valid address in a Received reject rule becomes a Received IP rule.
  EXPECT_EQ(AddRuleFromProposal(list, TRuleMenuEntry::Received, TFilterAction::Reject, "203.0.113.9 (relay)"),
            TAddRuleResult::Added);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Items(0)->Section, TFilterSection::ReceivedIp);
  // Only the leading address is kept: " (relay)" is dropped from both the search text and the
  // description.
  EXPECT_EQ(list.Items(0)->SearchText, "203.0.113.9");
  EXPECT_EQ(list.Items(0)->Description, "203.0.113.9");
  EXPECT_TRUE(list.Items(0)->Active);
  // The same edited text again: it exists.
  EXPECT_EQ(AddRuleFromProposal(list, TRuleMenuEntry::Received, TFilterAction::Reject, "203.0.113.9"),
            TAddRuleResult::AlreadyExists);
  // Not an address: a Received rule; an accept Received rule stays Received.
  EXPECT_EQ(AddRuleFromProposal(list, TRuleMenuEntry::Received, TFilterAction::Reject, "relay.example.com"),
            TAddRuleResult::Added);
  EXPECT_EQ(list.Items(1)->Section, TFilterSection::Received);
  EXPECT_EQ(AddRuleFromProposal(list, TRuleMenuEntry::Received, TFilterAction::Accept, "10.0.0.1"),
            TAddRuleResult::Added);
  EXPECT_EQ(list.Items(2)->Section, TFilterSection::Received);
  // Empty edited text adds no entry, so the file below holds exactly three lines.
  EXPECT_EQ(AddRuleFromProposal(list, TRuleMenuEntry::Body, TFilterAction::Reject, ""), TAddRuleResult::NothingToAdd);
  // Every addition was saved.
  EXPECT_EQ(test::ReadAll(dir.Path() + "filters"),
            "\"203.0.113.9\",\"Reject\",\"Received IP\",\"203.0.113.9\",\"1\"\r\n"
            "\"relay.example.com\",\"Reject\",\"Received\",\"relay.example.com\",\"1\"\r\n"
            "\"10.0.0.1\",\"Accept\",\"Received\",\"10.0.0.1\",\"1\"\r\n");
}

TEST(RuleFromMessageTest, AllReceivedIpsListsEveryAddressTaken) {
  test::TempDir dir;
  TTolvarFilters list(dir.Path() + "filters", true);
  // The first hop address is already in the list before the bulk add.
  list.AddIfAbsent("203.0.113.9", TFilterAction::Reject, TFilterSection::ReceivedIp);
  TMailMessage m;
  m.Parse(kMessage);
  EXPECT_EQ(AddAllReceivedIps(list, TFilterAction::Reject, m),
            "Added the following IP addresses:\r\n\r\n203.0.113.9\r\n198.51.100.23\r\n");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Items(1)->SearchText, "198.51.100.23");
  EXPECT_EQ(list.Items(1)->Section, TFilterSection::ReceivedIp);
}

}  // namespace
}  // namespace pelmo
