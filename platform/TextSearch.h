#pragma once
// Case-insensitive search over byte text in the Windows-1252 code page: the
// bytes are compared through UpperTable(), so the accented letters fold as
// well as A to Z. Filter rules, header tests and the log's word filter all
// search this way. An empty needle is never found: a rule with an empty
// search text or an account without an address must not match every text.

#include <cstddef>
#include <string_view>

namespace pelmo {

// Position (0-based) of the first occurrence of needle in haystack, or npos.
std::size_t FindText(std::string_view haystack, std::string_view needle);

// Whether needle occurs anywhere in haystack.
bool ContainsText(std::string_view haystack, std::string_view needle);

// Whether haystack begins with needle.
bool StartsWithText(std::string_view haystack, std::string_view needle);

}  // namespace pelmo
