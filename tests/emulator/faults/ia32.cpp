// IA32's planted faults: code written over memset and called with cdecl
// arguments on the stack as the image's own routines are: [esp + 4] ConOut,
// [esp + 8] a text, [esp + 12] a value, [esp + 16] the OutputString stub;
// the image at the top of the 32-bit space. A direct call enters with esp
// 12 mod 16, so a routine that takes 12 bytes (or 28) calls the firmware
// aligned.
#include "faults.h"

namespace faults {

namespace {

// sub esp, N; the slots = ConOut, text; call the stub; add esp, N; ret
std::vector<uint8_t> CallOutputString32(uint8_t frame) {
  return {0x83, 0xEC, frame, 0x8B, 0x44, 0x24, static_cast<uint8_t>(frame + 4) /* mov eax, [esp+N+4] */,
          0x89, 0x04, 0x24 /* mov [esp], eax */, 0x8B, 0x44, 0x24, static_cast<uint8_t>(frame + 8),
          0x89, 0x44, 0x24, 0x04 /* mov [esp+4], eax */,
          0xFF, 0x54, 0x24, static_cast<uint8_t>(frame + 16) /* call [esp+N+16] */, 0x83, 0xC4, frame, 0xC3};
}

// In a frame of push ebx and sub esp, 8: the slots = ConOut, text (by way
// of eax and ecx).
const std::vector<uint8_t> kWriteSlots = {0x8B, 0x44, 0x24, 0x10 /* mov eax, [esp+16] */, 0x89, 0x04, 0x24,
                                          0x8B, 0x4C, 0x24, 0x14 /* mov ecx, [esp+20] */, 0x89, 0x4C, 0x24, 0x04};

// Two OutputString calls from that frame, ebx the stub, the slots written
// once; `between` runs after the first.
std::vector<uint8_t> CallOutputStringTwice32(std::vector<uint8_t> between) {
  std::vector<uint8_t> code = {0x53, 0x83, 0xEC, 0x08, 0x8B, 0x5C, 0x24, 0x1C /* mov ebx, [esp+28] */};
  code.insert(code.end(), kWriteSlots.begin(), kWriteSlots.end());
  code.insert(code.end(), {0xFF, 0xD3 /* call ebx */});
  code.insert(code.end(), between.begin(), between.end());
  code.insert(code.end(), {0xFF, 0xD3, 0x83, 0xC4, 0x08, 0x5B, 0xC3});
  return code;
}

const RoutineFault kPlanted[] = {
    {"EbxNotRestored", {0xBB, 0x01, 0x00, 0x00, 0x00 /* mov ebx, 1 */, 0xC3}, "ebx is 0x00000001 on return"},
    {"EsiNotRestored", {0x31, 0xF6 /* xor esi, esi */, 0xC3}, "esi is 0x00000000 on return"},
    {"EdiNotRestored", {0x31, 0xFF /* xor edi, edi */, 0xC3}, "edi is 0x00000000 on return"},
    {"EbpNotRestored", {0x31, 0xED /* xor ebp, ebp */, 0xC3}, "ebp is 0x00000000 on return"},
    {"EspNotRestored", {0x5A, 0x52, 0x52 /* pop edx; push edx; push edx */, 0xC3}, "SP is"},
    {"MisalignedEspAtFirmwareCall", CallOutputString32(0x08), "not 16-byte aligned at a call"},
    {"AlignedFirmwareCall", CallOutputString32(0x0C), nullptr},
    // Arguments in ecx and edx, as a fastcall would pass them: the slots hold junk.
    {"RegisterArgumentsToTheFirmware",
     {0x83, 0xEC, 0x0C, 0x8B, 0x4C, 0x24, 0x10 /* mov ecx, [esp+16] */, 0x8B, 0x54, 0x24, 0x14 /* mov edx, [esp+20] */,
      0xFF, 0x54, 0x24, 0x1C, 0x83, 0xC4, 0x0C, 0xC3},
     "not on ConOut"},
    {"ArgumentSlotTrustedAfterACall", CallOutputStringTwice32({}), "not on ConOut"},
    {"ArgumentSlotsWrittenAgain", CallOutputStringTwice32(kWriteSlots), nullptr},
    // ecx is the firmware's to change: the text kept in it across a call.
    {"EcxAssumedKeptAcrossACall",
     CallOutputStringTwice32({0x8B, 0x44, 0x24, 0x10, 0x89, 0x04, 0x24 /* ConOut's slot again */,
                              0x89, 0x4C, 0x24, 0x04 /* mov [esp+4], ecx: the text it held */}),
     "unreadable"},
    {"WriteBelowEsp", {0x89, 0x44, 0x24, 0xFC /* mov [esp-4], eax */, 0xC3}, "write below SP"},
    {"PushAndPop", {0x50, 0x6A, 0x1A, 0x58, 0x58 /* push eax; push 0x1a; pop eax; pop eax */, 0xC3}, nullptr},
    {"DirectionFlagLeftSet", {0xFD /* std */, 0xC3}, "direction flag"},
    {"DirectionFlagCleared", {0xFD, 0xFC /* std; cld */, 0xC3}, nullptr},
    {"X87", {0xD9, 0xE8 /* fld1 */, 0xDD, 0xD8 /* fstp st0 */, 0xC3}, "x87 instruction"},
    {"Mmx", {0x0F, 0x77 /* emms */, 0xC3}, "MMX/SSE instruction"},
    {"SseMove", {0x0F, 0x28, 0xC8 /* movaps xmm1, xmm0 */, 0xC3}, "MMX/SSE instruction"},
    // The same move seen a second way: xmm1 no longer holds its seeded value.
    {"XmmChanged", {0x0F, 0x28, 0xC8, 0xC3}, "xmm1 is 0xf00df00d00000000"},
    // 40 is INC EAX here, no REX prefix: the SSE move is the next instruction.
    {"SseAfterInc", {0x40 /* inc eax */, 0x66, 0x0F, 0xEF, 0xC0 /* pxor xmm0, xmm0 */, 0xC3},
     "MMX/SSE instruction 66 0f ef c0"},
    {"AvxVex2", {0xC5, 0xF8, 0x77 /* vzeroupper */, 0xC3}, "AVX instruction"},
    {"Avx512", {0x62, 0xF1, 0x7C, 0x48, 0x28, 0xC1 /* vmovaps zmm0, zmm1 */, 0xC3}, "AVX-512 instruction"},
    // General-register instructions beside the vector opcodes; BOUND shares
    // 62 with EVEX and follows an INC, which a 64-bit reading takes for REX.
    {"GeneralNeighbours",
     {0x56 /* push esi */, 0x8B, 0x74, 0x24, 0x0C /* mov esi, [esp+12]: the text */, 0xC7, 0x46, 0x04, 0xFF, 0xFF,
      0xFF, 0x7F /* mov dword [esi+4], 0x7fffffff */, 0x8B, 0x06 /* mov eax, [esi] */, 0x40 /* inc eax */,
      0x62, 0x06 /* bound eax, [esi] */, 0x48 /* dec eax */, 0x0F, 0x1F, 0x00 /* nop [eax] */, 0x0F, 0xAF,
      0xC0 /* imul eax, eax */, 0x0F, 0xAE, 0xE8 /* lfence */, 0x0F, 0xC3, 0x06 /* movnti [esi], eax */, 0x0F, 0x18,
      0x06 /* prefetchnta [esi] */, 0x8F, 0xC0 /* pop eax */, 0x50 /* push eax */,
      0x0F, 0xC7, 0x0E /* cmpxchg8b [esi] */, 0x5E /* pop esi */, 0xC3},
     nullptr},
};

emu::CallResult Run(emu::Edition edition, const std::vector<uint8_t>& code) {
  const emu::MemoryLayout l = Layout("ia32", 3);
  return RunOverMemset("ia32", edition, 3, code, {l.con_out, kText, 0x5EED, l.firmware_code /* OutputString */});
}

}  // namespace

const MachineFaults& machines::ia32() {
  static const MachineFaults faults{
      // sub esp, 12 in place of sub esp, 16 below the aligned esp
      .frame = {6, 0xE810EC83u, 0xE80CEC83u},
      .routines = {std::begin(kPlanted), std::end(kPlanted)},
      .run = Run,
      .jump_to_argument = {0xFF, 0x64, 0x24, 0x04 /* jmp [esp+4] */},
      .ret = {0xC3 /* ret */},
  };
  return faults;
}

}  // namespace faults
