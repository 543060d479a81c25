#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace Corvanta::Ipc {

// CRC-32 (IEEE 802.3, as zlib computes it) of the message bytes; 0 for no bytes. It goes into
// the message log lines so that a logged message can be matched with the bytes on the wire.
uint32_t ComputeCrc32(const std::vector<char>& message);

// A JSON value as it may appear in a log line: written as JSON text with the string, number or
// boolean value of every member named "AccessToken", "IdToken", "Password", "password",
// "SessionUri" or "SignedUrl", at any depth, masked, and cut to the log's length. Writing stops
// soon after the cut, so a value of any size costs little.
std::string MaskedJsonForLog(const Json::Value& value);

// The message as it may appear in a log line: parsed as JSON, secrets masked, written as JSON
// text and cut to the log's length. A message that is not JSON gives an empty text, so that
// nothing unmasked can reach the log.
std::string PrepareMessageForLog(const std::vector<char>& message);

}  // namespace Corvanta::Ipc
