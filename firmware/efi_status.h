// Status values the image produces itself or compares against.
#pragma once

#include "firmware/efi_abi.h"

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;

static_assert(EFI_LOAD_ERROR == 0x80000001u);
static_assert(EFI_OUT_OF_RESOURCES == 0x80000009u);
static_assert(EFI_NOT_FOUND == 0x8000000Eu);
