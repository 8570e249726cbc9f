/*
 * Generates, from one seed, a filter list and any number of mail messages for benchmarks, each
 * message built so that a chosen rule decides it, or none does. The constructor fills the rule
 * list and shuffles it. Message(index) then builds one message from its own random stream, keyed
 * by the seed and the index, so messages can be made alone and in any order. Each message first
 * draws its fate and picks a rule with the matching action from Rules(). That rule's carrier is
 * either planted in the header by Plant or handed to the body builders as a phrase. The header is
 * then written line by line, and the body shape is chosen by size, using the text, HTML, wrapping
 * and encoding helpers below.
 */
#pragma once
// A generated mail workload for the benches: a mailbox of messages as a
// delivery agent writes them (LF line ends) and a list of 200 filter rules
// (45 of them Body rules) that decides them in a known mix, about a third
// rejected on the header, a fifth accepted, two fifths left in quarantine
// and some trashed by a Body rule.
//
// Everything follows from the seed: message i is the same whatever else was
// generated, so a small mailbox is the start of the big one. The messages
// are a realistic mix: plain text, HTML (tags, entities, a phrase now and
// then split by a tag), multipart/alternative, and multipart/mixed with
// base64 attachments of random bytes (PDF, ZIP, JPEG heads); sizes run from
// 2 KB to about 400 KB, about 44 KB on average. Each message is written to
// be decided by exactly one rule, or by none: the filler text is drawn from
// words that no rule looks for.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classify/FilterTypes.h"
#include "classify/TolvarFilterItem.h"

namespace pelmo::bench {

// Where a message should end up after a fetch with Rules().
enum class TBenchFate { Rejected, Inbox, Quarantine, Trash };

// Gives the lower-case name of a fate for printing. A value outside the four enumerators falls
// through the switch and gets "?".
inline const char* BenchFateName(TBenchFate fate) {
  switch (fate) {
    case TBenchFate::Rejected:
      return "rejected";
    case TBenchFate::Inbox:
      return "inbox";
    case TBenchFate::Quarantine:
      return "quarantine";
    case TBenchFate::Trash:
      return "trash";
  }
  return "?";
}

// One filter rule together with the text a message must carry to match it. Action and Section
// default to None, so a rule built without them decides nothing.
struct TBenchRule {
  TFilterAction Action = TFilterAction::None;
  TFilterSection Section = TFilterSection::None;
  // The search text; it is also the rule's description.
  std::string Text;
  // What a message carries to be decided by the rule: a whole header line
  // for the header sections (From and Received IP are built from Text), the
  // phrase as written in the body for Body rules.
  std::string Carrier;
};

// The rule as a filter list holds it: active, its text as its description.
inline TTolvarFilterItem BenchFilterItem(const TBenchRule& r) {
  // Copies the rule's Text into both Description and SearchText, so two rules with the same text
  // cannot be told apart by their description.
  TTolvarFilterItem item;
  item.Description = r.Text;
  item.SearchText = r.Text;
  item.Action = r.Action;
  item.Section = r.Section;
  item.Active = true;
  return item;
}

// One generated message and what it is meant to become. The Quarantine default together with Rule
// -1 is also what a message that no rule decides keeps.
struct TBenchMessage {
  std::string Text;  // LF line ends
  TBenchFate Fate = TBenchFate::Quarantine;
  int Rule = -1;  // the index in Rules() of the rule meant to decide it; -1 for none
};

// Holds the seed and the shuffled rule list. Every message is derived on demand from those two:
// Message reads seed_ and rules_ and changes neither.
class TFetchWorkload {
 public:
  // Any seed gives a complete workload. Changing it reorders the rules and changes every message.
  static constexpr std::uint64_t kDefaultSeed = 20260301;
  static constexpr const char* kAccountAddress = "bob.hansen@kestrel-mail.net";

  // The rules are built once, here, because Message picks rules by their position in rules_ and
  // records that position in TBenchMessage::Rule.
  explicit TFetchWorkload(std::uint64_t seed = kDefaultSeed) : seed_(seed) { BuildRules(); }

  // In list order: the sections interleaved, as a list grown over the years.
  const std::vector<TBenchRule>& Rules() const { return rules_; }
  // Builds message `index` from scratch on each call. Equal seeds and indices give byte-identical
  // text, fate and rule index.
  TBenchMessage Message(int index) const;

 private:
  // A 64-bit Mersenne Twister seeded from a mixed seed and stream number. The rule shuffle and
  // each message draw from separate streams, so adding draws to one message leaves every other
  // message unchanged.
  class TRandom {
   public:
    // Both the stream and its combination with the seed go through Mix, so neighbouring stream
    // numbers (message 0 uses 1, message 1 uses 2) give unrelated engine seeds.
    TRandom(std::uint64_t seed, std::uint64_t stream) : engine_(Mix(seed ^ Mix(stream + 0x51ed27))) {}
    std::uint64_t Next() { return engine_(); }
    // Takes a draw modulo n, so n must be greater than zero. Below(1) always gives 0.
    std::size_t Below(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }
    bool Chance(double p) { return Unit() < p; }
    // Keeps the top 53 bits of a draw and scales them by 2^-53, giving a double in [0, 1) with
    // every value an exact multiple of 2^-53. Chance(p) is therefore true with probability p, and
    // Chance(0) is never true.
    double Unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
    // Both ends are included. For example, Between(1, 254) is 1 + Below(254), which is 1 to 254;
    // high must not be below low.
    int Between(int low, int high) { return low + static_cast<int>(Below(static_cast<std::size_t>(high - low + 1))); }
    template <class T, std::size_t N>
    const T& Pick(const T (&items)[N]) {
      return items[Below(N)];
    }

   private:
    // Scrambles the bits so that inputs differing in one bit give widely different outputs before
    // they seed the engine.
    static std::uint64_t Mix(std::uint64_t x) {  // SplitMix64's finaliser
      x += 0x9e3779b97f4a7c15ULL;
      x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
      x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
      return x ^ (x >> 31);
    }
    std::mt19937_64 engine_;
  };

  // The header values Message fills with plausible defaults and that Plant may overwrite with a
  // rule's carrier before the header is written.
  struct THeader {
    std::string From;  // the address alone
    std::string FromName;
    // Defaults to the account address. A planted To rule replaces it with the carrier's value.
    std::string To = kAccountAddress;
    std::string Cc, ReplyTo, Subject;
    std::string FirstReceived;  // a whole line (folded) put before the ordinary ones; may be empty
    // The IP written into the ordinary Received line. It is drawn by HamIp unless a Received IP
    // rule replaces it through IpFromPattern.
    std::string SenderIp;
    std::string SenderHost;
    std::vector<std::string> Extra;  // whole header lines
  };

  void BuildRules();
  const TBenchRule& PickRule(TRandom& rng, TFilterAction action, bool body, int& index) const;
  static void Plant(TRandom& rng, const TBenchRule& rule, THeader& h);
  static std::string PersonAddress(TRandom& rng, std::string_view domain, std::string* name);
  static std::string HamDomain(TRandom& rng);
  static std::string HamIp(TRandom& rng);
  static std::string IpFromPattern(TRandom& rng, std::string_view pattern);
  static std::string Sentence(TRandom& rng);
  static std::string Paragraph(TRandom& rng, std::size_t bytes, const std::string& phrase);
  static std::string PlainText(TRandom& rng, std::size_t bytes, const std::string& phrase, const std::string& name);
  static std::string Html(TRandom& rng, std::size_t bytes, const std::string& phrase, bool splitPhrase);
  static std::string Base64(std::string_view bytes);
  static std::string QuotedPrintable(std::string_view text);
  static std::string Attachment(TRandom& rng, std::size_t bytes, const std::string& boundary, bool executable);
  static std::string DateText(TRandom& rng);

  // Mixed into every TRandom this object makes: one stream for the rule shuffle and one stream per
  // message.
  std::uint64_t seed_;
  // Rules in shuffled order. PickRule indexes it by position, so editing the rule table changes
  // which rule, and which draws, each message gets.
  std::vector<TBenchRule> rules_;
};

// ---------------------------------------------------------------------------
// Word lists. The filler words hold none of the texts the rules look for
// (nor do two of them in a row), so that only a planted carrier decides.

namespace workload {

// Filler words for Sentence. Every entry starts with a lower-case ASCII letter, which Sentence
// relies on when it capitalises the first word by shifting the letter's code.
inline constexpr const char* kFiller[] = {
    "the",      "and",       "of",       "to",        "a",        "in",       "for",       "is",         "on",
    "that",     "with",      "as",       "it",        "be",       "at",       "this",      "we",         "are",
    "will",     "from",      "by",       "our",       "an",       "all",      "which",     "there",      "their",
    "has",      "more",      "if",       "about",     "some",     "when",     "also",      "into",       "them",
    "these",    "other",     "after",    "first",     "two",      "three",    "next",      "week",       "month",
    "year",     "today",     "tomorrow", "morning",   "evening",  "report",   "figures",   "quarter",    "budget",
    "project",  "schedule",  "review",   "draft",     "version",  "update",   "team",      "office",     "building",
    "garden",   "kitchen",   "weather",  "holiday",   "summer",   "winter",   "spring",    "autumn",     "travel",
    "train",    "station",   "bicycle",  "library",   "museum",   "concert",  "theatre",   "festival",   "question",
    "answer",   "idea",      "plan",     "change",    "decision", "problem",  "solution",  "customer",   "supplier",
    "delivery", "warehouse", "invoice",  "estimate",  "quote",    "price",    "design",    "layout",     "colour",
    "drawing",  "photo",     "picture",  "camera",    "printer",  "software", "release",   "feature",    "server",
    "network",  "backup",    "laptop",   "screen",    "family",   "children", "parents",   "friends",    "neighbours",
    "weekend",  "birthday",  "wedding",  "recipe",    "bread",    "coffee",   "lunch",     "breakfast",  "market",
    "shop",     "street",    "river",    "mountain",  "forest",   "lake",     "island",    "harbour",    "bridge",
    "village",  "city",      "country",  "region",    "border",   "language", "history",   "science",    "music",
    "careful",  "quick",     "slow",     "large",     "small",    "early",    "late",      "ready",      "useful",
    "simple",   "clear",     "happy",    "busy",      "quiet",    "warm",     "cold",      "bring",      "send",
    "read",     "write",     "check",    "finish",    "start",    "move",     "build",     "paint",      "repair",
    "clean",    "order",     "arrange",  "prepare",   "share",    "remember", "forget",    "explain",    "describe",
    "compare",  "measure",   "count",    "sort",      "probably", "perhaps",  "certainly", "usually",    "already",
    "still",    "again",     "soon",     "together",  "however",  "because",  "although",  "meanwhile",  "otherwise",
    "anyway",   "instead",   "north",    "south",     "east",     "west",     "upstairs",  "downstairs", "inside",
    "outside",  "committee", "agenda",   "workshop",  "seminar",  "lecture",  "exam",      "course",     "student",
    "teacher",  "doctor",    "engineer", "architect", "gardener", "baker",    "driver",    "painter",
};

// First and last names go into sender addresses (lower-cased), display names, greetings and
// signatures.
inline constexpr const char* kFirstNames[] = {
    "Anna",  "Lars",   "Sofia", "Jonas",  "Emma",  "Mikkel", "Ingrid", "Pieter",  "Chloe", "Marco",
    "Elena", "Tomasz", "Aino",  "Henrik", "Lucia", "Dmitri", "Freya",  "Olivier", "Nora",  "Sven",
    "Maja",  "Joost",  "Clara", "Rafael", "Greta", "Tobias", "Ines",   "Bruno",   "Leena", "Oskar"};
inline constexpr const char* kLastNames[] = {
    "Berg",     "Nilsen", "Larsen",  "Virtanen", "Jansen",  "Moreau", "Rossi",    "Novak",   "Kowalski", "Schmidt",
    "Eriksson", "Dahl",   "Bakker",  "Lambert",  "Ferrari", "Horvat", "Lindgren", "Kern",    "Aalto",    "Vos",
    "Petit",    "Costa",  "Lehmann", "Holm",     "Brandt",  "Meyer",  "Sandberg", "Fischer", "Mertens",  "Blom"};
// HamDomain joins one of these words, a kind and a top-level domain into names such as
// "maple-labs.se".
inline constexpr const char* kDomainWords[] = {
    "alder", "birch",  "copper", "delta",  "ember",  "falcon", "granite", "harbor", "iris",    "juniper",
    "kelp",  "lumen",  "maple",  "nimbus", "orchid", "pebble", "quartz",  "raven",  "sable",   "tundra",
    "umber", "velvet", "willow", "yarrow", "zephyr", "cobalt", "meadow",  "summit", "lantern", "beacon"};
inline constexpr const char* kDomainKinds[] = {"studio",  "group",  "works",   "labs",    "partners", "media",
                                               "systems", "design", "consult", "trading", "foods",    "travel"};
inline constexpr const char* kTlds[] = {"com", "net", "org", "de", "se", "nl", "fr", "it", "no", "fi", "co.uk", "at"};
// First octets that no Received IP rule names.
inline constexpr int kHamFirstOctets[] = {46, 62, 77, 87, 88, 109, 130, 151, 176, 178, 193, 195, 212, 213, 217};

// Each "{w}" is replaced by a filler word in Message, one placeholder at a time, so a subject may
// hold several.
inline constexpr const char* kHamSubjects[] = {"Quick question about the {w}",
                                               "Re: {w} for next week",
                                               "Notes from the {w} {w}",
                                               "Photos from the {w}",
                                               "Your {w} summary for March",
                                               "Invitation: {w} {w} on Thursday",
                                               "Fwd: {w} and {w}",
                                               "Newsletter: the {w} issue",
                                               "Re: Re: {w} plans",
                                               "Changes to the {w} schedule",
                                               "Reminder: {w} tomorrow",
                                               "Weekly digest: {w}, {w} and more",
                                               "Draft {w} attached",
                                               "Can you check the {w}?",
                                               "Thoughts on the new {w}",
                                               "Tickets for the {w}",
                                               "{w} update",
                                               "Help with the {w} please"};
// The starting subject of Rejected and Trash messages. A planted Subject rule, or an AnyHeader
// rule whose carrier is a Subject line, overwrites it.
inline constexpr const char* kSpamSubjects[] = {"Exclusive deal inside",
                                                "Re: your request",
                                                "Important update regarding your order",
                                                "Hello dear",
                                                "Only today: 70% off",
                                                "Your opinion counts",
                                                "A special surprise for you",
                                                "Open immediately",
                                                "We tried to reach you",
                                                "Last chance for members",
                                                "Your discount code",
                                                "New message waiting"};
// Used only for the X-Mailer line that non-spam messages get with probability 0.4.
inline constexpr const char* kMailers[] = {"Thunderbird 115.8.1", "Apple Mail (2.3774)", "Microsoft Outlook 16.0",
                                           "Roundcube Webmail/1.6.6", "K-9 Mail for Android"};

}  // namespace workload

// ---------------------------------------------------------------------------

inline void TFetchWorkload::BuildRules() {
  using A = TFilterAction;
  using S = TFilterSection;
  // One row of the rule table. An empty carrier marks the From, Received IP and Attachment rules,
  // whose message text Plant derives from the rule text instead.
  struct TRow {
    A action;
    S section;
    const char* text;
    const char* carrier;
  };
  // Carriers of From and Received IP rules are made from the text.
  static const TRow kRows[] = {
      // Accept: people, shops and lists the owner knows.
      {A::Accept, S::From, "anna.berg@northwind-traders.com", ""},
      {A::Accept, S::From, "@fjordline-consulting.no", ""},
      {A::Accept, S::From, "jonas.weber@weber-steuerberatung.de", ""},
      {A::Accept, S::From, "@lindqvist-arkitekter.se", ""},
      {A::Accept, S::From, "billing@hostpoint-cloud.net", ""},
      {A::Accept, S::From, "notifications@gitforge.io", ""},
      {A::Accept, S::From, "orders@bookhaven.co.uk", ""},
      {A::Accept, S::From, "@tallinn-tech-university.ee", ""},
      {A::Accept, S::From, "maria.santos@santos-familia.pt", ""},
      {A::Accept, S::From, "support@quillpad-software.com", ""},
      {A::Accept, S::From, "statements@nordbank-online.dk", ""},
      {A::Accept, S::From, "@kita-sonnenblume.de", ""},
      {A::Accept, S::From, "peter.olsen@olsen-bygg.no", ""},
      {A::Accept, S::From, "newsletter@lwn-weekly.net", ""},
      {A::Accept, S::From, "alerts@weatherwatch-nordic.com", ""},
      {A::Accept, S::From, "@rotterdam-roeivereniging.nl", ""},
      {A::Accept, S::From, "lena.fischer@fischer-rechtsanwalt.at", ""},
      {A::Accept, S::From, "receipts@railway-tickets.eu", ""},
      {A::Accept, S::From, "@gabinet-kowalczyk.pl", ""},
      {A::Accept, S::From, "it-helpdesk@northwind-traders.com", ""},
      {A::Accept, S::From, "calendar@shared-planner.app", ""},
      {A::Accept, S::From, "grandma.hansen@kestrel-mail.net", ""},
      {A::Accept, S::Subject, "[fjord-users]", "Subject: [fjord-users] Release candidate for 4.2"},
      {A::Accept, S::Subject, "[gitforge]", "Subject: [gitforge] Pull request merged into main"},
      {A::Accept, S::Subject, "Your order #BH-", "Subject: Your order #BH-204417 has been dispatched"},
      {A::Accept, S::Subject, "Invoice INV-2026", "Subject: Invoice INV-2026-0311 from Hostpoint"},
      {A::Accept, S::Subject, "Board meeting minutes", "Subject: Board meeting minutes, March"},
      {A::Accept, S::Subject, "Kitchen renovation", "Subject: Re: Kitchen renovation offer from Olsen Bygg"},
      {A::Accept, S::To, "fjord-users@lists.fjordline.org", "To: fjord-users@lists.fjordline.org"},
      {A::Accept, S::To, "dev@lists.quillpad-software.com", "To: dev@lists.quillpad-software.com"},
      {A::Accept, S::To, "family@hansen-home.net", "To: family@hansen-home.net"},
      {A::Accept, S::CC, "team-leads@northwind-traders.com", "Cc: team-leads@northwind-traders.com"},
      {A::Accept, S::CC, "bob@hansen-home.net", "Cc: \"Bob (home)\" <bob@hansen-home.net>"},
      {A::Accept, S::ReplyTo, "reply@lists.fjordline.org", "Reply-To: reply@lists.fjordline.org"},
      {A::Accept, S::ReplyTo, "kundenservice@nordbank-online.dk", "Reply-To: kundenservice@nordbank-online.dk"},
      {A::Accept, S::Received, "from mail.northwind-traders.com",
       "Received: from mail.northwind-traders.com (mail.northwind-traders.com [212.45.17.9])\n"
       "\tby mx1.kestrel-mail.net (Postfix) with ESMTPS id 4Tq8wZ1xL9z9sWp\n"
       "\tfor <bob.hansen@kestrel-mail.net>; Mon, 02 Mar 2026 08:14:09 +0100"},
      {A::Accept, S::Received, "by smtp.quillpad-software.com",
       "Received: from build-07.internal (build-07.internal [10.20.0.7])\n"
       "\tby smtp.quillpad-software.com (Postfix) with ESMTP id 7C1A3E0042\n"
       "\tfor <bob.hansen@kestrel-mail.net>; Mon, 02 Mar 2026 09:01:44 +0100"},
      {A::Accept, S::HeaderPresent, "List-Id: Rotterdam Roeivereniging",
       "List-Id: Rotterdam Roeivereniging <leden.rotterdam-roeivereniging.nl>"},
      {A::Accept, S::HeaderPresent, "X-Gitforge-Reason:", "X-Gitforge-Reason: review_requested"},
      {A::Accept, S::AnyHeader, "<fjord-users.lists.fjordline.org>",
       "List-Id: Fjord users <fjord-users.lists.fjordline.org>"},
      {A::Accept, S::AnyHeader, "X-Bookhaven-Order", "X-Bookhaven-Order: 204417"},
      {A::Accept, S::AnyHeader, "quillpad-dev", "List-Post: <mailto:quillpad-dev@lists.quillpad-software.com>"},
      // Accept on the body: what only the text tells.
      {A::Accept, S::Body, "your appointment is confirmed", "Your appointment is confirmed"},
      {A::Accept, S::Body, "tracking number for your parcel", "the tracking number for your parcel"},
      {A::Accept, S::Body, "as discussed on the phone", "as discussed on the phone"},
      {A::Accept, S::Body, "see you at practice", "See you at practice"},
      {A::Accept, S::Body, "minutes from last night", "the minutes from last night"},
      {A::Accept, S::Body, "your prescription is ready for pickup", "your prescription is ready for pickup"},
      {A::Accept, S::Body, "please find the signed contract", "Please find the signed contract"},
      {A::Accept, S::Body, "thanks again for dinner", "Thanks again for dinner"},
      {A::Accept, S::Body, "school trip on friday", "the school trip on Friday"},
      {A::Accept, S::Body, "reference number for your claim", "the reference number for your claim"},
      // Reject: senders.
      {A::Reject, S::From, "@cheap-pharma-direct.biz", ""},
      {A::Reject, S::From, "@lottery-intl-claims.info", ""},
      {A::Reject, S::From, "@replica-luxury.shop", ""},
      {A::Reject, S::From, "@crypto-yield-pro.io", ""},
      {A::Reject, S::From, "@best-deals-today.top", ""},
      {A::Reject, S::From, "@mega-savings.click", ""},
      {A::Reject, S::From, "@dating-match-now.xyz", ""},
      {A::Reject, S::From, "@slimfast-miracle.store", ""},
      {A::Reject, S::From, "@loan-approval-fast.online", ""},
      {A::Reject, S::From, "@prize-notification.win", ""},
      {A::Reject, S::From, "@secure-bank-alert.co", ""},
      {A::Reject, S::From, "@parcel-redelivery.info", ""},
      {A::Reject, S::From, "@seo-rank-boost.pro", ""},
      {A::Reject, S::From, "promo@shopping-blast.net", ""},
      {A::Reject, S::From, "offers@travel-bargain-mail.com", ""},
      {A::Reject, S::From, "@bulk-newsletter-hub.biz", ""},
      {A::Reject, S::From, "@webinar-invite-pro.com", ""},
      {A::Reject, S::From, "@casino-royal-vip.bet", ""},
      {A::Reject, S::From, "@pharma-discount-rx.ru", ""},
      {A::Reject, S::From, "@hot-stock-alerts.biz", ""},
      {A::Reject, S::From, "@wealth-secrets-daily.com", ""},
      {A::Reject, S::From, "@inheritance-office.org", ""},
      {A::Reject, S::From, "@invoice-notice-center.com", ""},
      {A::Reject, S::From, "@appleid-support-team.com", ""},
      {A::Reject, S::From, "@paypa1-security.com", ""},
      {A::Reject, S::From, "@dhl-parcel-tracking.top", ""},
      {A::Reject, S::From, "@amaz0n-orders.net", ""},
      {A::Reject, S::From, "@luxury-handbags-outlet.shop", ""},
      {A::Reject, S::From, "@solar-panel-quotes.info", ""},
      {A::Reject, S::From, "@gutter-cleaning-leads.us", ""},
      {A::Reject, S::From, "@vacation-timeshare.club", ""},
      {A::Reject, S::From, "@linkbuilding-offers.net", ""},
      {A::Reject, S::From, "@debt-freedom-now.org", ""},
      {A::Reject, S::From, "@cbd-oil-wholesale.store", ""},
      // Reject: subjects.
      {A::Reject, S::Subject, "you have won", "Subject: Congratulations! You have WON an iPhone 15"},
      {A::Reject, S::Subject, "viagra", "Subject: V.i.a.g.r.a 80% discount"},
      {A::Reject, S::Subject, "casino", "Subject: 200 free spins at our Casino"},
      {A::Reject, S::Subject, "crypto profit", "Subject: Crypto profit of 3000 EUR per week"},
      {A::Reject, S::Subject, "urgent reply needed", "Subject: URGENT REPLY NEEDED"},
      {A::Reject, S::Subject, "weight loss", "Subject: Doctors hate this weight loss trick"},
      {A::Reject, S::Subject, "free gift card", "Subject: Claim your free gift card (500 EUR)"},
      {A::Reject, S::Subject, "account suspended", "Subject: Your account suspended - action required"},
      {A::Reject, S::Subject, "verify your identity", "Subject: Please verify your identity within 24 hours"},
      {A::Reject, S::Subject, "final notice", "Subject: FINAL NOTICE: domain expiration"},
      {A::Reject, S::Subject, "hot singles", "Subject: Hot singles near Oslo"},
      {A::Reject, S::Subject, "earn $", "Subject: Earn $750 a day from home"},
      {A::Reject, S::Subject, "act fast", "Subject: Act fast - stock almost gone"},
      {A::Reject, S::Subject, "limited offer", "Subject: Limited offer for loyal customers"},
      {A::Reject, S::Subject, "could not be delivered", "Subject: Your package could not be delivered"},
      {A::Reject, S::Subject, "million usd", "Subject: Donation of 2.5 MILLION USD"},
      {A::Reject, S::Subject, "100% guaranteed", "Subject: 100% guaranteed approval"},
      {A::Reject, S::Subject, "cheap meds", "Subject: cheap meds without waiting"},
      {A::Reject, S::Subject, "rolex", "Subject: Swiss Rolex copies"},
      {A::Reject, S::Subject, "password expires", "Subject: Your mailbox password expires today"},
      {A::Reject, S::Subject, "beneficiary", "Subject: Attention beneficiary"},
      {A::Reject, S::Subject, "business proposal", "Subject: Confidential business proposal"},
      {A::Reject, S::Subject, "seo services", "Subject: SEO services for kestrel-mail.net"},
      {A::Reject, S::Subject, "payment overdue", "Subject: Payment overdue - invoice 88213"},
      // Reject: recipients and replies.
      {A::Reject, S::To, "undisclosed-recipients", "To: undisclosed-recipients:;"},
      {A::Reject, S::To, "list-buyers@", "To: list-buyers@mailing-data.biz"},
      {A::Reject, S::To, "recipients@mass-mailer.biz", "To: recipients@mass-mailer.biz"},
      {A::Reject, S::To, "all-users@", "To: all-users@kestrel-mail.net"},
      {A::Reject, S::CC, "@spam-relay-cc.net", "Cc: copy@spam-relay-cc.net"},
      {A::Reject, S::CC, "marketing-cc@", "Cc: marketing-cc@shopping-blast.net"},
      {A::Reject, S::CC, "bcc-list@", "Cc: bcc-list@newsletter-farm.com"},
      {A::Reject, S::ReplyTo, "@mail-collector.top", "Reply-To: agent@mail-collector.top"},
      {A::Reject, S::ReplyTo, "claims-agent@", "Reply-To: claims-agent@gmx-claims.com"},
      {A::Reject, S::ReplyTo, "@fast-response-desk.xyz", "Reply-To: desk@fast-response-desk.xyz"},
      {A::Reject, S::ReplyTo, "@payout-department.info", "Reply-To: payout@payout-department.info"},
      {A::Reject, S::ReplyTo, "reply-to-win@", "Reply-To: reply-to-win@winners-club.cc"},
      // Reject: relays.
      {A::Reject, S::Received, "from unknown (",
       "Received: from unknown (HELO mailserver) ([46.8.10.77])\n"
       "\tby mx1.kestrel-mail.net with SMTP; Mon, 02 Mar 2026 03:12:40 +0100"},
      {A::Reject, S::Received, "dynamic.broadband-pool.ru",
       "Received: from 178-66-12-9.dynamic.broadband-pool.ru (178-66-12-9.dynamic.broadband-pool.ru\n"
       "\t[178.66.12.9]) by mx1.kestrel-mail.net (Postfix) with ESMTP id 9F2C1B01; Mon, 02 Mar 2026 04:55:02 +0100"},
      {A::Reject, S::Received, "by bulk-relay",
       "Received: from sender07 (sender07 [176.31.5.12])\n"
       "\tby bulk-relay-04.sendgrid-clone.net with ESMTP; Mon, 02 Mar 2026 02:10:00 +0000"},
      {A::Reject, S::Received, "from ylmf-pc",
       "Received: from ylmf-pc (62.210.9.44) by mx1.kestrel-mail.net with ESMTP;\n"
       "\tMon, 02 Mar 2026 01:02:03 +0100"},
      {A::Reject, S::Received, "(helo=user)",
       "Received: from [87.120.8.19] (helo=user) by mx1.kestrel-mail.net with esmtpa (Exim 4.96);\n"
       "\tMon, 02 Mar 2026 06:30:31 +0100"},
      {A::Reject, S::Received, "dsl-pool.telecom-ro.net",
       "Received: from 88-12-201-3.dsl-pool.telecom-ro.net (88-12-201-3.dsl-pool.telecom-ro.net [88.12.201.3])\n"
       "\tby mx1.kestrel-mail.net (Postfix) with SMTP id 55AB10C2; Mon, 02 Mar 2026 05:00:00 +0100"},
      {A::Reject, S::Received, "with smtp id mx-blast",
       "Received: from relay (relay [213.7.9.10])\n"
       "\tby mx1.kestrel-mail.net with SMTP id mx-blast-7731; Mon, 02 Mar 2026 07:07:07 +0100"},
      {A::Reject, S::ReceivedIp, "203.0.113.*", ""},
      {A::Reject, S::ReceivedIp, "198.51.100.*", ""},
      {A::Reject, S::ReceivedIp, "192.0.2.*", ""},
      {A::Reject, S::ReceivedIp, "45.134.*", ""},
      {A::Reject, S::ReceivedIp, "5.188.*", ""},
      {A::Reject, S::ReceivedIp, "91.243.*", ""},
      {A::Reject, S::ReceivedIp, "185.220.*", ""},
      {A::Reject, S::ReceivedIp, "194.165.16.*", ""},
      {A::Reject, S::ReceivedIp, "141.98.*", ""},
      {A::Reject, S::ReceivedIp, "80.94.95.*", ""},
      {A::Reject, S::ReceivedIp, "103.145.*", ""},
      {A::Reject, S::ReceivedIp, "171.25.*", ""},
      {A::Reject, S::ReceivedIp, "222.186.*", ""},
      {A::Reject, S::ReceivedIp, "61.177.*", ""},
      // Reject: tell-tale header lines.
      {A::Reject, S::HeaderPresent, "X-Spam-Flag: YES", "X-Spam-Flag: YES"},
      {A::Reject, S::HeaderPresent, "X-Mass-Mailer:", "X-Mass-Mailer: ListBlaster 3.1"},
      {A::Reject, S::HeaderPresent, "X-PHP-Originating-Script:", "X-PHP-Originating-Script: 1001:mailer.php"},
      {A::Reject, S::HeaderPresent, "X-Campaign-Blast:", "X-Campaign-Blast: spring-2026"},
      {A::Reject, S::AnyHeader, "bulkmailer-pro", "X-Mailer: BulkMailer-Pro 4.2"},
      {A::Reject, S::AnyHeader, "spamcannon", "X-Sender-Tool: SpamCannon Deluxe"},
      {A::Reject, S::AnyHeader, "campaign-id=", "X-Tracking: campaign-id=88127; list=purchased"},
      {A::Reject, S::AnyHeader, "x-priority: 1 (highest)", "X-Priority: 1 (Highest)"},
      {A::Reject, S::AnyHeader, "massmail", "X-Mailer: MassMail Express 7"},
      {A::Reject, S::AnyHeader, "promo-tracker", "X-Promo-Tracker: 7a61e0"},
      {A::Reject, S::AnyHeader, "affiliate-id=", "X-Offer: affiliate-id=3310&sub=bob"},
      {A::Reject, S::AnyHeader, "x-bulk-sender", "X-Bulk-Sender: yes"},
      {A::Reject, S::AnyHeader, "=?utf-8?b?8j+ssa", "Subject: =?utf-8?B?8J+SsA==?= Money waiting for you"},
      {A::Reject, S::AnyHeader, "<mailto:remove@", "List-Unsubscribe: <mailto:remove@leads-database.biz>"},
      // Reject: attachments (they decide only when a stored message is judged again).
      {A::Reject, S::Attachment, "*.exe", ""},
      {A::Reject, S::Attachment, "*.scr", ""},
      {A::Reject, S::Attachment, "*.js", ""},
      {A::Reject, S::Attachment, "*.vbs", ""},
      {A::Reject, S::Attachment, "*.bat", ""},
      {A::Reject, S::Attachment, "*.iso", ""},
      {A::Reject, S::Attachment, "*.lnk", ""},
      {A::Reject, S::Attachment, "*.jar", ""},
      // Reject on the body.
      {A::Reject, S::Body, "click here to claim your prize", "Click here to claim your prize"},
      {A::Reject, S::Body, "limited time offer", "limited time offer"},
      {A::Reject, S::Body, "100% free", "100% FREE"},
      {A::Reject, S::Body, "no prescription needed", "no prescription needed"},
      {A::Reject, S::Body, "cheap replica watches", "cheap replica watches"},
      {A::Reject, S::Body, "wire transfer fee", "the wire transfer fee"},
      {A::Reject, S::Body, "dear beneficiary", "Dear Beneficiary"},
      {A::Reject, S::Body, "unclaimed inheritance", "an unclaimed inheritance"},
      {A::Reject, S::Body, "casino bonus", "casino bonus"},
      {A::Reject, S::Body, "hot singles in your area", "hot singles in your area"},
      {A::Reject, S::Body, "lose 20 pounds", "lose 20 pounds"},
      {A::Reject, S::Body, "miracle diet", "miracle diet"},
      {A::Reject, S::Body, "bitcoin doubler", "Bitcoin Doubler"},
      {A::Reject, S::Body, "guaranteed returns", "guaranteed returns"},
      {A::Reject, S::Body, "risk-free investment", "risk-free investment"},
      {A::Reject, S::Body, "your account has been suspended", "your account has been suspended"},
      {A::Reject, S::Body, "verify your account details", "verify your account details"},
      {A::Reject, S::Body, "confirm your password now", "confirm your password now"},
      {A::Reject, S::Body, "you have been selected", "You have been selected"},
      {A::Reject, S::Body, "congratulations winner", "CONGRATULATIONS WINNER"},
      {A::Reject, S::Body, "ten million dollars", "ten million dollars"},
      {A::Reject, S::Body, "barrister williams", "Barrister Williams"},
      {A::Reject, S::Body, "work from home and earn", "work from home and earn"},
      {A::Reject, S::Body, "male enhancement", "male enhancement"},
      {A::Reject, S::Body, "viagra", "Viagra"},
      {A::Reject, S::Body, "cialis", "Cialis"},
      {A::Reject, S::Body, "online pharmacy", "online pharmacy"},
      {A::Reject, S::Body, "debt relief program", "debt relief program"},
      {A::Reject, S::Body, "lowest mortgage rates", "lowest mortgage rates"},
      {A::Reject, S::Body, "crypto signals", "crypto signals"},
      {A::Reject, S::Body, "forex robot", "Forex Robot"},
      {A::Reject, S::Body, "seo ranking guaranteed", "SEO ranking guaranteed"},
      {A::Reject, S::Body, "buy followers", "buy followers"},
      {A::Reject, S::Body, "cheap rolex", "cheap Rolex"},
      {A::Reject, S::Body, "lottery jackpot", "lottery jackpot"},
  };
  // Clearing first means the list holds only the table's rows, however many times BuildRules runs.
  rules_.clear();
  // The table order is kept until the shuffle below, so the sections are still grouped at this
  // point.
  for (const auto& r : kRows) rules_.push_back({r.action, r.section, r.text, r.carrier});
  // A list grown over the years: the sections interleaved, in the same
  // order for every run with this seed.
  TRandom rng(seed_, 0xF11E);
  // A Fisher–Yates shuffle: each step swaps position i-1 with a position drawn from 0..i-1. Its
  // stream number differs from those of most messages, so the rule order does not depend on how
  // many messages are generated.
  for (std::size_t i = rules_.size(); i > 1; --i) std::swap(rules_[i - 1], rules_[rng.Below(i)]);
}

// Draws positions at random until the rule there has the wanted action and is a Body rule exactly
// when `body` is true. The loop ends only when such a rule exists. The winning position goes to
// `index`, and the returned reference points into rules_.
inline const TBenchRule& TFetchWorkload::PickRule(TRandom& rng, TFilterAction action, bool body, int& index) const {
  for (;;) {
    const std::size_t i = rng.Below(rules_.size());
    const TBenchRule& r = rules_[i];
    // Checks both the action and body-versus-header, so a header-only request such as a Rejected
    // fate can never get a Body rule, and a Trash fate gets only a Body rule.
    if (r.Action != action || (r.Section == TFilterSection::Body) != body) continue;
    // Attachment rules are skipped even when action and body match, so attachment rules are never
    // given to a message as its deciding rule.
    if (r.Section == TFilterSection::Attachment) continue;  // never decides a fetch
    index = static_cast<int>(i);
    return r;
  }
}

// Builds "first.last@domain" from two random names, lower-casing only A–Z. The two picks are made
// whether or not `name` is null; when it is not null, it receives the "First Last" display name.
inline std::string TFetchWorkload::PersonAddress(TRandom& rng, std::string_view domain, std::string* name) {
  const std::string first = rng.Pick(workload::kFirstNames), last = rng.Pick(workload::kLastNames);
  if (name) *name = first + " " + last;
  std::string local = first + "." + last;
  for (char& c : local)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return local + "@" + std::string(domain);
}

// Makes three picks in order (word, kind, TLD), so every call uses exactly three draws.
inline std::string TFetchWorkload::HamDomain(TRandom& rng) {
  return std::string(rng.Pick(workload::kDomainWords)) + "-" + rng.Pick(workload::kDomainKinds) + "." +
         rng.Pick(workload::kTlds);
}

// Only the first octet comes from the restricted list; the other three are 1 to 254 each, so a
// generated address never has a 0 or 255 octet.
inline std::string TFetchWorkload::HamIp(TRandom& rng) {
  return std::to_string(rng.Pick(workload::kHamFirstOctets)) + "." + std::to_string(rng.Between(1, 254)) + "." +
         std::to_string(rng.Between(1, 254)) + "." + std::to_string(rng.Between(1, 254));
}

inline std::string TFetchWorkload::IpFromPattern(TRandom& rng, std::string_view pattern) {
  std::string ip;
  int parts = 0;
  std::size_t start = 0;
  // The `<=` lets an empty last part, after a trailing dot, still be read. `parts < 4` stops a
  // longer pattern after four octets.
  while (start <= pattern.size() && parts < 4) {
    std::size_t dot = pattern.find('.', start);
    // With no further dot, the part runs to the end of the pattern, and `start` then moves past
    // the end, which ends the loop.
    if (dot == std::string_view::npos) dot = pattern.size();
    const std::string_view part = pattern.substr(start, dot - start);
    if (parts > 0) ip += '.';
    ip += part == "*" ? std::to_string(rng.Between(1, 254)) : std::string(part);
    ++parts;
    start = dot + 1;
  }
  // Patterns naming fewer than four octets, such as "5.188.*", get their remaining octets here.
  for (; parts < 4; ++parts) {
    ip += '.';
    ip += std::to_string(rng.Between(1, 254));
  }
  return ip;
}

// Gives an RFC 5322 style date between the 1st and 28th of the month. Day d gets kDays[(d - 1) %
// 7]; for example, day 10 gives index 2, "Tue".
inline std::string TFetchWorkload::DateText(TRandom& rng) {
  // March 2026; the 1st is a Sunday.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const int day = rng.Between(1, 28);
  // The longest result is about 31 characters, well within 64, so snprintf never truncates it.
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d Mar 2026 %02d:%02d:%02d %s", kDays[(day - 1) % 7], day, rng.Between(0, 23),
                rng.Between(0, 59), rng.Between(0, 59), rng.Chance(0.5) ? "+0100" : "+0000");
  return text;
}

// Overwrites the header fields needed to make `rule` match. Header sections take the part of the
// carrier after its field name; Received and header-line sections take the whole carrier. Body
// rules reach the default case and change nothing, because Message sends their phrase to the body
// instead.
inline void TFetchWorkload::Plant(TRandom& rng, const TBenchRule& rule, THeader& h) {
  // Assumes the carrier starts with exactly the given prefix. For example, "Reply-To: agent@…"
  // with prefix "Reply-To: " leaves only the address.
  const auto headerValue = [&](std::string_view prefix) { return rule.Carrier.substr(prefix.size()); };
  switch (rule.Section) {
    case TFilterSection::From:
      // A rule text starting with '@' names a whole domain, so a random person at that domain is
      // made. Otherwise the text is the full sender address and is used as is.
      if (rule.Text[0] == '@') {
        h.From = PersonAddress(rng, rule.Text.substr(1), &h.FromName);
      } else {
        h.From = rule.Text;
        // Called only for the random display name; the address at the dummy domain is thrown away.
        // Both branches thus make two name picks.
        PersonAddress(rng, "x", &h.FromName);
      }
      break;
    case TFilterSection::To:
      h.To = headerValue("To: ");
      break;
    case TFilterSection::CC:
      h.Cc = headerValue("Cc: ");
      break;
    case TFilterSection::ReplyTo:
      h.ReplyTo = headerValue("Reply-To: ");
      break;
    case TFilterSection::Subject:
      h.Subject = headerValue("Subject: ");
      break;
    case TFilterSection::Received:
      // Stored as a whole, possibly folded, line; Message writes it above the ordinary Received
      // line.
      h.FirstReceived = rule.Carrier;
      break;
    case TFilterSection::ReceivedIp:
      // The Received IP text is a wildcard pattern; the planted IP lands in the generated Received
      // line's brackets in place of the default HamIp value.
      h.SenderIp = IpFromPattern(rng, rule.Text);
      break;
    case TFilterSection::AnyHeader:
      // An AnyHeader carrier that is itself a Subject line replaces the subject instead of being
      // added to Extra, so the message never gets two Subject lines.
      if (rule.Carrier.rfind("Subject: ", 0) == 0)
        h.Subject = headerValue("Subject: ");
      else
        h.Extra.push_back(rule.Carrier);
      break;
    case TFilterSection::HeaderPresent:
      h.Extra.push_back(rule.Carrier);
      break;
    // Body and Attachment rules, and None, change no header field here.
    default:
      break;
  }
}

// A blank that wrapping must not break at (inside a tag, or a phrase that a
// rule looks for line by line); WrapAtBlanks writes it as a blank.
inline constexpr char kKeepTogether = '\x01';

// Wraps text at blanks to lines of at most about `width` characters (a
// longer word stays whole on a line of its own).
inline std::string WrapAtBlanks(const std::string& text, std::size_t width = 72) {
  // Breaks a line before a word when the line already holds something and adding a blank and the
  // word would exceed `width`. For example, "ab cd" at width 4 gives "ab\ncd\n", since 2 + 2 + 1 =
  // 5 > 4. Only plain blanks split words, so marked blanks keep their pieces on one line.
  std::string out;
  std::size_t lineStart = 0, pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    // `out.size() > lineStart` means the current line is not empty, so a single word longer than
    // `width` is still written whole after a break.
    if (out.size() > lineStart && out.size() - lineStart + (end - pos) + 1 > width) {
      out += '\n';
      lineStart = out.size();
    } else if (out.size() > lineStart) {
      out += ' ';
    }
    out.append(text, pos, end - pos);
    pos = end + 1;
  }
  // The markers are turned back into blanks only after all break decisions, so they count as
  // ordinary characters while the line lengths are measured.
  std::replace(out.begin(), out.end(), kKeepTogether, ' ');
  return out + "\n";
}

// Marks every blank so that WrapAtBlanks treats the text as one word. Any text longer than the
// wrap width then stands on a line of its own.
inline std::string KeptTogether(std::string text) {
  std::replace(text.begin(), text.end(), ' ', kKeepTogether);
  return text;
}

// Joins 6 to 16 filler words. A comma follows a middle word with probability 0.06 (never the first
// or last word), and the sentence ends with "?" one time in ten, otherwise ".".
inline std::string TFetchWorkload::Sentence(TRandom& rng) {
  const int words = rng.Between(6, 16);
  std::string s;
  for (int i = 0; i < words; ++i) {
    std::string w = rng.Pick(workload::kFiller);
    // Works only because every filler word starts with a lower-case ASCII letter; any other first
    // character would be shifted into a wrong one.
    if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    if (i > 0) s += ' ';
    s += w;
    if (i > 0 && i + 1 < words && rng.Chance(0.06)) s += ',';
  }
  return s + (rng.Chance(0.1) ? "?" : ".");
}

// Sentences filling about `bytes`, the phrase (when given) among them.
inline std::string TFetchWorkload::Paragraph(TRandom& rng, std::size_t bytes, const std::string& phrase) {
  // With an empty phrase, `planted` starts true and the loop stops at `bytes`. With a phrase, the
  // loop continues past `bytes` until the phrase is in, so even bytes 0 yields one sentence
  // holding it.
  std::string p;
  bool planted = phrase.empty();
  while (p.size() < bytes || !planted) {
    if (!p.empty()) p += ' ';
    // The phrase goes in with probability 0.15 per sentence, or at the latest once half of `bytes`
    // is reached, so it usually lands in the first half. Its blanks are marked, so wrapping keeps
    // it on one line.
    if (!planted && (p.size() >= bytes / 2 || rng.Chance(0.15))) {
      p += "About this: " + KeptTogether(phrase) + ", " + Sentence(rng);
      planted = true;
    } else {
      p += Sentence(rng);
    }
  }
  return p;
}

inline std::string TFetchWorkload::PlainText(TRandom& rng, std::size_t bytes, const std::string& phrase,
                                             const std::string& name) {
  // The greeting name is drawn separately from the signer, so it need not match anyone in the
  // header.
  std::string t = "Hi " + std::string(rng.Pick(workload::kFirstNames)) + ",\n\n";
  // Roughly one paragraph per 600 bytes, at least one. For example, bytes 2000 gives 3 paragraphs
  // of about 666 bytes each; below 1200 bytes there is a single paragraph.
  const int paragraphs = std::max<int>(1, static_cast<int>(bytes / 600));
  // At most one paragraph gets the phrase. The index draw is skipped entirely when there is no
  // phrase.
  const int withPhrase = phrase.empty() ? -1 : rng.Between(0, paragraphs - 1);
  for (int i = 0; i < paragraphs; ++i)
    t += WrapAtBlanks(Paragraph(rng, bytes / static_cast<std::size_t>(paragraphs), i == withPhrase ? phrase : "")) +
         "\n";
  // "-- " followed by a newline is the usual signature separator. The phone digits are drawn after
  // all paragraphs, so they depend on the paragraph draws before them.
  return t + "Best regards,\n" + name + "\n\n-- \n" + name + "\nPhone +47 22 00 " +
         std::to_string(rng.Between(10, 99)) + " " + std::to_string(rng.Between(10, 99)) + "\n";
}

// An HTML body in the style of a mail program or a newsletter tool: words,
// tags and entities wrapped at the blanks between them, never inside a tag. A split phrase has a bold tag in the middle
// of its first word, so only the search with the markup taken out finds it.
inline std::string TFetchWorkload::Html(TRandom& rng, std::size_t bytes, const std::string& phrase, bool splitPhrase) {
  // Appended to a random word one time in forty. All are ASCII text, so quoted-printable encoding
  // leaves them unescaped apart from none.
  static const char* const kEntities[] = {"&nbsp;", "&amp;", "&#8217;", "&mdash;", "&quot;", "&euro;"};
  std::string h =
      "<!DOCTYPE html>\n<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
      "<style type=\"text/css\">body{margin:0;padding:0} p{margin:0 0 12px 0} a{color:#1a5fb4}</style>\n"
      "</head><body style=\"font-family:Arial,Helvetica,sans-serif;font-size:14px;color:#222222\">\n"
      "<table role=\"presentation\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" align=\"center\">\n";
  // A split phrase cuts its first word at half its length (at least one character) and wraps the
  // second half in <b>…</b>. "Click here…" becomes "Cl<b>ick</b> here…", and "Viagra" becomes
  // "Via<b>gra</b>".
  std::string planted = phrase;
  if (!phrase.empty() && splitPhrase) {
    // find returns npos for a one-word phrase, and min turns that into the phrase length, so the
    // whole phrase counts as the first word.
    const std::size_t wordEnd = std::min(phrase.find(' '), phrase.size());
    const std::size_t cut = std::max<std::size_t>(1, wordEnd / 2);
    planted = phrase.substr(0, cut) + "<b>" + phrase.substr(cut, wordEnd - cut) + "</b>" + phrase.substr(wordEnd);
  }
  bool done = phrase.empty();
  // Like Paragraph: the loop ends only when `bytes` is reached and the phrase has been placed. The
  // size test sees the text written so far, not the row being built.
  while (h.size() < bytes || !done) {
    // The marker stands in for the blanks inside the opening tags, so the wrapper never breaks a
    // line within a tag's attributes.
    std::string p = std::string("<tr><td") + kKeepTogether + "style=\"padding:8px" + kKeepTogether + "24px\"><p>";
    const int sentences = rng.Between(2, 6);
    for (int s = 0; s < sentences; ++s) {
      std::string text = Sentence(rng);
      std::string tokens;
      std::size_t pos = 0;
      while (pos < text.size()) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(pos, end - pos);
        // Rolls 0 to 3 each have a 1-in-40 chance of decorating the word (bold, emphasis, link,
        // trailing entity); the other 36 leave it plain. The link carries its own HamDomain draws.
        const auto roll = rng.Below(40);
        if (roll == 0)
          word = "<b>" + word + "</b>";
        else if (roll == 1)
          word = "<em>" + word + "</em>";
        else if (roll == 2)
          word = std::string("<a") + kKeepTogether + "href=\"https://www." + HamDomain(rng) + "/" + word +
                 "?utm_source=mail&amp;utm_medium=email\">" + word + "</a>";
        else if (roll == 3)
          word += kEntities[rng.Below(std::size(kEntities))];
        if (!tokens.empty()) tokens += ' ';
        tokens += word;
        pos = end + 1;
      }
      // The trailing blank lets the next sentence, the phrase or the closing tags start as a
      // separate word for the wrapper.
      p += tokens + " ";
    }
    // The phrase ends a row with probability 0.2, or at the first row once half of `bytes` is
    // reached. The whole marked phrase, tags included, stays on one line.
    if (!done && (h.size() >= bytes / 2 || rng.Chance(0.2))) {
      p += "About this: " + KeptTogether(planted) + ".";
      done = true;
    }
    p += "</p></td></tr>";
    // Each table row is wrapped on its own at 76, so a row always starts on a new line.
    h += WrapAtBlanks(p, 76);
  }
  return h + "</table>\n</body></html>\n";
}

// Standard base64 with "=" padding and a newline after every 76 output characters, that is every
// 57 input bytes.
inline std::string TFetchWorkload::Base64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Reserves four characters per three bytes plus one newline per 57 bytes and a little slack for
  // padding.
  out.reserve(bytes.size() * 4 / 3 + bytes.size() / 57 + 4);
  std::size_t lineChars = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t b0 = static_cast<unsigned char>(bytes[i]);
    const std::uint32_t b1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const std::uint32_t b2 = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    lineChars += 4;
    // Output grows by 4 per group, so this hits 76 exactly after 19 groups.
    if (lineChars == 76) {
      out += '\n';
      lineChars = 0;
    }
  }
  // Ends a partial last line. An empty input gives an empty string with no newline.
  if (lineChars > 0) out += '\n';
  return out;
}

// RFC 2045 §6.7: lines of at most 76 characters with soft breaks; "=" and
// bytes outside printable ASCII as =XX.
inline std::string TFetchWorkload::QuotedPrintable(std::string_view text) {
  // Keeps LF line ends as hard breaks and resets the count there. Every other character becomes
  // one character or a three-character escape; for example, "a=b" gives "a=3Db", and a tab becomes
  // "=09".
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t lineChars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A newline is never escaped, so the decoded text keeps the same line breaks.
    if (c == '\n') {
      out += '\n';
      lineChars = 0;
      continue;
    }
    // Escapes '=' itself, every control byte including the kKeepTogether marker, and every byte
    // above 126; other printable bytes pass through unchanged.
    std::string piece = (c == '=' || c < 32 || c > 126) ? std::string{'=', kHex[c >> 4], kHex[c & 15]}
                                                        : std::string(1, static_cast<char>(c));
    // Breaks before a piece that would take the line past 75, so with the trailing "=" of the soft
    // break no line exceeds 76. An escape is never split across lines.
    if (lineChars + piece.size() > 75) {
      out += "=\n";
      lineChars = 0;
    }
    out += piece;
    lineChars += piece.size();
  }
  return out;
}

// Returns one MIME part of the given boundary with a base64 body of about `bytes` raw bytes: a
// fixed file head, then random bytes. The result ends with the last base64 newline, and the caller
// adds the separating blank line.
inline std::string TFetchWorkload::Attachment(TRandom& rng, std::size_t bytes, const std::string& boundary,
                                              bool executable) {
  struct TKind {
    const char* type;
    const char* name;
    std::string_view head;
  };
  static const TKind kKinds[] = {
      {"application/pdf", "invoice-%d.pdf", std::string_view("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", 15)},
      {"application/pdf", "report_q%d.pdf", std::string_view("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", 15)},
      {"application/zip", "photos-%d.zip", std::string_view("PK\x03\x04\x14\x00\x08\x00", 8)},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "minutes-%d.docx",
       std::string_view("PK\x03\x04\x14\x00\x06\x00", 8)},
      {"image/jpeg", "IMG_%d.jpg", std::string_view("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11)},
  };
  static const TKind kExecutable = {"application/octet-stream", "payment_details_%d.exe",
                                    std::string_view("MZ\x90\x00\x03\x00\x00\x00", 8)};
  // The kind draw is made only for non-executable attachments, so an executable attachment uses
  // one draw fewer before its name number.
  const TKind& kind = executable ? kExecutable : kKinds[rng.Below(std::size(kKinds))];
  char name[96];
  std::snprintf(name, sizeof name, kind.name, rng.Between(1000, 9999));
  // Starts with the kind's head. When `bytes` is smaller than the head, the loop adds nothing and
  // the whole head is still kept.
  std::string raw(kind.head);
  raw.reserve(bytes + 8);
  while (raw.size() < bytes) {
    const std::uint64_t v = rng.Next();
    // Each 64-bit draw gives up to eight bytes, lowest byte first; the last draw is cut short so
    // raw ends at exactly `bytes`.
    for (int k = 0; k < 8 && raw.size() < bytes; ++k) raw += static_cast<char>((v >> (8 * k)) & 0xff);
  }
  // The filename goes both into Content-Type name= and into a folded Content-Disposition line, the
  // fold being a newline plus tab.
  return "--" + boundary + "\nContent-Type: " + kind.type + "; name=\"" + name +
         "\"\nContent-Disposition: attachment;\n\tfilename=\"" + name + "\"\nContent-Transfer-Encoding: base64\n\n" +
         Base64(raw);
}

// The order of draws below is part of the output: moving, adding or removing any rng call changes
// this message's text from that point on, though not other messages, since each index has its own
// stream.
inline TBenchMessage TFetchWorkload::Message(int index) const {
  // Streams start at 1 for message 0, so messages use different stream numbers from one another.
  TRandom rng(seed_, static_cast<std::uint64_t>(index) + 1);
  TBenchMessage m;
  THeader h;
  // The fate, then the rule that brings it about.
  const double u = rng.Unit();
  // One draw decides the fate: below 0.34 Rejected, below 0.55 Inbox, below 0.61 Trash, otherwise
  // Quarantine, which is 34%, 21%, 6% and 39%. For example, u = 0.58 gives Trash.
  m.Fate = u < 0.34   ? TBenchFate::Rejected
           : u < 0.55 ? TBenchFate::Inbox
           : u < 0.61 ? TBenchFate::Trash
                      : TBenchFate::Quarantine;
  // Reuses the same draw: u in [0.53, 0.55) is the top tenth of the Inbox band (2 of its 21
  // points), and those messages are accepted through a Body rule.
  const bool bodyAccept = m.Fate == TBenchFate::Inbox && u >= 0.53;
  // Trash counts as spam too: it gets a spam subject and no ham extras, even though a Body rule
  // decides it.
  const bool spam = m.Fate == TBenchFate::Rejected || m.Fate == TBenchFate::Trash;

  // The defaults are drawn for every message, planted or not, so the draw order up to the rule
  // pick does not depend on the fate.
  h.From = PersonAddress(rng, HamDomain(rng), &h.FromName);
  h.SenderIp = HamIp(rng);
  h.Subject = rng.Pick(workload::kHamSubjects);
  if (spam) h.Subject = rng.Pick(workload::kSpamSubjects);
  // Replaces the first "{w}" each time until none is left. Filler words contain no braces, so the
  // loop ends.
  for (std::size_t at; (at = h.Subject.find("{w}")) != std::string::npos;)
    h.Subject.replace(at, 3, rng.Pick(workload::kFiller));
  // Only non-spam messages get these extra lines, so spam never carries an X-Mailer or
  // List-Unsubscribe unless a rule plants one.
  if (!spam && rng.Chance(0.4)) h.Extra.push_back(std::string("X-Mailer: ") + rng.Pick(workload::kMailers));
  if (!spam && rng.Chance(0.25))
    h.Extra.push_back("List-Unsubscribe: <https://news." + HamDomain(rng) +
                      "/unsubscribe?u=" + std::to_string(rng.Next() % 1000000) + ">");

  std::string bodyPhrase;
  const TBenchRule* rule = nullptr;
  // Quarantine picks no rule, so `rule` stays null and m.Rule stays -1, leaving a message of
  // filler and default headers.
  if (m.Fate == TBenchFate::Rejected) {
    rule = &PickRule(rng, TFilterAction::Reject, false, m.Rule);
  } else if (m.Fate == TBenchFate::Inbox) {
    rule = &PickRule(rng, TFilterAction::Accept, bodyAccept, m.Rule);
  } else if (m.Fate == TBenchFate::Trash) {
    rule = &PickRule(rng, TFilterAction::Reject, true, m.Rule);
  }
  // A Body rule's carrier becomes the phrase that the body builders plant; any other rule is
  // planted into the header.
  if (rule && rule->Section == TFilterSection::Body)
    bodyPhrase = rule->Carrier;
  else if (rule)
    Plant(rng, *rule, h);
  // Built after Plant, so a planted From domain also shows up in the host name: a sender at
  // "a.com" gives "smtp-out3.a.com". The same domain feeds the DKIM d= tag and the Message-ID.
  h.SenderHost = "smtp-out" + std::to_string(rng.Between(1, 9)) + "." + h.From.substr(h.From.find('@') + 1);

  // The header, as the receiving server leaves it.
  const std::string date = DateText(rng);
  // Return-Path carries the possibly planted sender address, the same one the From line uses.
  std::string t = "Return-Path: <" + h.From + ">\n";
  t += "Delivered-To: " + std::string(kAccountAddress) + "\n";
  // A planted Received line is placed above the receiving server's own line, so it is the first
  // Received line in the header.
  if (!h.FirstReceived.empty()) t += h.FirstReceived + "\n";
  char id[32];
  // One draw as 16 upper-case hex digits. It serves as the queue id here and, cut to 10 digits, in
  // the Message-ID.
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(rng.Next()));
  t += "Received: from " + h.SenderHost + " (" + h.SenderHost + " [" + h.SenderIp + "])\n" +
       "\tby mx1.kestrel-mail.net (Postfix) with ESMTPS id " + id + "\n\tfor <" + kAccountAddress + ">; " + date + "\n";
  if (rng.Chance(0.6))
    t += "Received: from workstation" + std::to_string(rng.Between(1, 60)) + ".lan (workstation.lan [10." +
         std::to_string(rng.Between(1, 254)) + "." + std::to_string(rng.Between(1, 254)) + "." +
         std::to_string(rng.Between(1, 254)) + "])\n\tby " + h.SenderHost + " with ESMTPSA; " + date + "\n";
  // With probability 0.7, adds a signature line of random base64 text. The 344-character b= value
  // is folded as four 70-character pieces and a final 64-character one; bh= is 43 characters plus
  // "=".
  if (rng.Chance(0.7)) {
    static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string sig, b;
    for (int i = 0; i < 43; ++i) sig += kBase64[rng.Below(64)];
    for (int i = 0; i < 344; ++i) b += kBase64[rng.Below(64)];
    t += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=" + h.From.substr(h.From.find('@') + 1) +
         ";\n\ts=mail2026; t=1772438400;\n\th=from:to:subject:date:message-id:mime-version;\n\tbh=" + sig +
         "=;\n\tb=" + b.substr(0, 70) + "\n\t " + b.substr(70, 70) + "\n\t " + b.substr(140, 70) + "\n\t " +
         b.substr(210, 70) + "\n\t " + b.substr(280) + "\n";
  }
  t += "From: \"" + h.FromName + "\" <" + h.From + ">\n";
  t += "To: " + h.To + "\n";
  if (!h.Cc.empty()) t += "Cc: " + h.Cc + "\n";
  if (!h.ReplyTo.empty()) t += "Reply-To: " + h.ReplyTo + "\n";
  t += "Subject: " + h.Subject + "\n";
  t += "Date: " + date + "\n";
  t += "Message-ID: <" + std::to_string(index) + "." + std::string(id).substr(0, 10) + "@" +
       h.From.substr(h.From.find('@') + 1) + ">\n";
  t += "MIME-Version: 1.0\n";
  // Extra lines come last, in the order they were pushed: the ham X-Mailer and List-Unsubscribe
  // first, then a planted line.
  for (const auto& line : h.Extra) t += line + "\n";

  // The body: its shape follows from its size. About half the messages are
  // a few KB of text; a quarter are HTML with a text alternative; a quarter
  // carry attachments.
  const double s = rng.Unit();
  // Sizes spread evenly on a log scale between low and high. For example, 1400 to 11000 with a
  // unit draw of 0.5 gives 1400 × √(11000/1400), which is about 3924.
  const auto logUniform = [&](double low, double high) {
    return static_cast<std::size_t>(low * std::exp(rng.Unit() * std::log(high / low)));
  };
  // A split phrase is possible only when there is a body phrase; because of the &&, the 0.3 chance
  // is drawn only then.
  const bool splitPhrase = !bodyPhrase.empty() && rng.Chance(0.3);
  const std::string signer = h.FromName;
  std::string boundary;
  {
    // The boundary holds the index and 32 random bits. It is drawn for every message before the
    // body shape is chosen, though single-part bodies do not use it.
    char b[48];
    std::snprintf(b, sizeof b, "----=_Part_%d_%08llx", index, static_cast<unsigned long long>(rng.Next() >> 32));
    boundary = b;
  }
  // The body shape draw s gives single-part text below 0.45, multipart/alternative below 0.72, and
  // multipart/mixed above.
  if (s < 0.45) {
    const std::size_t size = logUniform(1400, 11000);
    // A spam message with a split phrase gets an HTML-only body, so the phrase exists only with
    // the markup in it. A non-spam split case here falls to the text branches, which write the
    // phrase whole.
    if (spam && splitPhrase) {
      t += "Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n";
      t += QuotedPrintable(Html(rng, size, bodyPhrase, true));
    } else if (rng.Chance(0.1)) {
      t += "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n";
      // Three quarters of the size in text, so after base64's growth by a third the encoded body
      // is again about `size`.
      t += Base64(PlainText(rng, size * 3 / 4, bodyPhrase, signer));
    } else {
      t += "Content-Type: text/plain; charset=utf-8; format=flowed\nContent-Transfer-Encoding: 8bit\n\n";
      t += PlainText(rng, size, bodyPhrase, signer);
    }
  } else if (s < 0.72) {
    const std::size_t size = logUniform(4000, 60000);
    t += "Content-Type: multipart/alternative;\n\tboundary=\"" + boundary + "\"\n\n";
    t += "This is a multi-part message in MIME format.\n\n";
    t += "--" + boundary + "\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n";
    // The text part takes a quarter of the size and leaves out a split phrase. The HTML part takes
    // the rest and holds the phrase, split or not, so a split phrase is found only in the HTML.
    t += PlainText(rng, size / 4, splitPhrase ? std::string() : bodyPhrase, signer) + "\n";
    t += "--" + boundary + "\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n";
    t += QuotedPrintable(Html(rng, size * 3 / 4, bodyPhrase, splitPhrase)) + "\n";
    t += "--" + boundary + "--\n";
  } else {
    // The largest shape. Its size is mostly attachments, and its phrase is never split.
    const std::size_t size = logUniform(30000, 400000);
    t += "Content-Type: multipart/mixed;\n\tboundary=\"" + boundary + "\"\n\n";
    t += "This is a multi-part message in MIME format.\n\n";
    t += "--" + boundary + "\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n";
    // Text is an eighth of the size, capped at 6000 bytes. For example, 100000 gives 6000, leaving
    // 94000 for attachments.
    const std::size_t textSize = std::min<std::size_t>(size / 8, 6000);
    t += PlainText(rng, textSize, bodyPhrase, signer) + "\n";
    const int attachments = rng.Between(1, 3);
    std::size_t left = size - textSize;
    for (int a = 0; a < attachments; ++a) {
      // Base64 grows the bytes by a third.
      const std::size_t part = a + 1 == attachments ? left : left / 2;
      left -= part;
      // Each part's raw size is three quarters of its share, so the base64 text is about the
      // share. An executable is possible only on a Rejected message's first attachment; because of
      // the &&, the 0.3 chance is drawn only there.
      t += Attachment(rng, part * 3 / 4, boundary, m.Fate == TBenchFate::Rejected && a == 0 && rng.Chance(0.3)) + "\n";
    }
    t += "--" + boundary + "--\n";
  }
  // Moves the built text into the result, so the message text is not copied on return.
  m.Text = std::move(t);
  return m;
}

}  // namespace pelmo::bench
