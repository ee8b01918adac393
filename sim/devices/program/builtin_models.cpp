#include "sim/devices/program/builtin_models.hpp"

#include "sim/devices/loopback_model.hpp"
#include "sim/mfrc522/model.hpp"

namespace dcf::sim {

void register_builtin_models(ModelRegistry& registry) {
  registry.add("loopback", [](const ModelOptions& options) {
    return std::make_unique<LoopbackModel>(options);
  });
  registry.add("mfrc522", [](const ModelOptions& options) {
    return std::make_unique<mfrc522::Mfrc522Model>(options);
  });
}

}  // namespace dcf::sim
