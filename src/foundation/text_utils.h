#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text and encoding helpers shared by the whole library. None keeps state, locks or logs.
//
// Wide text here is one code point per wchar_t (32 bits on this platform). The conversions stop
// at the first NUL, turn each ill-formed UTF-8 sequence and each surrogate or out-of-range wide
// character into U+FFFD, and never throw for bad input.
namespace Corvanta::StdUtil {

// The text of a failed Base64Decode (the what() of the std::runtime_error it throws).
inline constexpr const char* kBase64DecodeError = "attempt to decode a value not in base64 char set";

std::wstring Utf8ToWideString(const std::string& text);
std::wstring Utf8ToWide(const std::string& text);
// Exactly length bytes of text (a null text gives an empty result).
std::wstring Utf8ToWide(const char* text, size_t length);

std::string WideToUtf8String(const std::wstring& text);
std::string WideToUtf8(const std::wstring& text);
// Exactly length characters of text (a null text gives an empty result).
std::string WideToUtf8(const wchar_t* text, size_t length);
// A NUL-terminated text; null gives an empty result.
std::string WideToUtf8(const wchar_t* text);

// For callers that first ask for the size: a null destination returns source.size(). Otherwise
// copies up to capacity - 1 characters and a NUL and returns the characters written; capacity
// below 1 writes nothing and returns 0.
int CopyToBuffer(const std::wstring& source, wchar_t* destination, int capacity);

// Copies the whole source with its NUL and returns its length, or, when it does not fit (or
// either pointer is null), writes an empty text when it can and returns 0. Never truncates.
size_t CopyToBuffer(char* destination, size_t capacity, const char* source);

std::vector<char> ToBytes(const std::string& text);

// Whether every byte is below 0x80.
bool IsAscii(std::string_view text);
// The text with each ill-formed UTF-8 sequence written as U+FFFD, as the conversions above do;
// NULs are kept.
std::string ToWellFormedUtf8(std::string_view text);

// The value of one character of the standard base64 alphabet, or -1 for any other character.
int Base64Value(char c);

// Standard alphabet; whitespace between characters is skipped; every "=" anywhere counts as one
// byte to drop from the end. Throws std::runtime_error(kBase64DecodeError) on a character
// outside the alphabet, a last group of one character, or whitespace at the end.
std::string Base64Decode(const std::string& text);

// Two lower-case hex digits per byte; empty for null data or a length of 0.
std::string ToHexString(const uint8_t* data, size_t length);

void ReverseBytes(uint8_t* data, size_t length);

// The length to which TruncateForLog cuts a message for the log.
inline constexpr size_t kLogPayloadLimit = 1015;

// Texts over limit bytes become their first bytes and "... <truncated>", limit bytes in all for
// a limit above the mark's 15 (may cut inside a UTF-8 sequence).
std::string TruncateForLog(const std::string& text, size_t limit = kLogPayloadLimit);

// Cuts at every character of delimiters, keeping empty tokens; an empty text gives no token.
std::vector<std::string> Split(std::string text, std::string delimiters);

// The non-empty parts with separator between them.
std::string Join(const std::vector<std::string>& parts, std::string separator);

// Milliseconds as log text: "250ms", "1.5s", "1m:1s", "1d:1h:1m:1.001s", "-1s".
std::string FormatDuration(int64_t milliseconds);

}  // namespace Corvanta::StdUtil
