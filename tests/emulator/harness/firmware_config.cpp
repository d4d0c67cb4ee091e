#include "firmware_config.h"

namespace emu {

void FirmwareConfig::SetLoadOptions(std::vector<uint8_t> bytes, uint32_t size) {
  load_options_bytes = std::move(bytes);
  load_options_size = size;
  load_options_null = false;
}

void FirmwareConfig::SetLoadOptionsText(const std::u16string& text, bool with_nul) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  if (with_nul) bytes.insert(bytes.end(), {0, 0});
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  SetLoadOptions(std::move(bytes), size);
}

}  // namespace emu
