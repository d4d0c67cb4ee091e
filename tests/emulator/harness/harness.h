// Emulator harness: runs the real built images of every machine of the
// description (machines.h: "arm", "aa64", "x64", "ia32", "rv64") on Unicorn, on the CPU the
// PE Machine field names (arch.h), behind a fake UEFI firmware that records
// every call.
//
//   const emu::Image& image = emu::ImageFor("aa64");  // or ProbeFor(key); emu::Keys() lists them
//   emu::FirmwareConfig fw;                  // healthy firmware by default
//   fw.locate_status = emu::status::kNotFound;  // shape any behaviour
//   fw.layout = emu::map::kHigh;             // firmware above 4 GiB (64-bit images); any part movable
//   fw.layout.entry_sp_skew = 4;             // IA32: entered with SP 4 below the aligned value
//   emu::Machine m(image, image.arch->load_places[1].address, fw);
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
// arguments go where the image's own routines take them (System V on
// x86-64, the stack on IA32, a0-a3 on RISC-V 64); Write/Read prepare and inspect memory
// (map::kScratch is junk-filled and writable).
//
// Firmware calls follow the firmware's convention: on x86-64 the Microsoft
// one, arguments in rcx, rdx, r8, r9, the result in rax, the return address
// pushed (also by the harness before the entry point, so that it is entered
// with rsp 8 mod 16); after each call rcx, rdx, r8-r11 hold junk and junk
// fills the 32-byte shadow space above the return address, as a real
// firmware function may leave them. On IA32 cdecl: the arguments in word
// slots above the return address (the entry point's too), the result in
// eax; after each call ecx and edx hold junk and junk fills the slots of the
// arguments the function takes. The firmware need not enter an IA32 image
// with SP 16-byte aligned: the suites' places enter it at each of the four
// skews (LoadPlace::entry_sp_skew), the random worlds at any. On RISC-V 64
// a0-a3 carry the arguments, a0 the result, ra the return address; after
// each call a1-a7 and t0-t6 hold junk.
//
// Invariants checked on every run, each a violation when broken: SP aligned
// at every firmware call (8 bytes on ARM, 16 on AArch64, both x86 and RISC-V 64, before
// the return address is pushed); at the first OutputString SavedConOut,
// SavedBootServices, SavedSystemTable hold the firmware's values; the
// callee-saved registers (r4-r11; x19-x29; rbx, rbp, rdi, rsi, r12-r15;
// ebx, esi, edi, ebp; s0-s11) and SP as at entry when the entry point returns; SP
// exactly ImageEntry's frame below its entry value (on IA32 below the value
// ImageEntry aligned it to) when SelfRelocate and AppMain are entered; on ARM
// CPSR.T clear in image code; on AArch64 x18 never written and no FP/SIMD
// instruction in image code; on x86-64 and IA32 no x87, MMX, SSE or AVX
// instruction in image code (decoded from its bytes as 64-bit or 32-bit
// code), xmm0-xmm15 (on IA32 xmm0-xmm7) as seeded and the direction flag
// clear at every firmware call and at the return; on RISC-V 64 gp and tp
// never written and no F/D/Q or V instruction in image code (decoded, since
// Unicorn runs c.fld, c.fsd, c.fldsp and c.fsdsp silently with FS off);
// no write outside the
// image and the stack (so none to firmware memory); no stack
// write below SP once the writing instruction is done; no read of load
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
