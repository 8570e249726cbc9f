/*
 * Checks the classifier's built-in rejection tests one switch at a time. Each fixture account
 * starts with every switch off and empty local and global rule lists. Messages are built as
 * CRLF-joined lines and run through ClassifyMessage, and each verdict and reason is compared. The
 * tests also pin down ordering: mailbot requests come before the size limit and rules, the sender
 * test before the recipient test, and the date test before the address test. OldDates fixes the
 * clock and makes local time UTC.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classify/Classifier.h"
#include "classify/TolvarFilters.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using test::TempDir;

// No CRLF follows the last line. An empty entry yields the blank line that ends the header.
std::string Msg(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (const auto l : lines) {
    if (!first) out += "\r\n";
    first = false;
    out += l;
  }
  return out;
}

// An account with every switch off and empty rule lists; each test turns on
// what it looks at.
class BuiltinTests : public ::testing::Test {
 protected:
  TempDir dir_;
  // Both rule lists live in files under the fresh temporary folder, so each test starts from empty
  // lists.
  TTolvarFilters local_{dir_.Path() + "filters", false};
  TTolvarFilters global_{dir_.Path() + "global.fil", true};
  TClassifyAccount account_;

  void SetUp() override {
    account_.Name = "Home";
    account_.Email = "me@example.com";
    account_.AccountFilters = &local_;
    account_.GlobalFilters = &global_;
  }

  // The size defaults to the text's length; a test passes its own size to stand for the size
  // reported by the server.
  TVerdict Classify(const std::string& text, std::optional<std::int64_t> size = std::nullopt, bool bodyOnly = false) {
    return ClassifyMessage(account_, text, size.value_or(static_cast<std::int64_t>(text.size())), bodyOnly);
  }

  struct Case {
    const char* name;
    std::string text;
    int verdict;
    std::string reason;
  };
  void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // The trace labels any failed expectation with the case's name.
      SCOPED_TRACE(c.name);
      const TVerdict v = Classify(c.text);
      EXPECT_EQ(v.Verdict, c.verdict);
      EXPECT_EQ(v.Reason, c.reason);
    }
  }
};

// With a 1-byte limit and an active reject rule, any message not taken as a mailbot request ends
// as Msg_Too_Big. That proves the mailbot match ran first. The match takes the whole subject,
// ignoring case and surrounding blanks and tabs, and the reason names the stored spelling.
TEST_F(BuiltinTests, MailbotRequestNeedsTheWholeSubject) {
  account_.MailbotNames = {"Help", "Info Request"};
  // A mailbot request comes in before any rejection test or rule.
  account_.RejectSizeLimit = 1;
  local_.Append([] {
    TTolvarFilterItem r;
    r.Action = TFilterAction::Reject;
    r.Active = true;
    return r;
  }());
  Check({
      {"same case", Msg({"Subject: Help", "", "x"}), 1, "mailbot:Help"},
      {"other case gives the stored name", Msg({"Subject: iNFO rEQUEST", "", "x"}), 1, "mailbot:Info Request"},
      {"blanks around", Msg({"Subject: \t HELP  ", "", "x"}), 1, "mailbot:Help"},
      {"one extra word", Msg({"Subject: Help me", "", "x"}), -1, "Msg_Too_Big"},
      {"part of a name", Msg({"Subject: Info", "", "x"}), -1, "Msg_Too_Big"},
      {"no subject", Msg({"From: a", "", "x"}), -1, "Msg_Too_Big"},
  });
  // An empty mailbot name does not match an empty subject.
  account_.MailbotNames = {""};
  Check({{"empty subject never asks", Msg({"Subject:", "", "x"}), -1, "Msg_Too_Big"}});
}

// The own address counts anywhere in the From field, including the display name and a folded
// continuation, in any case. The body does not count.
TEST_F(BuiltinTests, OwnAddressAsSender) {
  account_.RejectOwnEmail = true;
  Check({
      {"own address", Msg({"From: me@example.com", "To: x@y", "", "b"}), -1, "Invalid_Sender"},
      {"in the display name only", Msg({"From: \"me@example.com\" <forger@spam.example>", "", "b"}), -1,
       "Invalid_Sender"},
      {"other case", Msg({"From: ME@Example.COM", "", "b"}), -1, "Invalid_Sender"},
      {"on the folded line", Msg({"From: Me Myself", "\t<me@example.com>", "", "b"}), -1, "Invalid_Sender"},
      {"someone else", Msg({"From: you@example.com", "To: me@example.com", "", "b"}), 0, ""},
      {"own address in the body", Msg({"From: you@example.com", "", "From: me@example.com"}), 0, ""},
  });
  // An empty account address turns the test off.
  account_.Email.clear();
  Check({{"account without an address", Msg({"From: me@example.com", "", "b"}), 0, ""}});
}

// Only To and Cc, folded lines included, count as naming the account. Bcc, Delivered-To and the
// body do not.
TEST_F(BuiltinTests, RecipientMustBeInToOrCc) {
  account_.RejectInvalidRecipient = true;
  Check({
      {"in To", Msg({"To: Me <me@example.com>", "", "b"}), 0, ""},
      {"only in CC", Msg({"To: list@example.org", "Cc: me@example.com", "", "b"}), 0, ""},
      {"on a folded To line", Msg({"To: a@example.org,", " me@example.com", "", "b"}), 0, ""},
      {"only in Bcc", Msg({"To: list@example.org", "Bcc: me@example.com", "", "b"}), -1, "Invalid_Recipient"},
      {"only in Delivered-To", Msg({"Delivered-To: me@example.com", "To: list@example.org", "", "b"}), -1,
       "Invalid_Recipient"},
      {"only in the body", Msg({"From: a", "", "To: me@example.com"}), -1, "Invalid_Recipient"},
      {"no recipients at all", Msg({"From: a", "", "b"}), -1, "Invalid_Recipient"},
  });
  // The sender test comes first.
  account_.RejectOwnEmail = true;
  Check({{"from me to someone else", Msg({"From: me@example.com", "To: x@y", "", "b"}), -1, "Invalid_Sender"}});
  account_.Email.clear();
  Check({{"account without an address", Msg({"To: x@y", "", "b"}), 0, ""}});
}

TEST_F(BuiltinTests, SizeLimitIsInclusive) {
  const std::string text = Msg({"Subject: x", "", "y"});
  struct SizeCase {
    const char* name;
    std::int64_t limit;
    std::int64_t size;
    int verdict;
  };
  const std::int64_t kKb = 1024;
  // The limit is inclusive, and 0 means no limit. 3000000 KB is 3,072,000,000 bytes, above 2^31 =
  // 2,147,483,648, so these cases fail if the limit or size passes through 32 bits.
  const std::vector<SizeCase> cases = {
      {"exactly 100 KB", 100 * kKb, 100 * kKb, 0},
      {"one byte more", 100 * kKb, 100 * kKb + 1, -1},
      {"no limit", 0, std::int64_t{1} << 40, 0},
      {"limit above 2 GiB, at the limit", 3000000 * kKb, 3000000 * kKb, 0},
      {"limit above 2 GiB, one byte more", 3000000 * kKb, 3000000 * kKb + 1, -1},
      {"limit above 2 GiB, a 2 GiB message", 3000000 * kKb, std::int64_t{1} << 31, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account_.RejectSizeLimit = c.limit;
    // The size is the one given (the server's in the header pass), not the
    // text's length.
    const TVerdict v = Classify(text, c.size);
    EXPECT_EQ(v.Verdict, c.verdict);
    EXPECT_EQ(v.Reason, c.verdict ? "Msg_Too_Big" : "");
  }
}

// The date test with the clock fixed and local time being UTC.
class OldDates : public BuiltinTests {
 protected:
  std::optional<std::string> oldTz_;

  void SetUp() override {
    BuiltinTests::SetUp();
    // The old TZ is saved so that TearDown can restore it or unset it again.
    if (const char* tz = ::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    account_.RejectOldDates = true;
  }
  void TearDown() override {
    // An empty function returns the clock to real time for the next test.
    SetClockForTesting({});
    if (oldTz_)
      ::setenv("TZ", oldTz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  static void SetNow(int y, int mo, int d, int h, int mi, int s) {
    SetClockForTesting([=] { return EncodeDateTime(y, mo, d, h, mi, s); });
  }
  static std::string Dated(const char* date) { return Msg({"From: a", "Date: " + std::string(date), "", "b"}); }
};

// Five years and a quarter day is 1826.25 days. 12:00 on 1 Jun 2025 minus 1826 days is 12:00 on 1
// Jun 2020, and minus 6 hours more is 06:00. A +0100 zone moves the same local time to 05:00 UTC,
// past the limit. A missing or unreadable Date is rejected, while a future one passes.
TEST_F(OldDates, FiveYearsAndAQuarterDayIsTheLimit) {
  // 1 Jun 2020 to 1 Jun 2025 is 1826 days (one leap day).
  SetNow(2025, 6, 1, 12, 0, 0);
  Check({
      {"exactly 1826.25 days", Dated("Mon, 01 Jun 2020 06:00:00 +0000"), 0, ""},
      {"one second more", Dated("Mon, 01 Jun 2020 05:59:59 +0000"), -1, "Old_date"},
      {"zone taken into account", Dated("Mon, 01 Jun 2020 06:00:00 +0100"), -1, "Old_date"},
      {"recent", Dated("Sat, 31 May 2025 23:00:00 +0000"), 0, ""},
      {"in the future", Dated("Fri, 01 Jan 2100 00:00:00 +0000"), 0, ""},
      {"no Date", Msg({"From: a", "", "b"}), -1, "Old_date"},
      {"unreadable Date", Dated("sometime last week"), -1, "Old_date"},
  });
}

TEST_F(OldDates, BoundaryHoldsAtAnyTimeOfDay) {
  // 18:17:23 minus the 6 hours gives the boundary of 12:17:23 on 1 Jun 2020.
  SetNow(2025, 6, 1, 18, 17, 23);
  Check({
      {"exactly 1826.25 days", Dated("Mon, 01 Jun 2020 12:17:23 +0000"), 0, ""},
      {"one second more", Dated("Mon, 01 Jun 2020 12:17:22 +0000"), -1, "Old_date"},
  });
}

TEST_F(BuiltinTests, IllegalRelayAddresses) {
  account_.RejectIllegalIps = true;
  // Each listed address becomes its own "Received: from" line with the address in brackets.
  const auto rcvd = [](std::initializer_list<std::string_view> ips) {
    std::string out;
    for (const auto ip : ips) out.append("Received: from h (h [").append(ip).append("])\r\n");
    return out + "From: a\r\n\r\nb";
  };
  // An octet of 0 or 255 or above 255, or fewer than four parts, rejects the message. Only
  // brackets on the "Received: from" line itself are read; a continuation line is not.
  Check({
      {"a legal and an illegal address", rcvd({"198.51.100.10", "10.0.0.1"}), -1, "Illegal_IP"},
      {"only a legal address", rcvd({"198.51.100.10"}), 0, ""},
      {"octet 0, even in a documentation address", rcvd({"192.0.2.10"}), -1, "Illegal_IP"},
      {"octets 1 and 254 are legal", rcvd({"1.254.1.254"}), 0, ""},
      {"octet 255", rcvd({"192.0.2.255"}), -1, "Illegal_IP"},
      {"octet above 255", rcvd({"300.1.1.1"}), -1, "Illegal_IP"},
      {"missing part", rcvd({"192.0.2"}), -1, "Illegal_IP"},
      {"bare number", rcvd({"7"}), -1, "Illegal_IP"},
      {"no bracketed address", Msg({"Received: from h (helo name)", "From: a", "", "b"}), 0, ""},
      {"only Received: from lines count", Msg({"Received: by h ([0.0.0.0])", "", "b"}), 0, ""},
      {"address on a continuation line", Msg({"Received: from h (helo)", "\t[10.0.0.1]", "", "b"}), 0, ""},
  });
}

// The body-only pass skips both the date and address tests. The full pass runs the date test
// before the address test.
TEST_F(BuiltinTests, TestsAfterTheRulesSkipBodyOnlyPass) {
  account_.RejectIllegalIps = true;
  account_.RejectOldDates = true;
  const std::string text = Msg({"Received: from h (h [0.0.0.0])", "", "b"});
  EXPECT_EQ(Classify(text, std::nullopt, true).Verdict, 0);
  EXPECT_EQ(Classify(text).Reason, "Old_date");
  account_.RejectOldDates = false;
  EXPECT_EQ(Classify(text).Reason, "Illegal_IP");
}

// With filters off, the verdict is 1 with an empty reason, although every built-in test would
// reject this message.
TEST_F(BuiltinTests, NoneRunsWithFiltersOff) {
  account_.EnableFilters = false;
  account_.MailbotNames = {"help"};
  account_.RejectOwnEmail = account_.RejectInvalidRecipient = account_.RejectOldDates = account_.RejectIllegalIps =
      true;
  account_.RejectSizeLimit = 1;
  const TVerdict v =
      Classify(Msg({"From: me@example.com", "Subject: help", "Received: from h (h [0.0.0.0])", "", "b"}));
  EXPECT_EQ(v.Verdict, 1);
  EXPECT_EQ(v.Reason, "");
}

}  // namespace
}  // namespace pelmo
