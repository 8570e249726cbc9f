#pragma once
// Reading the values of header fields (RFC 5322 §3 with the obsolete syntax
// of §4 that real mail still uses, RFC 2047 encoded words, RFC 2045/2231
// parameters). Parsers are plain functions over the field's value; they never
// throw on bad input: what cannot be read is skipped or left empty.
// Each grammar has its own header; this one brings them together with the
// unfolding every field value goes through first.

#include <string>
#include <string_view>

#include "protocol/AddressList.h"
#include "protocol/MailDate.h"
#include "protocol/MimeFields.h"

namespace pelmo {

// RFC 5322 §2.2.3: removes every CR LF (or bare LF) that is followed by a
// blank or tab; the blank stays.
std::string UnfoldHeaderValue(std::string_view value);

}  // namespace pelmo
