// The memory routines compiled code expects, under their standard names.
// One byte per step: no word-wide path, no alignment handling. Counts are
// size_t, pointer-width on every architecture; nothing here knows the firmware.
#pragma once

using size_t = __SIZE_TYPE__;

extern "C" {
int memcmp(const void *First, const void *Second, size_t Count);
void *memmove(void *Destination, const void *Source, size_t Count);
void *memcpy(void *Destination, const void *Source, size_t Count);
void *memset(void *Destination, int Value, size_t Count);
}
