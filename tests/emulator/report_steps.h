// Firmware calls rendered as short readable lines, so that a scenario table
// states the expected run as the ordered list of what the image must do.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace steps {

// Handles, GUIDs and device paths by name ("image", "loaded-image", "boot"),
// image-chosen interface slots left out, BOOLEANs in their defined bits, and FreePool of the latest
// conversion as "FreePool(text#n)".
std::vector<std::string> Render(const emu::RunResult& run);
std::string Out(const std::u16string& text);  // an OutputString line
using emu::Quote;
std::string Hex(uint64_t value);

// The lines a default firmware sees before the boot-image stage: greeting,
// revision 2.7, the ACPI 2.0 and SMBIOS table lines.
std::vector<std::string> DefaultPrefix();
// The load-options line for no options.
std::vector<std::string> NoOptionsLine();
// The NX image's hold after the report, the boot manager having started it:
// the shell check, the earlier keys dropped, the 30 s timer, the line, the
// wait, ended by a key (then read) or by the timer, and the timer closed.
std::vector<std::string> Hold(bool key);

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts);

}  // namespace steps
