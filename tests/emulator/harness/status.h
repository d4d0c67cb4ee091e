// UEFI status values the tests speak of, spelled with the error bit in bit
// 63; Arch::Status narrows them for a 32-bit image (error bit in bit 31).
#pragma once

#include <cstdint>

namespace emu::status {
constexpr uint64_t kError = uint64_t{1} << 63;
constexpr uint64_t kSuccess = 0;
constexpr uint64_t kLoadError = kError | 1;
constexpr uint64_t kInvalidParameter = kError | 2;
constexpr uint64_t kUnsupported = kError | 3;
constexpr uint64_t kNotReady = kError | 6;
constexpr uint64_t kDeviceError = kError | 7;
constexpr uint64_t kOutOfResources = kError | 9;
constexpr uint64_t kNotFound = kError | 14;
constexpr uint64_t kAccessDenied = kError | 15;
}  // namespace emu::status
