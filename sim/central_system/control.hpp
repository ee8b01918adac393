#pragma once

#include <chrono>

// What the central system's control interface and its clients agree on. The messages are those
// of the device simulator's control requests (platform/sim), on a socket of its own.
namespace dcf::sim::central_system {

// The control socket's name in the program's folder.
inline constexpr const char* kControlSocketName = "central_system.sock";
// The file in the program's folder that holds the port it listens on.
inline constexpr const char* kPortFileName = "port";
// The record file's default name in the program's folder.
inline constexpr const char* kRecordFileName = "record.jsonl";

// How long a call waits for the charge point's answer unless told otherwise, and at most.
inline constexpr std::chrono::milliseconds kDefaultCallPatience = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kLongestCallPatience = std::chrono::seconds(60);
// How long a client of the control socket waits for any answer: the longest call and more.
inline constexpr std::chrono::milliseconds kControlPatience =
    kLongestCallPatience + std::chrono::seconds(10);

}  // namespace dcf::sim::central_system
