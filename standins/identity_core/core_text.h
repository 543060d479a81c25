#pragma once

// Text conversions of the identity core (wchar_t holds one code point here).

#include <string>

namespace Corvanta::PellixServices::CoreDetail {

std::string ToUtf8(const std::wstring& text);
// Ill-formed sequences become U+FFFD.
std::wstring FromUtf8(const std::string& text);
std::string Hex(const std::string& bytes);

}  // namespace Corvanta::PellixServices::CoreDetail
