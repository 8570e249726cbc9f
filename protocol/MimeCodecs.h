#pragma once
// Content transfer encodings and character sets (RFC 2045 §6, RFC 2047 §4),
// used to show a message to a person, to hand attachments out decoded and
// to encode, once, the messages the program builds.
// Stored and served messages are never re-encoded.

#include <string>
#include <string_view>

namespace pelmo {

// RFC 2045 §6.8. Characters outside the alphabet (line breaks, blanks, junk)
// are skipped; decoding stops at the first "=" padding; a truncated last
// group yields the whole bytes it holds.
std::string DecodeBase64(std::string_view text);
// Lines of at most 76 characters joined by CR LF when lineLength > 0, one
// line otherwise.
std::string EncodeBase64(std::string_view bytes, size_t lineLength = 76);

// RFC 2045 §6.7: "=XX" escapes (hex digits of either case), soft line breaks
// ("=" at the end of a line, trailing blanks before it allowed), and trailing
// blanks of a line dropped. A malformed escape is kept literally.
// Line breaks in the input are CR LF or LF; hard breaks come out as CR LF.
std::string DecodeQuotedPrintable(std::string_view text);
std::string EncodeQuotedPrintable(std::string_view bytes);

// RFC 2047 §4.2 "Q" encoding: like quoted-printable, but "_" stands for a
// blank and there are no line breaks.
std::string DecodeQEncoding(std::string_view text);

// RFC 2047 §4.2, §5: UTF-8 text as "Q" encoded words "=?UTF-8?Q?...?=" of
// at most maxWordLength characters each, separated by blanks, never
// splitting a character; fit for a phrase (a display name) as well as for
// unstructured text.
std::string EncodeWord(std::string_view utf8, size_t maxWordLength = 75);
// The value of an unstructured field (Subject) for the header: words of
// printable ASCII stay as written, each run of other words becomes encoded
// words. Reading it with the encoded-word decoder gives the text back.
std::string EncodeEncodedWords(std::string_view utf8, size_t maxWordLength = 75);

// Converts bytes in the named character set (any case, with the usual
// aliases: "utf8", "latin1", "iso-8859-1", "windows-1252", "us-ascii"...) to
// UTF-8. An unknown or empty charset is taken as Windows-1252 when the bytes
// are not valid UTF-8; bytes that cannot be converted become U+FFFD.
std::string ConvertToUtf8(std::string_view bytes, std::string_view charset);

bool IsValidUtf8(std::string_view bytes);

}  // namespace pelmo
