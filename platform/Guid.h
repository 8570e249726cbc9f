#pragma once
#include <string>

namespace pelmo {

// A new random (version 4) GUID in its usual text form in braces, upper-case
// hexadecimal: "{8F2C1A3E-5B7D-4E21-9C0A-1D2E3F405162}".
std::string NewGuidText();

}  // namespace pelmo
