// Emulator harness: runs the real built image (build/bootreport.efi) on
// Unicorn, ARM A32, behind a fake UEFI firmware that records every call.
//
//   const emu::Image& image = emu::ShippingImage();   // or emu::ProbeImage()
//   emu::FirmwareConfig fw;                  // healthy firmware by default
//   fw.locate_status = emu::status::kNotFound;  // shape any behaviour
//   emu::Machine m(image, emu::map::kLoadAddresses[1], fw);
//   emu::RunResult r = m.RunImage();
//   // r.calls: every firmware call in order (Service, args, GUID, text, result)
//   // r.Console(): the OutputString pieces; r.exited / r.exit_status;
//   // r.returned / r.return_value: the entry point came back (load error, or
//   //   FirmwareConfig::exit_returns); r.violations: invariants broken;
//   // r.stop_reason: a fault, trap stub or the instruction limit.
//   // r.Clean() is true when neither holds anything.
//
// Direct calls: m.Call(m.Symbol("memset"), {dst, 0x141, 8}) returns a
// CallResult with r0 and the traced data accesses; Write/Read prepare and
// inspect memory (map::kScratch is junk-filled and writable).
//
// Invariants checked on every run, each a violation when broken: SP 8-byte
// aligned at every firmware call; at the first OutputString SavedConOut,
// SavedBootServices, SavedSystemTable hold the firmware's values; r4-r11 and
// SP as at entry when the entry point returns; SP exactly 16 below its entry
// value when SelfRelocate and AppMain are entered; CPSR.T clear in image
// code; no write outside the image and the stack (so none to firmware
// memory); no read of load options outside [LoadOptions, +LoadOptionsSize);
// no unmapped access; no data access that is not aligned to its size; no call of any firmware slot the fake does not serve;
// FreePool given only a live converted text; the instruction limit.
//
// The fake lays the UEFI tables out from the standard's 32-bit offsets on
// its own (fake_firmware.cpp); it shares no header with the image.
#pragma once

#include "elf_symbols.h"
#include "firmware_config.h"
#include "guid.h"
#include "image.h"
#include "machine.h"
#include "memory_map.h"
#include "records.h"
#include "status.h"
