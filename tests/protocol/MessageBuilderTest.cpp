/*
 * Checks that messages assembled by TMessageBuilder come back, after a save and reload through
 * stored text, with the same header fields, text and attachments. Each test builds a message,
 * usually passes it through ThroughTheStore, and then reads it with the TMailMessage accessors.
 * ExpectShortLines supplies the line-length limit, and AsLines supplies the CR LF form that text
 * parts are compared against. The table test covers which transfer encoding the text part gets,
 * the header test covers encoded words in Subject, and the last test pins the exact header text
 * and which caller fields the builder overrides.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/TextLines.h"
#include "protocol/MailMessage.h"
#include "protocol/MessageBuilder.h"
#include "protocol/MimeCodecs.h"

namespace pelmo {
namespace {

using namespace std::string_literals;

// What a reader gets back from a built message: it goes through the store
// first, as every built message does.
TMailMessage ThroughTheStore(const TMailMessage& built) {
  TMailMessage back;
  back.LoadFromStoredText(built.SaveToStoredText());
  // Saving the reloaded message must give the same stored text byte for byte, so the store round
  // trip adds and loses nothing before any field is compared.
  EXPECT_EQ(back.SaveToStoredText(), built.SaveToStoredText());
  return back;
}

void ExpectShortLines(const TMailMessage& m) {
  const std::string text = m.Text();
  // Covers every line of the message text, headers and bodies alike, and prints any line longer
  // than 78 bytes.
  for (const auto line : SplitMessageLines(text)) EXPECT_LE(line.size(), 78u) << line;
}

// The text as the part gives it back: its lines joined by CR LF.
std::string AsLines(std::string_view text) {
  std::string out;
  for (const auto line : SplitMessageLines(text)) out += std::string(line) + "\r\n";
  // Drops the separator added after the final line. The guard leaves an input with no lines as an
  // empty string.
  if (!out.empty()) out.resize(out.size() - 2);
  return out;
}

std::string AllBytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  // The tail adds a CR LF, a boundary-like line and a single-dot line, which unencoded body bytes
  // could be mistaken for.
  return bytes + "\r\n--=_Pelmo_\r\n.\r\n";
}

TEST(MessageBuilderTest, BuiltMessagesParseBackToTheirTextAndFiles) {
  struct TFile {
    std::string name, bytes, type;
  };
  // Plain short ASCII must stay 7bit, a 200-character line or accents with trailing blanks need
  // quoted-printable, and text mostly outside ASCII needs base64. A null encoding means SetText is
  // never called.
  const struct {
    const char* name;
    std::string text;
    std::vector<TFile> files;
    const char* encoding;  // of the text
  } cases[] = {
      {"plain ASCII", "Hello,\nsee you soon.\n", {}, "7bit"},
      {"dots and boundary-like lines", ".\n..\n--=_Pelmo_\n--\nFrom the start\n", {}, "7bit"},
      {"a long line", "short\n" + std::string(200, 'x') + " end\n", {}, "quoted-printable"},
      {"accents and trailing blanks", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, bis morgen \r\nzweite Zeile\t\r\n", {}, "quoted-printable"},
      {"mostly not ASCII",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80\n"
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\n",
       {},
       "base64"},
      {"text and files",
       "The files you asked for.",
       {{"report.pdf", AllBytes(), "application/pdf"},
        {"\xE2\x82\xAC-Bericht \xC3\xBC" "ber das Quartal mit einem recht langen Dateinamen.txt", "a\r\nb", "text/plain"},
        {"empty.bin", "", "application/octet-stream"},
        {std::string(70, 'n') + ".dat", "n", "application/octet-stream"}},
       "7bit"},
      {"files without text", "", {{"a \"quoted\" name.bin", "\x00\x01"s, "application/octet-stream"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMessageBuilder builder;
    builder.SetAddresses("From", {{"Pelmo", "me@example.org"}});
    builder.SetAddresses("To", {{"J\xC3\xBCrgen M\xC3\xBCller-L\xC3\xBC" "denscheid", "j@example.net"}, {"", "k@example.net"}});
    // The subject is too long for one short line and holds something shaped like an encoded word,
    // which must read back literally.
    builder.SetField("Subject", "Re: Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x94 the quarterly report =?not-a-word?= that "
                                "has a long subject line");
    if (c.encoding) builder.SetText(c.text);
    for (const auto& f : c.files) builder.AddAttachment(f.name, f.bytes, f.type);
    const TMailMessage built = builder.Build();
    ExpectShortLines(built);

    const TMailMessage m = ThroughTheStore(built);
    EXPECT_EQ(m.Subject(), "Re: Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x94 the quarterly report =?not-a-word?= that has a long "
                           "subject line");
    ASSERT_EQ(m.To().size(), 2u);
    EXPECT_EQ(m.To()[0].Name, "J\xC3\xBCrgen M\xC3\xBCller-L\xC3\xBC" "denscheid");
    EXPECT_EQ(m.To()[0].Address, "j@example.net");
    EXPECT_EQ(m.To()[1].Address, "k@example.net");
    EXPECT_EQ(m.From().Name, "Pelmo");
    EXPECT_EQ(m.MimeVersion(), "1.0");
    EXPECT_NE(m.Date(), 0.0);
    // The Message-ID generated by the builder must carry the domain of the From address.
    EXPECT_NE(m.MessageId().find("@example.org>"), std::string::npos) << m.MessageId();

    const auto parts = m.Parts();
    // The text part, when present, comes first, so attachments start at index 1, or at 0 in the
    // row without text.
    const size_t texts = c.encoding ? 1 : 0;
    ASSERT_EQ(parts.size(), texts + c.files.size());
    if (c.encoding) {
      EXPECT_EQ(parts[0].Kind, TPartKind::Text);
      EXPECT_EQ(parts[0].ContentType.MediaType(), "text/plain");
      EXPECT_EQ(parts[0].ContentType.Param("charset"), "UTF-8");
      EXPECT_EQ(parts[0].TransferEncoding, c.encoding);
      // Parts give text back with CR LF line ends, so the input is compared in that form. The
      // trailing blank and tab of the accents row must survive the encoding.
      EXPECT_EQ(parts[0].DecodedBytes(), AsLines(c.text));
    }
    for (size_t i = 0; i < c.files.size(); ++i) {
      const TMessagePart& part = parts[texts + i];
      SCOPED_TRACE(c.files[i].name);
      EXPECT_EQ(part.Kind, TPartKind::Attachment);
      EXPECT_EQ(part.FileName, c.files[i].name);
      // Each name must come back whole both as filename and as the Content-Type name parameter,
      // including the quoted name, the non-ASCII one and the 74-character one.
      EXPECT_EQ(part.ContentType.Param("name"), c.files[i].name);
      EXPECT_EQ(part.ContentType.MediaType(), c.files[i].type);
      EXPECT_EQ(part.Disposition, "attachment");
      EXPECT_EQ(part.DecodedBytes(), c.files[i].bytes);
    }
  }
}

// Header values as encoded words and back, where words are kept and where
// blanks go.
TEST(MessageBuilderTest, HeaderValuesReadBackAsTheyWereSet) {
  const char* values[] = {
      "plain words stay plain",
      "caf\xC3\xA9 au lait",
      "two \xC3\xA9 \xC3\xA8 runs and \xC3\xA0 another",
      "  leading and trailing blanks  ",
      "looks =?utf-8?q?encoded?= but is not",
      "a line\r\nbreak and a\ttab",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE9\x95\xB7\xE3\x81\x84\xE4\xBB\xB6\xE5\x90\x8D\xE3\x81\xA7\xE3"
      "\x81\x99\xE3\x80\x82\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE9\x95\xB7\xE3\x81\x84\xE4\xBB\xB6\xE5"
      "\x90\x8D\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    TMessageBuilder builder;
    builder.SetField("Subject", value);
    const TMailMessage m = ThroughTheStore(builder.Build());
    ExpectShortLines(m);
    // The header holds no raw line break or 8-bit byte.
    const THeaderField* subject = m.FindField("Subject");
    ASSERT_NE(subject, nullptr);
    // Raw Subject lines may hold only spaces and printable ASCII, so tabs, inner CR LF and 8-bit
    // bytes must travel inside encoded words.
    for (const auto line : SplitMessageLines(subject->Text))
      for (const char c : line) EXPECT_TRUE(c == ' ' || (c > ' ' && c < 127)) << subject->Text;
    // The value must decode to the input with its outer blanks trimmed, while the inner CR LF and
    // tab remain.
    EXPECT_EQ(DecodeEncodedWords(subject->Value()), std::string(TrimBlanks(value))) << subject->Text;
  }
}

TEST(MessageBuilderTest, CallerFieldsAreKeptAndMimeFieldsAreTheBuilders) {
  TMessageBuilder builder;
  builder.SetField("Date", "Sat, 05 Dec 2026 14:03:00 +0100");
  builder.SetField("Message-ID", "<fixed@example.org>");
  builder.SetField("Content-Type", "text/html");
  builder.SetField("X-Mailer", "first");
  builder.SetField("x-mailer", "Pelmo");
  builder.SetText("body");
  const TMailMessage m = builder.Build();
  // The caller's Date and Message-ID are kept. The second X-Mailer call differs only in case, so
  // it replaces the value but keeps the first spelling and place. The caller's Content-Type gives
  // way to the builder's, and the MIME fields come after all caller fields.
  EXPECT_EQ(m.Text(),
            "Date: Sat, 05 Dec 2026 14:03:00 +0100\r\nMessage-ID: <fixed@example.org>\r\nX-Mailer: Pelmo\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n"
            "\r\nbody\r\n");
}

}  // namespace
}  // namespace pelmo
