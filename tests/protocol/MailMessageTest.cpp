/*
 * Tests TMailMessage on hand-written texts and on the *.msg samples in the test data folder. The
 * stored form (CR LF lines, dot-stuffed and closed by a "." line) must survive SaveToStoredText
 * and LoadFromStoredText byte for byte, including header-only reads like a TOP reply. Further
 * tests check the decoded field accessors, the flattened Parts view with decoding and temporary
 * files on demand, and SetField and SetBody, the latter fed from the message's own bytes.
 * ScopedTempFolder redirects TMPDIR so the temporary-file test can count what was written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/Files.h"
#include "platform/TextLines.h"
#include "protocol/MailMessage.h"
#include "protocol/TransferForm.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using namespace std::string_literals;

// Reads a sample from the folder named by the PELMO_TEST_DATA macro.
std::string Data(const std::string& name) { return test::ReadAll(std::string(PELMO_TEST_DATA) + "/" + name); }

// Names of plain files matching *.msg, in whatever order ListDirectory yields them.
std::vector<std::string> DataFiles() {
  std::vector<std::string> names;
  for (const auto& entry : ListDirectory(PELMO_TEST_DATA))
    if (!entry.isFolder && MatchFilePattern(entry.name, "*.msg")) names.push_back(entry.name);
  return names;
}

// The stored form of a plain message text: what a fetch writes.
std::string Stored(const std::string& text) {
  // Parse then SaveToStoredText is the path a fetch takes from a server reply to a stored file.
  TMailMessage m;
  m.Parse(text);
  return m.SaveToStoredText();
}

TEST(MailMessageTest, StoredFormRoundTripsByteForByte) {
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"no body", "From: a@b\r\nSubject: x\r\n"},
      {"empty body lines kept", "From: a@b\r\n\r\n\r\nx\r\n\r\n\r\n"},
      {"bare CR and LF inside lines", "From: a@b\r\nX-Odd: a\rb\nc\r\n\r\nbody\rpart\nrest\r\n"},
      {"junk header lines", "From host Sat Dec 5 10:00:00 2026\r\n: no name\r\n  leading blank\r\nA:\r\n\r\nb\r\n"},
      {"8-bit bytes and NUL", "Subject: caf\xE9\r\n\r\n\xFF\xFE\x00\x01 binary\r\n"s},
  };
  // Every sample message, among them those that a decoding load once wrote
  // back changed: single-part base64 and quoted-printable text, epilogues,
  // nested multiparts.
  const auto names = DataFiles();
  // Guards against an empty or wrong data folder, which would let the loop pass while checking
  // nothing.
  ASSERT_NE(std::find(names.begin(), names.end(), "nested-multipart-attachments.msg"), names.end());
  for (const auto& name : names) cases.push_back({name, Data(name)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored = Stored(c.text);
    // Every line ends with CR LF and the stored form closes with ".".
    ASSERT_GE(stored.size(), 3u);
    // The size check runs first so that substr cannot start past the end of a shorter result.
    EXPECT_EQ(stored.substr(stored.size() - 3), ".\r\n");
    // A text with a body is its own stored form.
    if (c.text.find("\r\n\r\n") != std::string::npos) {
      // Only texts that already contain a header/body separator take part in this comparison.
      EXPECT_EQ(stored, ToTransferForm(c.text));
    }
    TMailMessage back;
    // Reloading and saving again must reproduce the stored form exactly, and Text() must equal its
    // un-stuffed transfer text.
    back.LoadFromStoredText(stored);
    EXPECT_EQ(back.SaveToStoredText(), stored);
    EXPECT_EQ(back.Text(), FromTransferForm(stored));
    TMailMessage header;
    // A header-only parse of the original must count the same fields as the full load, so junk
    // header lines are treated alike both ways.
    header.Parse(c.text, true);
    EXPECT_EQ(back.Fields.size(), header.Fields.size());
    // Looking at the parts changes nothing.
    back.Parts();
    EXPECT_EQ(back.SaveToStoredText(), stored);
  }
}

TEST(MailMessageTest, DotStuffingAndHandCopiedFiles) {
  // A file copied in by hand: not stuffed, no "." line.
  const std::string hand = Data("dot-lines-no-terminator.msg");
  TMailMessage m;
  // The hand copy has no "." terminator, and Body() keeps its dot-leading lines exactly as
  // written.
  m.LoadFromStoredText(hand);
  EXPECT_EQ(m.Body(), ".\r\n..\r\n.leading dot\r\n...three\r\nlast line\r\n");
  // Saving stuffs each line that starts with a dot by one more dot, so ".leading dot" becomes
  // "..leading dot". It then appends the "." line.
  const std::string stored = m.SaveToStoredText();
  EXPECT_EQ(stored,
            "From: a@example.org\r\nTo: b@example.org\r\nSubject: dots\r\n\r\n..\r\n...\r\n..leading dot\r\n"
            "....three\r\nlast line\r\n.\r\n");
  TMailMessage back;
  // Loading the stuffed form removes the added dots again, giving the same body.
  back.LoadFromStoredText(stored);
  EXPECT_EQ(back.Body(), m.Body());
  EXPECT_EQ(back.SaveToStoredText(), stored);

  // Unix line ends are read; the stored form has CR LF.
  TMailMessage lf;
  // The final "." line is the terminator, not body text.
  lf.LoadFromStoredText("From: a@b\nSubject: s\n\nline\n.\n");
  EXPECT_EQ(lf.SaveToStoredText(), "From: a@b\r\nSubject: s\r\n\r\nline\r\n.\r\n");
}

TEST(MailMessageTest, HeaderOnlyTextIsTheSameOnEveryRead) {
  const std::string full = Data("nested-multipart-attachments.msg");
  const size_t end = full.find("\r\n\r\n");
  TMailMessage a, b;
  a.Parse(full, true);                       // header-only from the whole message
  b.Parse(full.substr(0, end + 4), true);    // what TOP n 0 returns
  // Both parses must store the same text: exactly the header with its blank line, then the
  // terminator, and no body.
  EXPECT_EQ(a.SaveToStoredText(), b.SaveToStoredText());
  EXPECT_EQ(a.SaveToStoredText(), full.substr(0, end + 4) + ".\r\n");
  EXPECT_TRUE(a.Body().empty());
}

TEST(MailMessageTest, ModelledFieldsAreDecodedForDisplay) {
  TMailMessage m;
  // A header-only parse is enough for every accessor checked below.
  m.Parse(Data("nested-multipart-attachments.msg"), true);
  EXPECT_EQ(m.From().Address, "alice@example.org");
  // Display names come back as UTF-8 bytes. A comma inside a name does not split the To list into
  // more addresses.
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
  // Field lookup ignores the case of the name.
  EXPECT_EQ(m.FieldValue("x-mailer"), "Handwritten 1.0");
  // 14:03 at +0100 is 13:03 UTC.
  EXPECT_EQ(LocalToUnix(m.Date()), 1796475780);

  TMailMessage none;
  none.Parse("From: a@b\r\nDate: not a date\r\n\r\n");
  // An unreadable Date field gives 0.0, not a failure.
  EXPECT_EQ(none.Date(), 0.0);
}

// Points the temporary folder at a folder of the test's own while it lives.
class ScopedTempFolder {
 public:
  // Saves whether TMPDIR was set and its value, then points it at dir_. dir_ is declared first, so
  // it already exists when this body runs.
  ScopedTempFolder() {
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TMPDIR", dir_.Path().c_str(), 1);
  }
  // Restores TMPDIR, or removes it if it was unset; this runs before dir_ is destroyed.
  ~ScopedTempFolder() {
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  // Entry names in the private folder, used to count the temporary files.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : ListDirectory(dir_.Path())) names.push_back(entry.name);
    return names;
  }

 private:
  test::TempDir dir_;
  std::string old_;
  bool had_ = false;
};

TEST(MailMessageTest, PartsViewWalksNestedPartsAndDecodesOnRequest) {
  // Redirects temporary files for the whole test, so the counts below see only this test's files.
  const ScopedTempFolder temp;
  TMailMessage m;
  m.Parse(Data("nested-multipart-attachments.msg"));
  EXPECT_EQ(m.Preamble(), "This is a multi-part message in MIME format.\r\n");
  // Parts() flattens the nesting: the multipart containers yield only their four leaf parts.
  const auto parts = m.Parts();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].Kind, TPartKind::Text);
  // TextLines gives decoded lines without their breaks and joins quoted-printable soft breaks. The
  // bytes are not converted to UTF-8, so the accent stays a single byte.
  EXPECT_EQ(parts[0].TextLines(),
            (std::vector<std::string>{"Hello Bob, ",
                                      "the r\xE9sum\xE9 is attached. A line that is long enough to need a soft "
                                      "break here.",
                                      ".a line starting with a dot"}));
  EXPECT_EQ(parts[1].ContentType.MediaType(), "text/html");
  EXPECT_EQ(parts[1].TextLines().at(0), "<html><body><p>Hello <b>Bob</b></p></body></html>");

  const TMessagePart& pdf = parts[2];
  EXPECT_EQ(pdf.Kind, TPartKind::Attachment);
  EXPECT_EQ(pdf.FileName, "report.pdf");
  EXPECT_EQ(pdf.TransferEncoding, "base64");
  // The expected attachment holds every byte value 0 to 255, three times over, 768 bytes in all.
  std::string expected;
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 256; ++b) expected += static_cast<char>(b);
  EXPECT_EQ(pdf.DecodedBytes(), expected);

  EXPECT_EQ(parts[3].FileName, "\xE2\x82\xAC-notes.txt");
  EXPECT_EQ(parts[3].Kind, TPartKind::Attachment);
  EXPECT_EQ(parts[3].DecodedBytes(), "notes line 1\r\nnotes line 2");

  // Walking and decoding write no file; a file comes only when asked for,
  // and goes with its owner unless released.
  EXPECT_TRUE(temp.Files().empty());
  std::string path;
  {
    // The file is created in TMPDIR under a name matching Ind*.tmp and is deleted when this
    // TTempFile leaves the scope.
    const TTempFile file = pdf.SaveToTempFile();
    path = file.Path();
    EXPECT_EQ(test::ReadAll(path), expected);
    ASSERT_EQ(temp.Files().size(), 1u);
    EXPECT_TRUE(MatchFilePattern(temp.Files()[0], "Ind*.tmp")) << temp.Files()[0];
  }
  // The scoped owner is gone, so its file must be gone too.
  EXPECT_FALSE(FileExists(path));
  TTempFile kept = parts[3].SaveToTempFile();
  // Release hands the path to the caller. Assigning an empty TTempFile afterwards must then leave
  // the file in place, and the test deletes it itself.
  const std::string released = kept.Release();
  kept = TTempFile();
  EXPECT_TRUE(FileExists(released));
  DeleteFileIfExists(released);
}

// Each part as the view gives it: what a reader sees of the samples that a
// decoding load used to change on save.
TEST(MailMessageTest, PartsOfTheSamples) {
  // The expected view of one part: kind, media type, file name (empty when none) and bytes after
  // transfer decoding.
  struct Part {
    TPartKind kind;
    const char* mediaType;
    const char* fileName;
    std::string decoded;
  };
  const struct {
    const char* file;
    const char* preamble;
    std::vector<Part> parts;
  } cases[] = {
      {"base64-text-single-part.msg", "",
       {{TPartKind::Text, "text/plain", "",
         "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln,\nthe caf\xC3\xA9 opens at nine.\n.a line with a leading dot\n"}}},
      {"quoted-printable-text-single-part.msg", "",
       {{TPartKind::Text, "text/plain", "",
         "Gr\xFC\xDF" "e aus K\xF6ln, a line that is long enough to need a soft line break in the middle.\r\n"
         "Trailing blank kept by its escape: \r\n. a dot escaped at the start\r\n.."}}},
      {"multipart-epilogue.msg", "Preamble line one.\r\n\r\n",
       {{TPartKind::Text, "text/plain", "", "The only text part."},
        {TPartKind::Attachment, "application/octet-stream", "data.bin", "\x00\x01\x02\xFD\xFE\xFF"s}}},
      {"nested-alternative-in-mixed.msg", "",
       {{TPartKind::Text, "text/plain", "", "Plain text of the alternative."},
        {TPartKind::Text, "text/html", "",
         "<p>HTML text of the alternative, with a soft break that joins two halves.</p>"},
        {TPartKind::Attachment, "text/csv", "figures.csv", "a,b\r\n1,2"}}},
  };
  // Each sample is parsed fully and every part compared. Base64 text keeps its decoded LF line
  // ends, and a quoted-printable trailing blank survives because it was escaped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TMailMessage m;
    m.Parse(Data(c.file));
    // The preamble is the text before the first boundary, blank lines included, and empty for a
    // single part.
    EXPECT_EQ(m.Preamble(), c.preamble);
    const auto parts = m.Parts();
    ASSERT_EQ(parts.size(), c.parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(parts[i].Kind, c.parts[i].kind);
      EXPECT_EQ(parts[i].ContentType.MediaType(), c.parts[i].mediaType);
      EXPECT_EQ(parts[i].FileName, c.parts[i].fileName);
      EXPECT_EQ(parts[i].DecodedBytes(), c.parts[i].decoded);
    }
  }
  // A single-part message is one part whose header is the message's MIME fields.
  TMailMessage single;
  single.Parse(Data("base64-text-single-part.msg"));
  const auto part = single.Parts().at(0);
  // Only the two MIME fields make up the part's header, in their header order.
  ASSERT_EQ(part.Fields.size(), 2u);
  EXPECT_EQ(part.Fields[0].Name, "Content-Type");
  EXPECT_EQ(part.Fields[1].Name, "Content-Transfer-Encoding");
}

TEST(MailMessageTest, SetFieldFoldsAndReplaces) {
  TMailMessage m;
  m.Parse("Subject: old\r\nTo: a@b\r\nSubject: second\r\n\r\nbody\r\n");
  // Replaces the first field of that name in place and takes the name as given; the second Subject
  // stays.
  m.SetField("subject", "new");
  // "X-Long: " plus 50 letters is 58 characters. Adding the blank and 40 more would reach 99, so
  // the fold goes before the b's.
  m.SetField("X-Long", std::string(50, 'a') + " " + std::string(40, 'b') + " c");
  EXPECT_EQ(m.Text(), "subject: new\r\nTo: a@b\r\nSubject: second\r\nX-Long: " + std::string(50, 'a') + "\r\n " +
                          std::string(40, 'b') + " c\r\n\r\nbody\r\n");
  // A CR LF inside a value becomes blanks, so it cannot start a new field; no Bcc field appears.
  m.SetField("X-Inject", "a\r\nBcc: x@y");
  EXPECT_EQ(m.FieldValue("X-Inject"), "a  Bcc: x@y");
  EXPECT_EQ(m.FindField("Bcc"), nullptr);
}

// A message carried inside another (a forwarded copy) is read from the
// outer message's own bytes; the sanitizer builds catch a read of freed room.
TEST(MailMessageTest, ReadsAndReplacesFromItsOwnBytes) {
  const std::string inner = "From: c@d\r\nSubject: inner\r\n\r\ninner body\r\n";
  TMailMessage m;
  m.Parse("From: a@b\r\nContent-Type: message/rfc822\r\n\r\n" + inner);
  // The argument views m's own body while SetBody replaces it, so the old bytes must still be
  // readable during the call.
  m.SetBody(std::string_view(m.Body()).substr(0, m.Body().find("\r\n\r\n") + 4));
  EXPECT_EQ(m.Body(), "From: c@d\r\nSubject: inner\r\n\r\n");

  m.SetBody(inner);
  // Parses from m's own body, which this very call replaces; afterwards the whole message is the
  // inner one.
  m.Parse(m.Body());
  EXPECT_EQ(m.Subject(), "inner");
  EXPECT_EQ(m.Text(), inner);
}

}  // namespace
}  // namespace pelmo
