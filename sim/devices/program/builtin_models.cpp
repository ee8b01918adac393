#include "sim/devices/program/builtin_models.hpp"

#include "sim/comm_module/station_services.hpp"
#include "sim/devices/loopback_model.hpp"
#include "sim/mfrc522/model.hpp"
#include "sim/stm32/board_model.hpp"

namespace dcf::sim {

void register_builtin_models(ModelRegistry& registry) {
  registry.add("loopback", [](const ModelOptions& options) {
    return std::make_unique<LoopbackModel>(options);
  });
  registry.add("stm32", [](const ModelOptions& options) {
    return std::make_unique<Stm32BoardModel>(options);
  });
  registry.add("comm_module", [](const ModelOptions& options) {
    return std::make_unique<StationModuleModel>(options);
  });
  registry.add("mfrc522", [](const ModelOptions& options) {
    return std::make_unique<mfrc522::Mfrc522Model>(options);
  });
}

}  // namespace dcf::sim
