// Base UEFI types of fixed width, the same on every architecture. Nothing
// here depends on pointer width: the host build of AppendDecimal includes
// this file too, and UINTN comes from firmware/<arch>/efi_arch.h.
#pragma once

using UINT8 = unsigned char;
using UINT16 = unsigned short;
using UINT32 = unsigned int;
using UINT64 = unsigned long long;
using INT32 = int;
using INT64 = long long;
using BOOLEAN = UINT8;
using CHAR16 = char16_t;

static_assert(sizeof(UINT8) == 1);
static_assert(sizeof(UINT16) == 2);
static_assert(sizeof(UINT32) == 4);
static_assert(sizeof(UINT64) == 8);
static_assert(sizeof(INT64) == 8);
static_assert(sizeof(CHAR16) == 2);

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;
