/*
 * Keeps the three load-option fields in step: each setter fills bytes, size and null flag
 * together.
 */
#include "firmware_config.h"

#include "text.h"

namespace emu {

void FirmwareConfig::SetLoadOptions(std::vector<uint8_t> bytes, uint32_t size) {
  load_options_bytes = std::move(bytes);
  // The size may differ from the byte count, so options can misstate their length.
  load_options_size = size;
  load_options_null = false;
}

void FirmwareConfig::SetLoadOptionsText(const std::u16string& text, bool with_nul) {
  std::vector<uint8_t> bytes = Units(text);
  if (with_nul) bytes.insert(bytes.end(), {0, 0});
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  SetLoadOptions(std::move(bytes), size);
}

}  // namespace emu
