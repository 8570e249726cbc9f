#include <gtest/gtest.h>

#include "platform/Files.h"
#include "platform/TextLines.h"
#include "protocol/MailMessage.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

std::string Data(const std::string& name) { return test::ReadAll(std::string(PELMO_TEST_DATA) + "/" + name); }

// The stored form of a plain message text: what a fetch writes.
std::string Stored(const std::string& text) {
  TMailMessage m;
  m.RawMode = true;
  m.Parse(text);
  return m.SaveToStoredText();
}

TEST(MailMessageTest, StoredFormRoundTripsByteForByte) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"nested multipart", Data("nested-multipart-attachments.msg")},
      {"folded received", Data("folded-received-ip.msg")},
      {"html attachment", Data("html-only-split-tag.msg")},
      {"no body", "From: a@b\r\nSubject: x\r\n"},
      {"empty body lines kept", "From: a@b\r\n\r\n\r\nx\r\n\r\n\r\n"},
      {"bare CR and LF inside lines", "From: a@b\r\nX-Odd: a\rb\nc\r\n\r\nbody\rpart\nrest\r\n"},
      {"junk header lines", "From host Sat Dec 5 10:00:00 2026\r\n: no name\r\n  leading blank\r\nA:\r\n\r\nb\r\n"},
      {"8-bit bytes", "Subject: caf\xE9\r\n\r\n\xFF\xFE\x00\x01 binary\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored = Stored(c.text);
    // Every line ends with CR LF and the stored form closes with ".".
    ASSERT_GE(stored.size(), 3u);
    EXPECT_EQ(stored.substr(stored.size() - 3), ".\r\n");
    for (const bool raw : {true, false}) {
      TMailMessage back;
      back.RawMode = raw;
      back.LoadFromStoredText(stored);
      if (raw) {
        EXPECT_EQ(back.SaveToStoredText(), stored);
      }
      EXPECT_EQ(back.Fields.size(), [&] {
        TMailMessage m;
        m.Parse(c.text, true);
        return m.Fields.size();
      }());
    }
  }
}

TEST(MailMessageTest, DotStuffingAndHandCopiedFiles) {
  // A file copied in by hand: not stuffed, no "." line.
  const std::string hand = Data("dot-lines-no-terminator.msg");
  TMailMessage m;
  m.RawMode = true;
  m.LoadFromStoredText(hand);
  EXPECT_EQ(m.Body, (std::vector<std::string>{".", "..", ".leading dot", "...three", "last line"}));
  const std::string stored = m.SaveToStoredText();
  EXPECT_EQ(stored,
            "From: a@example.org\r\nTo: b@example.org\r\nSubject: dots\r\n\r\n..\r\n...\r\n..leading dot\r\n"
            "....three\r\nlast line\r\n.\r\n");
  TMailMessage back;
  back.RawMode = true;
  back.LoadFromStoredText(stored);
  EXPECT_EQ(back.Body, m.Body);
  EXPECT_EQ(back.SaveToStoredText(), stored);

  // Unix line ends are read; the stored form has CR LF.
  TMailMessage lf;
  lf.RawMode = true;
  lf.LoadFromStoredText("From: a@b\nSubject: s\n\nline\n.\n");
  EXPECT_EQ(lf.SaveToStoredText(), "From: a@b\r\nSubject: s\r\n\r\nline\r\n.\r\n");
}

TEST(MailMessageTest, HeaderOnlyTextIsTheSameOnEveryRead) {
  const std::string full = Data("nested-multipart-attachments.msg");
  const size_t end = full.find("\r\n\r\n");
  TMailMessage a, b;
  a.Parse(full, true);                       // header-only from the whole message
  b.Parse(full.substr(0, end + 4), true);    // what TOP n 0 returns
  EXPECT_EQ(a.SaveToStoredText(), b.SaveToStoredText());
  EXPECT_EQ(a.SaveToStoredText(), full.substr(0, end + 4) + ".\r\n");
  EXPECT_TRUE(a.Body.empty());
}

TEST(MailMessageTest, ModelledFieldsAreDecodedForDisplay) {
  TMailMessage m;
  m.Parse(Data("nested-multipart-attachments.msg"), true);
  EXPECT_EQ(m.From().Address, "alice@example.org");
  EXPECT_EQ(m.From().Name, "Al\xC3\xAF" "ce Example");
  const auto to = m.To();
  ASSERT_EQ(to.size(), 3u);
  EXPECT_EQ(to[0].Name, "Bob, the Builder");
  EXPECT_EQ(to[2].Address, "dave@example.net");
  EXPECT_EQ(m.Cc().at(0).Name, "Eve");
  EXPECT_EQ(m.Subject(), "R\xC3\xA9sum\xC3\xA9 and quarterly report");
  EXPECT_EQ(m.MessageId(), "<20261205140300.1234@mail.example.org>");
  EXPECT_EQ(m.ContentType().MediaType(), "multipart/mixed");
  EXPECT_EQ(m.ContentType().Param("boundary"), "outer-XYZ");
  EXPECT_EQ(m.FieldValue("x-mailer"), "Handwritten 1.0");
  // 14:03 at +0100 is 13:03 UTC.
  EXPECT_EQ(LocalToUnix(m.Date()), 1796475780);

  TMailMessage none;
  none.Parse("From: a@b\r\nDate: not a date\r\n\r\n");
  EXPECT_EQ(none.Date(), 0.0);
}

TEST(MailMessageTest, DecodedModeSplitsNestedPartsAndCleansUp) {
  TMailMessage m;
  m.Parse(Data("nested-multipart-attachments.msg"));
  EXPECT_EQ(m.Body, std::vector<std::string>{"This is a multi-part message in MIME format."});
  ASSERT_EQ(m.Parts.size(), 4u);
  EXPECT_EQ(m.Parts[0].Kind, TPartKind::Text);
  EXPECT_EQ(m.Parts[0].Body,
            (std::vector<std::string>{"Hello Bob, ",
                                      "the r\xE9sum\xE9 is attached. A line that is long enough to need a soft "
                                      "break here.",
                                      ".a line starting with a dot"}));
  EXPECT_EQ(m.Parts[1].ContentType.MediaType(), "text/html");
  EXPECT_EQ(m.Parts[1].Body.at(0), "<html><body><p>Hello <b>Bob</b></p></body></html>");

  const TMessagePart& pdf = m.Parts[2];
  EXPECT_EQ(pdf.Kind, TPartKind::Attachment);
  EXPECT_EQ(pdf.FileName, "report.pdf");
  EXPECT_EQ(pdf.DecodedSize, 768);
  std::string expected;
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 256; ++b) expected += static_cast<char>(b);
  EXPECT_EQ(test::ReadAll(pdf.StoredFile), expected);
  const std::string tempName = pdf.StoredFile.substr(pdf.StoredFile.rfind('/') + 1);
  EXPECT_TRUE(MatchFilePattern(tempName, "Ind*.tmp")) << tempName;

  EXPECT_EQ(m.Parts[3].FileName, "\xE2\x82\xAC-notes.txt");
  EXPECT_EQ(m.Parts[3].Kind, TPartKind::Attachment);

  const std::string path = pdf.StoredFile;
  m.Clear();
  EXPECT_FALSE(FileExists(path));
}

TEST(MailMessageTest, SetFieldFoldsAndReplaces) {
  TMailMessage m;
  m.Parse("Subject: old\r\nTo: a@b\r\nSubject: second\r\n\r\nbody\r\n");
  m.SetField("subject", "new");
  m.SetField("X-Long", std::string(50, 'a') + " " + std::string(40, 'b') + " c");
  EXPECT_EQ(m.Text(), "subject: new\r\nTo: a@b\r\nSubject: second\r\nX-Long: " + std::string(50, 'a') + "\r\n " +
                          std::string(40, 'b') + " c\r\n\r\nbody\r\n");
  m.SetField("X-Inject", "a\r\nBcc: x@y");
  EXPECT_EQ(m.FieldValue("X-Inject"), "a  Bcc: x@y");
  EXPECT_EQ(m.FindField("Bcc"), nullptr);
}

}  // namespace
}  // namespace pelmo
