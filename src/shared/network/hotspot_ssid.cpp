#include "network/hotspot_ssid.hpp"

#include <cstdint>

namespace dcf::network {
namespace {

bool continuation_byte(char c) {
  return (static_cast<uint8_t>(c) & 0xC0) == 0x80;
}

// The first character (a whole UTF-8 sequence) unchanged, the rest with ASCII letters lowered.
std::string model_element(const std::string& model) {
  std::size_t first = model.empty() ? 0 : 1;
  while (first < model.size() && continuation_byte(model[first])) {
    ++first;
  }
  std::string element = model;
  for (std::size_t i = first; i < element.size(); ++i) {
    if (element[i] >= 'A' && element[i] <= 'Z') {
      element[i] = static_cast<char>(element[i] - 'A' + 'a');
    }
  }
  return element;
}

}  // namespace

HotspotSsid hotspot_ssid(const std::string& model, const std::vector<std::string>& device_ids) {
  std::string full = "Kastel";
  const auto append = [&full](const std::string& element) {
    if (!element.empty()) {
      full += "_" + element;
    }
  };
  append(model_element(model));
  for (const std::string& id : device_ids) {
    append(id);
  }
  std::size_t end = full.size();
  if (end > MAX_SSID_BYTES) {
    end = MAX_SSID_BYTES;
    while (end > 0 && continuation_byte(full[end])) {
      --end;
    }
  }
  return {full.substr(0, end), full};
}

}  // namespace dcf::network
