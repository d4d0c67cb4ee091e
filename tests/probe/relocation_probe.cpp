// Test-only: an initialised pointer makes the link emit one relative entry
// (R_ARM_RELATIVE, R_AARCH64_RELATIVE, R_X86_64_RELATIVE). The harness checks
// that the image's self-relocation fixed it up.
#include "firmware/efi_types.h"

extern "C" {
__attribute__((used)) UINT32 RelocationProbeTarget = 0x5EED;
__attribute__((used)) UINT32 *RelocationProbePointer = &RelocationProbeTarget;
}
