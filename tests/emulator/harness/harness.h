// Emulator harness: runs the real built images of every machine of the
// description (machines.h, emu::Keys()), classic and NX (emu::Edition), on
// Unicorn, on the CPU the PE Machine field names (arch.h, one
// arch_<folder>.cpp per machine), behind a fake UEFI firmware that records
// every call. It loads an image as a firmware's loader does (image.h): each
// section copied to its RVA from its file offset, the rest of SizeOfImage
// zero, the pages given the rights a strict firmware gives them.
//
//   const emu::Image& image = emu::ImageFor(key, emu::Edition::Nx);  // or ProbeFor
//   emu::FirmwareConfig fw;                  // healthy firmware by default
//   fw.locate_status = emu::status::kNotFound;  // shape any behaviour
//   fw.layout = emu::map::kHigh;             // firmware above 4 GiB (64-bit images); any part movable
//   fw.layout.entry_sp_skew = 4;             // entered with SP 4 below the aligned value, where the CPU allows it
//   emu::Machine m(image, emu::LoadPlacesFor(key, emu::Edition::Nx)[1].address, fw);
//   emu::RunResult r = m.RunImage();
//   // r.calls: every firmware call in order (Service, args, GUID, text, result)
//   // r.Console(): the OutputString pieces; r.exited / r.exit_status;
//   // r.returned / r.return_value: the entry point came back (load error, or
//   //   FirmwareConfig::exit_returns); r.violations: invariants broken;
//   // r.stop_reason: a fault, trap stub or the instruction limit.
//   // r.Clean() is true when neither holds anything. Statuses are in the
//   // image's width: compare with m.arch().Status(emu::status::kNotFound).
//
// Direct calls: m.Call(m.Symbol("memset"), {dst, 0x141, 8}) returns a
// CallResult with the result register and the traced data accesses; the
// arguments go where the image's own routines take them (Arch::routine_args,
// or the stack); Write/Read prepare and inspect memory as the loader may,
// whatever the rights (map::kScratch is junk-filled and writable).
//
// Firmware calls follow the firmware's convention, as each CPU's file
// describes it: the arguments in Arch::args (or word slots above the return
// address), the result in Arch::result, the return address in the link
// register or pushed (also by the harness before the entry point); after
// each call the registers of Arch::clobbered_by_calls hold junk, and junk
// fills the shadow space and the argument slots a function owns, as a real
// firmware function may leave them. Where the firmware need not enter the
// image with SP aligned as at its calls, the suites' places enter it at
// each skew (LoadPlace::entry_sp_skew), the random worlds at any.
//
// Invariants checked on every run, each a violation when broken: the page
// rights of the image (Image::regions: the NX images' headers and .sbat
// read-only, .text not writable, .data not executable; a classic image one
// part with every right), a write without write or a fetch without execute
// refused by Unicorn at its address and ending the run, and the firmware's
// own stores for the image (interfaces it is asked to store) bound by them
// too; SP aligned
// to Arch::call_sp_alignment at every firmware call (before the return
// address is pushed); at the first OutputString SavedConOut,
// SavedBootServices, SavedSystemTable hold the firmware's values; the
// callee-saved registers (Arch::callee_saved) and SP as at entry when the
// entry point returns; SP exactly ImageEntry's frame below its entry value
// (or below the value ImageEntry aligned it to) when SelfRelocate and
// AppMain (a probe's __wrap_AppMain) are entered; the CPU's own checks on every image instruction and
// at every firmware call (Arch::check_instruction, check_state: the state
// and instructions the image must leave alone, in arch_<folder>.cpp); no
// write outside the image and the stack (so none to firmware memory); no
// stack write below SP once the writing instruction is done; no read of load
// options outside [LoadOptions, +LoadOptionsSize); no unmapped access; no
// data access that is not aligned to its size; no call of any firmware slot
// the fake does not serve; FreePool given only a live converted text; the
// instruction limit.
//
// The fake lays the UEFI tables out from the standard's offsets for 32-bit
// and 64-bit words on its own (fake_firmware.cpp); it shares no header with
// the image. Every byte of its memory that no field holds is junk
// (FirmwareConfig::junk_seed), so that a field read at the wrong width shows.
//
// A Machine runs on its thread's Emulator for the CPU (emulator.h), reused
// from machine to machine and put back to what a fresh engine gives; the
// fuzz.Machines/ReusedEmulator test holds it to that.
#pragma once

#include "arch.h"
#include "elf_symbols.h"
#include "emulator.h"
#include "firmware_config.h"
#include "guid.h"
#include "image.h"
#include "machine.h"
#include "machines.h"
#include "memory_map.h"
#include "records.h"
#include "status.h"
