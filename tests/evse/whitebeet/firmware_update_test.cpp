#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "redis_utils/redis_interface.hpp"
#include "sim/comm_module/firmware_image.hpp"
#include "sim/comm_module/module_files.hpp"
#include "sim/comm_module/update_services.hpp"
#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/constants.hpp"
#include "src/evse/whitebeet/updater/firmware_updater.hpp"
#include "tests/evse/whitebeet/test_clock.hpp"
#include "tests/evse/whitebeet/updater_fixture.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::read_file;
using dcf::testing::wait_until;
using testing::to_hex;

constexpr std::size_t PACKET = FirmwareUpdater::frame_payload_size;
constexpr const char* OLD_VERSION = "V02_00_07";

// Runs `at_packet(k)` on the updater's thread at its "Sending packet k/n" line, and records the
// progress it shows at that moment.
class PacketWatch final : public log::Handler {
 public:
  explicit PacketWatch(const FirmwareUpdater& updater,
                       std::function<void(int packet)> at_packet = {})
      : _updater(updater), _at_packet(std::move(at_packet)) {}
  void handle(const log::LogRecord& record) noexcept override {
    if (!record.message.starts_with("Sending packet ")) {
      return;
    }
    std::lock_guard guard(_mutex);
    _progress.push_back(_updater.status().progress.load());
    if (_at_packet) {
      _at_packet(static_cast<int>(_progress.size()));
    }
  }
  std::vector<int> progress() const {
    std::lock_guard guard(_mutex);
    return _progress;
  }

 private:
  const FirmwareUpdater& _updater;
  std::function<void(int)> _at_packet;
  mutable std::mutex _mutex;  // guards _progress
  std::vector<int> _progress;
};

// The raw messages on the flag channel.
class FlagChannel {
 public:
  FlagChannel() : _ri(dcf::testing::RedisPair::get().volatile_socket()), _pubsub(_ri.pubsub()) {
    _pubsub.subscribe(WhitebeetFlags::_flag_change_channel);
    const auto confirmation = _pubsub.get_message(5.0);
    EXPECT_TRUE(confirmation && confirmation->type == "subscribe");
  }
  // The fw_updating member of every message that comes within `quiet_s` of the one before.
  std::vector<bool> fw_updating(double quiet_s = 0.5) {
    std::vector<bool> seen;
    while (const auto message = _pubsub.get_message(quiet_s)) {
      seen.push_back(toolbox::Json::parse(message->data)["fw_updating"].get<bool>());
    }
    return seen;
  }

 private:
  redis_utils::RedisInterface _ri;
  redis_utils::PubSub _pubsub;
};

bool has_line_starting(const LogCapture& capture, int level, const std::string& start) {
  for (const auto& line : capture.lines()) {
    if (line.level == level && line.message.starts_with(start)) {
      return true;
    }
  }
  return false;
}

class FirmwareUpdateTest : public testing::UpdaterFixture {
 protected:
  FirmwareUpdateTest() { control({"service", "0x10", "version", OLD_VERSION}); }

  std::unique_ptr<FirmwareUpdater> make_updater() {
    return std::make_unique<FirmwareUpdater>(
        driver(), stop, FirmwareUpdater::Settings{.firmware_dir = files.path().string()});
  }
  std::string firmware_file() const {
    return FirmwareUpdater::firmware_file_path(files.path().string());
  }
  // Writes a valid image of `size` bytes installing `version`; returns its bytes.
  std::string write_image(std::size_t size, std::string_view version = FW_VERSION) {
    sim::write_firmware_file(files.path().string(), version, size);
    return read_file(firmware_file());
  }
  // The requests of the firmware service and the clock, as "mod sub".
  std::vector<std::string> update_requests() {
    std::vector<std::string> found;
    for (const std::string& ids : request_ids()) {
      if (ids.starts_with("11 ") || ids.starts_with("12 ")) {
        found.push_back(ids);
      }
    }
    return found;
  }

  toolbox::Event stop;
};

TEST_F(FirmwareUpdateTest, UpdateRequiredComparesTheWholeVersionText) {
  const auto updater = make_updater();
  for (const auto& [version, required] :
       std::vector<std::pair<std::string, bool>>{{"V02_01_01", false}, {"v02_01_01", true}}) {
    SCOPED_TRACE(version);
    control({"service", "0x10", "version", version});
    const std::size_t before = payloads(0x10, 0x41).size();
    EXPECT_EQ(updater->update_required(), required);
    EXPECT_EQ(payloads(0x10, 0x41).size(), before + 1);
  }
}

TEST_F(FirmwareUpdateTest, UpdateRequiredRetriesTwiceHalfASecondApart) {
  const auto updater = make_updater();
  testing::PauseClock clock;
  platform::ScopedClock scoped(clock);
  LogCapture capture("FirmwareUpdater", log::INFO);

  control({"answer", "0x10", "0x41", "raw", "05", "2"});
  EXPECT_TRUE(updater->update_required());
  EXPECT_EQ(payloads(0x10, 0x41).size(), 3u);
  EXPECT_EQ(clock.pauses(), (std::vector<double>{0.5, 0.5}));
  EXPECT_TRUE(capture.contains(log::INFO, "update_required attempt 3/3"));

  control({"answer", "0x10", "0x41", "raw", "05", "3"});
  EXPECT_THROW(updater->update_required(), comm_module::Warning);
  EXPECT_EQ(payloads(0x10, 0x41).size(), 6u);
  EXPECT_EQ(clock.pauses(), (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
  EXPECT_TRUE(has_line_starting(capture, log::ERROR, "update_required failed after 3 attempts."));
}

struct UploadCase {
  std::size_t size;
  std::vector<int> progress;  // after each acknowledged packet
};

class FirmwareUploadTest : public FirmwareUpdateTest,
                           public ::testing::WithParamInterface<UploadCase> {};

TEST_P(FirmwareUploadTest, PacketsCarryTheFileInSequence) {
  const UploadCase& c = GetParam();
  const std::string image = write_image(c.size);
  const auto updater = make_updater();
  ASSERT_TRUE(updater->update_required());
  auto watch = std::make_shared<PacketWatch>(*updater);
  LogCapture capture("FirmwareUpdater", log::INFO);
  log::get_logger("FirmwareUpdater").add_handler(watch);
  FlagChannel channel;

  updater->firmware_update();
  log::get_logger("FirmwareUpdater").remove_handler(watch.get());

  // The clock, mode 2 and one packet per 1484 bytes: sequence number, then the file's bytes.
  const std::size_t n = c.progress.size();
  std::vector<std::string> expected_ids = {"12 40", "11 41"};
  expected_ids.insert(expected_ids.end(), n, "11 04");
  EXPECT_EQ(update_requests(), expected_ids);
  EXPECT_EQ(payloads(0x11, 0x41), std::vector<std::string>{"02"});
  std::vector<std::string> expected_packets;
  for (std::size_t k = 0; k < n; ++k) {
    const std::string chunk = image.substr(k * PACKET, PACKET);
    expected_packets.push_back(
        fmt::format("{:08x}", k) +
        to_hex({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()}));
  }
  EXPECT_EQ(traced(">", 0x11, 0x04), expected_packets);

  // Progress as each packet goes out is the share before it; 100 at the end.
  std::vector<int> seen = watch->progress();
  seen.erase(seen.begin());
  seen.push_back(updater->status().progress);
  EXPECT_EQ(seen, c.progress);
  EXPECT_TRUE(capture.contains(log::INFO, fmt::format("Sending packet {}/{}", n, n)));
  EXPECT_TRUE(has_line_starting(capture, log::CRITICAL, "Firmware update completed in "));
  EXPECT_TRUE(updater->status().completed);
  EXPECT_FALSE(updater->status().in_progress);
  EXPECT_EQ(channel.fw_updating(), (std::vector<bool>{true, false}));

  // After a reset the module runs the image.
  {
    testing::PauseClock clock;
    platform::ScopedClock scoped(clock);
    driver().hardware_reset();
  }
  EXPECT_EQ(control({"service", "0x11", "image"}),
            fmt::format("{} {:08x}", image.size(),
                        sim::firmware_image::crc32(
                            {reinterpret_cast<const std::uint8_t*>(image.data()), image.size()})));
  EXPECT_FALSE(updater->update_required());
  EXPECT_TRUE(slac_faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, FirmwareUploadTest,
                         ::testing::Values(UploadCase{PACKET, {100}},
                                           UploadCase{PACKET + 1, {50, 100}},
                                           UploadCase{3 * PACKET, {33, 66, 100}}),
                         [](const auto& info) { return std::to_string(info.param.size); });

TEST_F(FirmwareUpdateTest, TheStatusIsReadFromAnotherThreadDuringTheUpload) {
  write_image(3 * PACKET);
  control({"service", "0x11", "ready", "never"});
  const auto updater = make_updater();
  // The LED thread's view; once it has seen the whole file acknowledged, the module reports.
  std::atomic<bool> seen_in_progress{false};
  std::atomic<bool> done{false};
  std::vector<int> progress_seen;
  std::thread reader([&] {
    int last = -1;
    while (!done) {
      const bool in_progress = updater->status().in_progress;
      const int progress = updater->status().progress;
      seen_in_progress = seen_in_progress || in_progress;
      if (progress != last) {
        progress_seen.push_back(progress);
        last = progress;
      }
      if (in_progress && progress == 100) {
        module().inject_frame(0x11, 0x80, 0xFF, {});
        break;
      }
      std::this_thread::yield();
    }
  });
  updater->firmware_update();
  done = true;
  reader.join();
  EXPECT_TRUE(seen_in_progress);
  EXPECT_EQ(progress_seen.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress_seen.begin(), progress_seen.end()));
  EXPECT_TRUE(updater->status().completed);
}

TEST_F(FirmwareUpdateTest, AReadyNotificationFiledBeforeTheLastAcknowledgementCounts) {
  write_image(PACKET + 1);
  control({"service", "0x11", "ready", "before_ack"});
  const auto updater = make_updater();
  updater->firmware_update();
  EXPECT_TRUE(updater->status().completed);
  // On the wire the notification came first.
  std::vector<std::string> module_frames;
  for (const std::string& line : link().trace()) {
    if (line.find(" < 11 ") != std::string::npos) {
      module_frames.push_back(line.substr(line.find(" < 11 ") + 3, 8));
    }
  }
  ASSERT_GE(module_frames.size(), 2u);
  EXPECT_EQ(module_frames.back().substr(0, 5), "11 04");
  EXPECT_EQ(module_frames[module_frames.size() - 2], "11 80 ff");
}

TEST_F(FirmwareUpdateTest, AStopEndsTheUploadQuietlyWithoutCompletion) {
  write_image(3 * PACKET);
  {
    // Before the loop: the clock, mode 2, no packet.
    stop.set();
    const auto updater = make_updater();
    updater->firmware_update();
    EXPECT_EQ(update_requests(), (std::vector<std::string>{"12 40", "11 41"}));
    EXPECT_FALSE(updater->status().completed);
    EXPECT_FALSE(updater->status().in_progress);
    EXPECT_FALSE(flags().fw_updating());
    stop.clear();
  }
  {
    // During the second packet: it is still sent, the third is not.
    const auto updater = make_updater();
    auto watch = std::make_shared<PacketWatch>(*updater, [this](int packet) {
      if (packet == 2) {
        stop.set();
      }
    });
    LogCapture capture("FirmwareUpdater", log::INFO);
    log::get_logger("FirmwareUpdater").add_handler(watch);
    updater->firmware_update();
    log::get_logger("FirmwareUpdater").remove_handler(watch.get());
    EXPECT_EQ(traced(">", 0x11, 0x04).size(), 2u);
    EXPECT_EQ(updater->status().progress, 66);
    EXPECT_FALSE(updater->status().completed);
    EXPECT_FALSE(has_line_starting(capture, log::CRITICAL, "Firmware update completed"));
  }
  EXPECT_TRUE(slac_faults().empty());
}

TEST_F(FirmwareUpdateTest, ABadFileIsRefusedBeforeTheModuleHearsAnythingAndThreeFailuresEndIt) {
  const auto updater = make_updater();
  const std::string path = firmware_file();
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"cannot be opened: No such file or directory", [] {}},
      {"is not a regular file", [&] { std::filesystem::create_directory(path); }},
      {"is empty",
       [&] {
         std::filesystem::remove(path);
         std::ofstream(path).flush();
       }},
  };
  for (const auto& [text, prepare] : cases) {
    SCOPED_TRACE(text);
    prepare();
    LogCapture capture("FirmwareUpdater", log::INFO);
    try {
      updater->firmware_update();
      ADD_FAILURE() << "no error";
    } catch (const dcf::OSError& e) {
      EXPECT_EQ(std::string(e.what()), "Firmware file " + path + " " + text);
    }
    EXPECT_TRUE(has_line_starting(capture, log::ERROR, "Firmware update failed: Firmware file "));
    EXPECT_FALSE(updater->status().in_progress);
    EXPECT_FALSE(flags().fw_updating());
  }
  EXPECT_TRUE(update_requests().empty());
  const std::vector<std::string> faults = slac_faults();
  ASSERT_EQ(faults.size(), 3u);
  for (const std::string& fault : faults) {
    EXPECT_TRUE(fault.starts_with("Communication module firmware update failed: Firmware file "))
        << fault;
  }

  // A fourth attempt is refused at once, even with a good file.
  std::filesystem::remove(path);
  write_image(PACKET);
  try {
    updater->firmware_update();
    ADD_FAILURE() << "no error";
  } catch (const dcf::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Module firmware update given up after 3 failed attempts");
  }
  EXPECT_TRUE(update_requests().empty());
  EXPECT_FALSE(flags().fw_updating());
  EXPECT_EQ(slac_faults().size(), 3u);
}

TEST_F(FirmwareUpdateTest, AnUnreadableFileIsRefused) {
  write_image(PACKET);
  ::chmod(firmware_file().c_str(), 0);
  if (::access(firmware_file().c_str(), R_OK) == 0) {
    GTEST_SKIP() << "running with the right to read any file";
  }
  const auto updater = make_updater();
  EXPECT_THROW(updater->firmware_update(), dcf::OSError);
  EXPECT_TRUE(update_requests().empty());
}

TEST_F(FirmwareUpdateTest, ACorruptImageKeepsTheOldFirmwareAndIsRecorded) {
  std::string image = write_image(PACKET + 1);
  image[100] = static_cast<char>(image[100] ^ 0x01);
  std::ofstream(firmware_file(), std::ios::binary | std::ios::trunc) << image;
  const auto updater = make_updater();
  LogCapture capture("FirmwareUpdater", log::INFO);

  EXPECT_THROW(updater->firmware_update(), dcf::TimeoutError);  // after 10 s without ready
  EXPECT_TRUE(capture.contains(
      log::ERROR, "Firmware update did not send ready notification. Frame reception timed out"));
  EXPECT_TRUE(
      has_line_starting(capture, log::ERROR, "Firmware update failed: Frame reception timed out"));
  EXPECT_EQ(traced("<", 0x11, 0x82).size(), 1u);
  EXPECT_EQ(slac_faults(), std::vector<std::string>{"Communication module firmware update failed: "
                                                    "Frame reception timed out"});
  EXPECT_FALSE(updater->status().completed);
  EXPECT_EQ(updater->status().progress, 100);
  {
    testing::PauseClock clock;
    platform::ScopedClock scoped(clock);
    driver().hardware_reset();
  }
  EXPECT_EQ(driver().systemGetVersion(), OLD_VERSION);
  EXPECT_EQ(control({"service", "0x11", "image"}), "none");
}

TEST_F(FirmwareUpdateTest, AnImageOfAnotherVersionIsFoundByTheSecondCheck) {
  write_image(PACKET, "V02_00_09");
  const auto updater = make_updater();
  ASSERT_TRUE(updater->update_required());
  updater->firmware_update();
  EXPECT_TRUE(updater->status().completed);
  EXPECT_TRUE(slac_faults().empty());
  {
    testing::PauseClock clock;
    platform::ScopedClock scoped(clock);
    driver().hardware_reset();
  }
  EXPECT_TRUE(updater->update_required());
  EXPECT_EQ(slac_faults(),
            std::vector<std::string>{"Communication module firmware update failed: the module "
                                     "reports version V02_00_09 after the update, expected "
                                     "V02_01_01"});
  // Asked again, the same answer is no new failure.
  EXPECT_TRUE(updater->update_required());
  EXPECT_EQ(slac_faults().size(), 1u);
}

TEST_F(FirmwareUpdateTest, FirmwareServiceCommands) {
  Whitebeet& wb = driver();
  LogCapture capture("Whitebeet", log::INFO);
  // A mode that does not fit one byte is refused before anything is sent.
  EXPECT_THROW(wb.fw_set_mode(256), dcf::OverflowError);
  EXPECT_THROW(wb.fw_set_mode(-1), dcf::OverflowError);
  EXPECT_TRUE(update_requests().empty());

  // The buffer size is every byte after the status byte; more than 8 is malformed.
  EXPECT_EQ(wb.fw_set_mode(2), sim::FirmwareService::BUFFER_SIZE);
  const std::vector<std::pair<std::string, std::uint64_t>> sizes = {
      {"00", 0}, {"0001", 1}, {"00ffffffffffffffff", 0xFFFFFFFFFFFFFFFFULL}};
  for (const auto& [answer, size] : sizes) {
    SCOPED_TRACE(answer);
    control({"answer", "0x11", "0x41", "raw", answer});
    EXPECT_EQ(wb.fw_set_mode(2), size);
    EXPECT_TRUE(capture.contains(log::INFO, fmt::format("Buffer size: {}", size)));
  }
  control({"answer", "0x11", "0x41", "raw", "00010000000000000000"});
  EXPECT_THROW(wb.fw_set_mode(2), comm_module::Warning);
  EXPECT_EQ(payloads(0x11, 0x41).size(), 5u);

  control({"answer", "0x11", "0x40", "raw", "000132"});
  const Whitebeet::FirmwareServiceStatus status = wb.fw_get_status();
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.progress, 50);
  EXPECT_TRUE(capture.contains(log::INFO, "Firmware status: {'status': 1, 'progress': 50}"));
  control({"answer", "0x11", "0x40", "raw", "0001"});
  EXPECT_THROW(wb.fw_get_status(), comm_module::Warning);
  EXPECT_EQ(payloads(0x11, 0x40), (std::vector<std::string>{"", ""}));

  // A data packet outside update mode or out of sequence is refused.
  const std::uint8_t packet[] = {0, 0, 0, 1, 0xAA};
  EXPECT_THROW(wb.fw_send_data(packet), comm_module::Warning);
}

}  // namespace
}  // namespace dcf::evse::whitebeet
