// The window that a cut-mode fuzz input asks for, read from its first four bytes; shared by the
// fuzz target and the test that replays its findings through the tool.
#pragma once

#include "tscarve.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kCutHeaderSize = 4;

// Byte 0: start in steps of 250 ms (negative too); byte 1: length in steps of 100 ms;
// byte 2: below 0x80 automatic selection, else stream (byte & 7); byte 3: offset in steps of
// 100 ms, its two top values at the ends of the 64-bit range.
inline CutRequest cut_request_from(const uint8_t *header) {
  CutRequest request{};
  request.startMs = static_cast<int8_t>(header[0]) * 250;
  request.durationMs = header[1] * 100;
  request.streamIndex = header[2] < 0x80 ? -1 : (header[2] & 7);
  if (header[3] == 0xff) request.offsetMs = INT64_MAX;
  else if (header[3] == 0xfe) request.offsetMs = INT64_MIN;
  else request.offsetMs = static_cast<int8_t>(header[3]) * 100;
  return request;
}

// The same request as the tool's arguments after MRI.
inline std::vector<std::string> cut_arguments(const CutRequest &request) {
  return {std::to_string(request.startMs), std::to_string(request.durationMs),
          std::to_string(request.streamIndex), std::to_string(request.offsetMs)};
}
