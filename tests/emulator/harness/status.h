// UEFI status values the tests speak of (32-bit: the error bit is bit 31).
#pragma once

#include <cstdint>

namespace emu::status {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kLoadError = 0x80000001u;
constexpr uint32_t kInvalidParameter = 0x80000002u;
constexpr uint32_t kUnsupported = 0x80000003u;
constexpr uint32_t kDeviceError = 0x80000007u;
constexpr uint32_t kOutOfResources = 0x80000009u;
constexpr uint32_t kNotFound = 0x8000000Eu;
constexpr uint32_t kAccessDenied = 0x8000000Fu;
}  // namespace emu::status
