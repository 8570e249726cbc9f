#pragma once
// What a filter rule does with a message it matches, and where in the
// message it looks. The values are stored as one byte; the names are the
// ones written in filter files and shown in the editor, in value order.

#include <array>
#include <cstdint>
#include <string_view>

namespace pelmo {

enum class TFilterAction : std::uint8_t { None = 0, Accept = 1, Reject = 2 };

enum class TFilterSection : std::uint8_t {
  None = 0,
  From = 1,
  To = 2,
  Subject = 3,
  Received = 4,
  ReplyTo = 5,
  HeaderPresent = 6,
  Body = 7,
  Attachment = 8,
  CC = 9,
  AnyHeader = 10,
  ReceivedIp = 11,
};

inline constexpr std::array<std::string_view, 3> kFilterActionNames = {"None", "Accept", "Reject"};
inline constexpr std::array<std::string_view, 12> kFilterSectionNames = {
    "None", "From",       "To",   "Subject",    "Received", "Reply To",
    "Header Present", "Body", "Attachment", "CC", "Present In Any Header", "Received IP"};

inline std::string_view FilterActionName(TFilterAction a) { return kFilterActionNames[static_cast<size_t>(a)]; }
inline std::string_view FilterSectionName(TFilterSection s) { return kFilterSectionNames[static_cast<size_t>(s)]; }

// Exact, case-sensitive lookup of a name; None when it is not one.
TFilterAction FilterActionFromName(std::string_view name);
TFilterSection FilterSectionFromName(std::string_view name);

}  // namespace pelmo
