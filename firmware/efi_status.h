// Status values the image produces itself or compares against. The error
// bit is the top bit of UINTN, so the values differ by width.
#pragma once

#include "firmware/efi_abi.h"

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_ERROR_BIT = EFI_STATUS{1} << (8 * sizeof(EFI_STATUS) - 1);
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;

static_assert(EFI_LOAD_ERROR == ByWidth(0x80000001, 0x8000000000000001));
static_assert(EFI_NOT_READY == ByWidth(0x80000006, 0x8000000000000006));
static_assert(EFI_OUT_OF_RESOURCES == ByWidth(0x80000009, 0x8000000000000009));
static_assert(EFI_NOT_FOUND == ByWidth(0x8000000E, 0x800000000000000E));
