#include "sim/devices/program/builtin_models.hpp"

#include <cstdio>
#include <cstdlib>

#include "sim/comm_module/car/scenario.hpp"
#include "sim/comm_module/station_services.hpp"
#include "sim/devices/loopback_model.hpp"
#include "sim/mfrc522/model.hpp"
#include "sim/modem/modem_model.hpp"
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
    auto model = std::make_unique<StationModuleModel>(options);
    // The car of the scenario file named by DCF_SIM_CAR; without it, or with a bad one, the
    // module runs without a car.
    if (const char* path = std::getenv("DCF_SIM_CAR"); path != nullptr && *path != '\0') {
      try {
        model->services().load_car(car::load_scenario(path), *model);
      } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "dcf_device_sim: car scenario refused: %s\n", e.what());
      }
    }
    return model;
  });
  registry.add("mfrc522", [](const ModelOptions& options) {
    return std::make_unique<mfrc522::Mfrc522Model>(options);
  });
  registry.add("modem", [](const ModelOptions& options) {
    return std::make_unique<modem::ModemModel>(options);
  });
}

}  // namespace dcf::sim
