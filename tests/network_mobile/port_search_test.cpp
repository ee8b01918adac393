// The driver's search for the modem's AT port among the serial ports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "network/mobile/at_command.hpp"
#include "platform/serial/port_list.hpp"
#include "sim/modem/usb_tty_tree.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/network_mobile/driver_world.hpp"
#include "tests/network_mobile/step_clock.hpp"
#include "toolbox/errors.hpp"

namespace dcf::network::mobile {
namespace {

namespace fs = std::filesystem;
using sim::modem::UsbSerialPort;
using testing::DriverWorld;
using testing::StepClock;
using testing::TestDriver;

// A tree of serial ports standing for /sys and /dev.
struct PortTree {
  dcf::testing::TempDir dir{"dcf-ports"};
  fs::path root = dir.path();

  void add(const UsbSerialPort& port) const {
    sim::modem::add_usb_serial_port(root / "sys", port);
    fs::create_directories(root / "dev");
    std::ofstream(root / "dev" / port.name).put('\0');
  }
  std::string dev(const std::string& name) const { return (root / "dev" / name).string(); }
};

UsbSerialPort at_port(const std::string& name, int number) {
  return {name, "LTE Module", "Mobile AT Interface", number};
}

struct PortSearchTest : ::testing::Test {
  DriverWorld world;
  StepClock clock;
  platform::ScopedClock scoped{clock};
  log::Logger& logger = log::LogHandler::instance().get_logger("A7672E");
  dcf::testing::LogCapture capture{"A7672E", log::INFO};
  TestDriver driver;  // on the simulator's lines; the ports are looked for in each row's tree
  PortTree tree;
  dcf::testing::ScopedSimDir roots{tree.root.string()};
};

TEST_F(PortSearchTest, TheFirstMatchingPortInTextOrder) {
  struct Row {
    const char* name;
    std::vector<UsbSerialPort> ports;
    std::string found;
  } rows[] = {
      {"ttyUSB3 and ttyUSB2",
       {at_port("ttyUSB3", 3),
        at_port("ttyUSB2", 2),
        {"ttyUSB1", "LTE Module", "Diagnostic Interface", 1}},
       "ttyUSB2"},
      {"plain text order", {at_port("ttyUSB9", 3), at_port("ttyUSB10", 2)}, "ttyUSB10"},
      {"words around the description",
       {{"ttyACM0", "Other", "Modem Mobile AT Interface 2", 1}},
       "ttyACM0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PortTree row_tree;
    for (const UsbSerialPort& port : row.ports) {
      row_tree.add(port);
    }
    dcf::testing::ScopedSimDir row_roots(row_tree.root.string());
    capture.clear();
    driver._detect_device();
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"_detect_device attempt 1 - Elapsed time 0.000s.",
                                        "Found device " + row_tree.dev(row.found)}));
    EXPECT_EQ(ATBaseCommand::device(), row_tree.dev(row.found));
  }
  // How the listing describes ports.
  PortTree described;
  described.add({"ttyUSB0", "LTE Module", std::nullopt, 0});
  described.add(at_port("ttyUSB2", 2));
  EXPECT_EQ(platform::list_serial_ports(
                {(described.root / "sys").string(), (described.root / "dev").string()}),
            (std::vector<platform::SerialPortInfo>{
                {described.dev("ttyUSB0"), "LTE Module"},
                {described.dev("ttyUSB2"), "LTE Module - Mobile AT Interface"}}));
}

TEST_F(PortSearchTest, APortThatAppearsLaterIsFound) {
  clock.after(10, [&] { tree.add(at_port("ttyUSB2", 2)); });
  driver._detect_device();
  const std::vector<std::string> lines = capture.messages();
  ASSERT_EQ(lines.size(), 42u);  // 21 attempts, 20 warnings, the find
  EXPECT_EQ(lines[1],
            "_detect_device failed due to exception: We couldn't detect device.. Retrying...");
  EXPECT_EQ(lines[40], "_detect_device attempt 21 - Elapsed time 10.000s.");
  EXPECT_EQ(lines[41], "Found device " + tree.dev("ttyUSB2"));
}

TEST_F(PortSearchTest, NoMatchingPortWithinSixtySeconds) {
  ATBaseCommand::set_device("/dev/previous");
  tree.add({"ttyUSB2", "LTE Module", "mobile at interface", 2});  // wrong letter case
  try {
    driver._detect_device();
    FAIL() << "no error";
  } catch (const dcf::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "We couldn't detect device.");
  }
  const std::vector<std::string> lines = capture.messages();
  ASSERT_EQ(lines.size(), 121u + 120u + 1u);
  EXPECT_EQ(lines[0], "_detect_device attempt 1 - Elapsed time 0.000s.");
  EXPECT_EQ(lines[2], "_detect_device attempt 2 - Elapsed time 0.500s.");
  EXPECT_EQ(lines[240], "_detect_device attempt 121 - Elapsed time 60.000s.");
  EXPECT_EQ(lines[241], "_detect_device failed after 121 attempts. Elapsed time: 60.000s.");
  EXPECT_EQ(clock.sleeps(), std::vector<double>(120, 0.5));
  EXPECT_EQ(ATBaseCommand::device(), "/dev/previous");
}

}  // namespace
}  // namespace dcf::network::mobile
