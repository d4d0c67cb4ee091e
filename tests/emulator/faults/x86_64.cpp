// x86-64's planted faults: code written over memset and called with System
// V arguments (rdi, rsi, rdx, rcx) as the image's own routines are: rdi
// holds ConOut, rsi a text, rdx a value, rcx the OutputString stub, so that
// a planted routine can call the firmware with the Microsoft convention; the
// image and the firmware above 4 GiB.
#include "faults.h"

namespace faults {

namespace {

// sub rsp, N; rcx = ConOut; rdx = text; call the stub; add rsp, N; ret
std::vector<uint8_t> CallOutputString(uint8_t frame, std::vector<uint8_t> text_argument = {0x48, 0x89, 0xF2}) {
  std::vector<uint8_t> code = {0x48, 0x83, 0xEC, frame, 0x48, 0x89, 0xC8 /* mov rax, rcx */, 0x48, 0x89, 0xF9};
  code.insert(code.end(), text_argument.begin(), text_argument.end());
  code.insert(code.end(), {0xFF, 0xD0 /* call rax */, 0x48, 0x83, 0xC4, frame, 0xC3});
  return code;
}

// Two OutputString calls from one frame (push rbx; sub rsp, 0x20; rbx = the
// stub); `between` runs after the first.
std::vector<uint8_t> CallOutputStringTwice(std::vector<uint8_t> between) {
  std::vector<uint8_t> code = {0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xCB /* mov rbx, rcx */,
                               0x48, 0x89, 0xF9, 0x48, 0x89, 0xF2, 0xFF, 0xD3 /* call rbx */};
  code.insert(code.end(), between.begin(), between.end());
  code.insert(code.end(), {0x48, 0x89, 0xF2, 0xFF, 0xD3, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3});
  return code;
}

const RoutineFault kPlanted[] = {
    {"RbxNotRestored", {0xBB, 0x01, 0x00, 0x00, 0x00 /* mov ebx, 1 */, 0xC3}, "rbx is 0x00000001 on return"},
    {"RbpNotRestored", {0x31, 0xED /* xor ebp, ebp */, 0xC3}, "rbp is 0x00000000 on return"},
    {"R15NotRestored", {0x4D, 0x31, 0xFF /* xor r15, r15 */, 0xC3}, "r15 is"},
    {"RspNotRestored", {0x5A, 0x52, 0x52 /* pop rdx; push rdx; push rdx */, 0xC3}, "SP is"},
    {"MisalignedRspAtFirmwareCall", CallOutputString(0x20), "not 16-byte aligned at a call"},
    {"AlignedFirmwareCall", CallOutputString(0x28), nullptr},
    // The text in rsi, as a System V call would pass it: rdx is no text.
    {"TextInTheSystemVRegister", CallOutputString(0x28, {0x48, 0x89, 0xD2 /* mov rdx, rdx */}), "unreadable"},
    {"RcxAssumedKeptAcrossACall", CallOutputStringTwice({}), "not on ConOut"},
    {"RcxLoadedAgain", CallOutputStringTwice({0x48, 0x89, 0xF9}), nullptr},
    {"WriteBelowRsp", {0x48, 0x89, 0x44, 0x24, 0xF8 /* mov [rsp-8], rax */, 0xC3}, "write below SP"},
    {"PushAndPop", {0x50, 0x6A, 0x1A, 0x58, 0x58 /* push rax; push 0x1a; pop rax; pop rax */, 0xC3}, nullptr},
    {"DirectionFlagLeftSet", {0xFD /* std */, 0xC3}, "direction flag"},
    {"DirectionFlagCleared", {0xFD, 0xFC /* std; cld */, 0xC3}, nullptr},
    // rdi holds ConOut above 4 GiB; read through a pointer cut to 32 bits.
    {"PointerCutTo32Bits", {0x89, 0xFF /* mov edi, edi */, 0x48, 0x8B, 0x07 /* mov rax, [rdi] */, 0xC3},
     "unmapped read"},
    // Vector instructions, each with the prefixes it may carry.
    {"X87", {0xD9, 0xE8 /* fld1 */, 0xDD, 0xD8 /* fstp st0 */, 0xC3}, "x87 instruction"},
    {"X87Wait", {0x9B /* fwait */, 0xC3}, "x87 instruction"},
    {"Mmx", {0x0F, 0x77 /* emms */, 0xC3}, "MMX/SSE instruction"},
    {"SseMove", {0x0F, 0x28, 0xF0 /* movaps xmm6, xmm0 */, 0xC3}, "MMX/SSE instruction"},
    // The same move seen a second way: xmm6 no longer holds its seeded value.
    {"XmmChanged", {0x0F, 0x28, 0xF0, 0xC3}, "xmm6 is 0xf00df00d00000000"},
    {"SseScalarWithRep", {0xF3, 0x0F, 0x10, 0xC1 /* movss xmm0, xmm1 */, 0xC3}, "MMX/SSE instruction"},
    {"Sse2IntegerWithRex", {0x66, 0x45, 0x0F, 0xEF, 0xFF /* pxor xmm15, xmm15 */, 0xC3}, "MMX/SSE instruction"},
    {"Ssse3", {0x66, 0x0F, 0x38, 0x00, 0xC0 /* pshufb xmm0, xmm0 */, 0xC3}, "SSE instruction"},
    {"Sse41", {0x66, 0x0F, 0x3A, 0x22, 0xC0, 0x00 /* pinsrd xmm0, eax, 0 */, 0xC3}, "SSE instruction"},
    {"MxcsrStore", {0x0F, 0xAE, 0x1E /* stmxcsr [rsi] */, 0xC3}, "x87/SSE state instruction"},
    {"FxSave", {0x0F, 0xAE, 0x06 /* fxsave [rsi] */, 0xC3}, "x87/SSE state instruction"},
    {"XsaveC", {0x0F, 0xC7, 0x26 /* xsavec [rsi] */, 0xC3}, "x87/SSE state instruction"},
    // REX before 66 is ignored, but 66 0F EF is still PXOR.
    {"MisplacedRex", {0x48, 0x66, 0x0F, 0xEF, 0xC0 /* pxor xmm0, xmm0 */, 0xC3}, "MMX/SSE instruction"},
    {"AvxVex2", {0xC5, 0xF8, 0x77 /* vzeroupper */, 0xC3}, "AVX instruction"},
    {"AvxVex3", {0xC4, 0xE1, 0x7A, 0x6F, 0xC0 /* vmovdqu xmm0, xmm0 */, 0xC3}, "AVX instruction"},
    {"Avx512", {0x62, 0xF1, 0x7C, 0x48, 0x28, 0xC1 /* vmovaps zmm0, zmm1 */, 0xC3}, "AVX-512 instruction"},
    // General-register instructions beside the vector opcodes.
    {"GeneralNeighbours",
     {0x0F, 0x1F, 0x00 /* nop [rax] */, 0x48, 0x0F, 0xAF, 0xC0 /* imul rax, rax */, 0x0F, 0xAE, 0xE8 /* lfence */,
      0x0F, 0xC3, 0x06 /* movnti [rsi], eax */, 0x0F, 0x18, 0x06 /* prefetchnta [rsi] */, 0x66, 0x0F, 0x1F, 0x44, 0x00,
      0x00 /* nop word */, 0x8F, 0xC0 /* pop rax */, 0x50 /* push rax */, 0x0F, 0xC7, 0x0E /* cmpxchg8b [rsi] */, 0xC3},
     nullptr},
};

emu::CallResult Run(emu::Edition edition, const std::vector<uint8_t>& code) {
  const emu::MemoryLayout l = Layout("x64", 2);
  return RunOverMemset("x64", edition, 2, code, {l.con_out, kText, 0x5EED, l.firmware_code /* OutputString */});
}

}  // namespace

const MachineFaults& machines::x64() {
  static const MachineFaults faults{
      // push rdi, rsi, rdx, rcx with a nop in place of push rdx
      .frame = {0, 0x51525657u, 0x51905657u},
      .routines = {std::begin(kPlanted), std::end(kPlanted)},
      .run = Run,
      .jump_to_argument = {0xFF, 0xE7 /* jmp rdi */},
      .ret = {0xC3 /* ret */},
  };
  return faults;
}

}  // namespace faults
