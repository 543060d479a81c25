#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace Corvanta::Ipc {

// The fixed header in front of every message on a loopback connection. It is read into and
// written from this struct as raw bytes, so its layout is the wire layout (little-endian).
struct MessageHeader {
    uint64_t headerSize;
    uint64_t messageSize;
    uint32_t flag;
    char version[32];
    uint8_t padding[4];
};

static_assert(std::endian::native == std::endian::little, "the frame is little-endian");
static_assert(sizeof(MessageHeader) == 56);
static_assert(offsetof(MessageHeader, messageSize) == 8);
static_assert(offsetof(MessageHeader, flag) == 16);
static_assert(offsetof(MessageHeader, version) == 20);
static_assert(offsetof(MessageHeader, padding) == 52);

inline constexpr uint64_t kMessageHeaderSize = sizeof(MessageHeader);
inline constexpr const char* kMessageVersion = "1.0";

// Flag bits sent by a product.
inline constexpr uint32_t kFlagReplyWanted = 1;
inline constexpr uint32_t kFlagEventPoll = 2;
// Flag sent by the library on the reply to an event poll that found no event; other replies
// carry none.
inline constexpr uint32_t kFlagNoEvent = 4;

// Largest message accepted from a peer. The protocol's largest messages (configurations,
// profile and user information, tokens) are a few kilobytes; the bound keeps a corrupt or
// hostile size field from making the server allocate, and the request service parse, far more.
inline constexpr uint64_t kMaxMessageSize = 1024 * 1024;
// Largest message accepted by the event server, which ignores the messages of the frames it is
// sent: a product sends it empty polls.
inline constexpr uint64_t kMaxEventMessageSize = 4096;

// A header of 56, message size 0, flag 0 and version "1.0", every other byte zero.
MessageHeader MakeMessageHeader();

}  // namespace Corvanta::Ipc
