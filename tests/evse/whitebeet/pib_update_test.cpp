/*
 * Runs the PIB and firmware updaters against the module model and judges them by the frames the
 * host sends. The parameterised test takes a table row, lets its prepare step fill the home folder
 * and the module's memory, runs PIBUpdater and compares return value, 2a requests and log lines;
 * after an update, a second updater shows that the write took. The command tests call read_pib and
 * write_pib directly, and the last test plays two whole starts. The trace of frames grows during a
 * test, so counts taken before a step separate old requests from new ones.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "sim/comm_module/module_files.hpp"
#include "src/evse/whitebeet/constants.hpp"
#include "src/evse/whitebeet/updater/firmware_updater.hpp"
#include "src/evse/whitebeet/updater/pib_updater.hpp"
#include "tests/evse/whitebeet/test_clock.hpp"
#include "tests/evse/whitebeet/updater_fixture.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

using dcf::testing::LogCapture;
using testing::to_hex;

// 960 + 8192 = 9152. A module address is the file offset less 960, so region 1 at address 3880
// begins at file byte 4840.
constexpr std::size_t FULL_SIZE = 9152;  // file bytes 960 on cover the module's 8 KiB

// Sends a control command to the module model.
using Control = std::function<std::string(std::vector<std::string>)>;

struct PibCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  std::string name;
  // Lays out the home folder and sets the module up.
  std::function<void(const Control& control, const std::filesystem::path& home)> prepare;
  // What pib_update must return: true once a region was written. It also decides whether the test
  // goes on to a second start.
  bool result;
  // The PIB requests as "41 <payload hex>" / "42 <payload hex>", in order.
  std::vector<std::string> requests;
  // Lines that must be logged (level, exact text; "<home>" stands for the folder).
  std::vector<std::pair<int, std::string>> lines;
};

// The stream is a temporary, so it is flushed and closed at the end of the statement and the
// updater finds the complete file.
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Region 1 filled with 0x11, region 2 with 01 02 03 04.
std::vector<std::uint8_t> pib_file(std::size_t size = FULL_SIZE) {
  return sim::pib_file_bytes(size, {0x11}, {0x01, 0x02, 0x03, 0x04});
}

// Gives the hex text of a filled region: repeat("11", 578) is 1156 digits, or 578 bytes.
std::string repeat(const std::string& hex, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) {
    text += hex;
  }
  return text;
}

// A request's payload is a two-byte address and a two-byte length, high byte first: 0f28 is 3880
// and 0242 is 578. These strings are built at start-up in the order they are written here, so they
// must stay above PIB_CASES, which copies them.
const std::string READ_1 = "42 0f280242";
const std::string READ_2 = "42 14710004";
// A write repeats the header of the read and appends the data. Each region fits one frame, as 578
// is below the 596 bytes a piece may hold.
const std::string WRITE_1 = "41 0f280242" + repeat("11", 578);
const std::string WRITE_2 = "41 1471000401020304";

// The module holds the file's regions already.
void module_matches(const Control& control) {
  // The model's own command takes the address in decimal: 3880 is 0x0f28 and 5233 is 0x1471. It
  // changes the memory without a host frame, so it does not show up among the requests compared.
  control({"service", "0x2a", "write", "3880", repeat("11", 578)});
  control({"service", "0x2a", "write", "5233", "01020304"});
}

class PibUpdateTest : public testing::UpdaterFixture,
                      public ::testing::WithParamInterface<PibCase> {
 protected:
  // Picks the PIB frames out of everything the host sent and keeps their order, which is how a
  // case can tell that region 1 is finished before region 2 is read.
  std::vector<std::string> pib_requests() {
    std::vector<std::string> found;
    for (const sim::HostFrame& frame : requests()) {
      if (frame.mod_id == 0x2A) {
        found.push_back(fmt::format("{:02x} ", frame.sub_id) + to_hex(frame.payload));
      }
    }
    return found;
  }
};

TEST_P(PibUpdateTest, RegionsAreWrittenWhereTheyDiffer) {
  const PibCase& c = GetParam();
  const std::filesystem::path home = files.path();
  // prepare is a plain function without access to the fixture, so it gets control wrapped in a
  // lambda. It must run before the updater, which looks for its file in the folder and compares it
  // with the module's memory.
  c.prepare([this](std::vector<std::string> args) { return control(std::move(args)); }, home);
  LogCapture capture("PIBUpdater", log::INFO);
  PIBUpdater updater(driver(), {.home_dir = home.string()});
  EXPECT_EQ(updater.pib_update(), c.result);
  EXPECT_EQ(pib_requests(), c.requests);
  // Taken by value, since the placeholder is replaced in the text and the table's rows are const.
  // The folder is a temporary one whose path is known only when the test runs.
  for (auto [level, text] : c.lines) {
    const std::size_t at = text.find("<home>");
    if (at != std::string::npos) {
      text.replace(at, 6, home.string());
    }
    EXPECT_TRUE(capture.contains(level, text)) << text;
  }
  if (c.result) {
    // The module now holds the file's regions: a second start writes nothing.
    PIBUpdater again(driver(), {.home_dir = home.string()});
    EXPECT_FALSE(again.pib_update());
    // The two additional requests are the reads of both regions; a write would raise the count
    // further.
    EXPECT_EQ(pib_requests().size(), c.requests.size() + 2);
  }
}

const PibCase PIB_CASES[] = {
    {"NoFile",
     [](const Control&, const std::filesystem::path&) {},
     false,
     {},
     {{log::CRITICAL, "Checking PIB ..."}, {log::WARNING, "PIB file not found. Skipping update."}}},
    {"OnlyNamesThatAreNotPibFiles",
     [](const Control&, const std::filesystem::path& home) {
       // The one entry with the right ending is a directory, so it must not be taken for the file.
       // The names below differ by case, by a further suffix, by having nothing before the dot or
       // by a trailing dot.
       std::filesystem::create_directory(home / "x.pib");
       for (const char* name : {"x.PIB", "x.pib.bak", ".pib", "x.pib."}) {
         write_bytes(home / name, pib_file());
       }
     },
     false,
     {},
     {{log::WARNING, "PIB file not found. Skipping update."}}},
    {"TwoFilesTheFirstByNameIsUsed",
     [](const Control& control, const std::filesystem::path& home) {
       // The later name is written first, so the result can't come from the order of creation. The
       // contents tell the files apart as well: b.pib would cause writes, while the zeros in a.pib
       // equal the memory of an untouched model.
       write_bytes(home / "b.pib", pib_file());
       write_bytes(home / "a.pib", std::vector<std::uint8_t>(FULL_SIZE, 0x00));
       (void)control;
     },
     false,
     {READ_1, READ_2},
     {{log::INFO, "PIB file: <home>/a.pib"},
      {log::WARNING, "Further PIB files ignored: <home>/b.pib"},
      {log::CRITICAL, "PIB data on WhiteBeet is up to date."}}},
    {"EqualRegions",
     [](const Control& control, const std::filesystem::path& home) {
       write_bytes(home / "station.pib", pib_file());
       module_matches(control);
     },
     false,
     {READ_1, READ_2},
     {{log::CRITICAL, "PIB data on WhiteBeet is up to date."}}},
    {"BothRegionsDiffer",
     [](const Control&, const std::filesystem::path& home) {
       write_bytes(home / "station.pib", pib_file());
     },
     true,
     {READ_1, WRITE_1, READ_2, WRITE_2},
     {{log::WARNING, "Updating PIB. Address: 0xf28, bytes: 578"},
      {log::WARNING, "Updating PIB. Address: 0x1471, bytes: 4"},
      {log::CRITICAL, "PIB data on WhiteBeet is up to date."}}},
    {"OnlyRegionTwoDiffers",
     [](const Control& control, const std::filesystem::path& home) {
       write_bytes(home / "station.pib", pib_file());
       module_matches(control);
       // Address 5235 is the third byte of region 2, which then reads 01 02 ff 04. One differing
       // byte is enough to have all four written again.
       control({"service", "0x2a", "write", "5235", "ff"});
     },
     true,
     {READ_1, READ_2, WRITE_2},
     {{log::WARNING, "Updating PIB. Address: 0x1471, bytes: 4"}}},
    {"AShortReadCountsAsDifferent",
     [](const Control& control, const std::filesystem::path& home) {
       write_bytes(home / "station.pib", pib_file());
       module_matches(control);
       // The altered answer serves one read. Region 1 is written again although the module holds
       // the right bytes, then region 2 is read in full and left alone.
       control({"answer", "0x2a", "0x42", "cut", "1"});
     },
     true,
     {READ_1, WRITE_1, READ_2},
     {}},
    {"AnAnswerWithOnlyTheStatusByteCountsAsDifferent",
     [](const Control& control, const std::filesystem::path& home) {
       write_bytes(home / "station.pib", pib_file());
       module_matches(control);
       // The module accepts the read but sends no data after the status byte. That must end in a
       // rewrite of region 1, not in an error that stops the update.
       control({"answer", "0x2a", "0x42", "raw", "00"});
     },
     true,
     {READ_1, WRITE_1, READ_2},
     {}},
    {"AShortFileIsRefused",
     [](const Control&, const std::filesystem::path& home) {
       // The last byte needed is the end of region 2: 960 + 5233 + 4 = 6197. With 6196 bytes the
       // file is turned down before the module is asked anything.
       write_bytes(home / "station.pib", pib_file(PIBUpdater::MIN_FILE_SIZE - 1));
     },
     false,
     {},
     {{log::ERROR,
       "PIB file <home>/station.pib is too short: 6196 bytes, 6197 needed. Skipping update."}}},
    {"AFileJustLongEnough",
     [](const Control&, const std::filesystem::path& home) {
       // At exactly 6197 bytes the file ends with region 2, and both regions are compared and
       // written as with a full file.
       write_bytes(home / "station.pib", pib_file(PIBUpdater::MIN_FILE_SIZE));
     },
     true,
     {READ_1, WRITE_1, READ_2, WRITE_2},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PibUpdateTest, ::testing::ValuesIn(PIB_CASES),
                         [](const auto& info) { return info.param.name; });

class PibCommandTest : public testing::UpdaterFixture {};

TEST_F(PibCommandTest, WritesGoInPiecesOfAtMost596Bytes) {
  // 596 is 0x0254, and each address moves on by the piece before it: 0x0100 + 0x0254 = 0x0354,
  // then 0x05a8. For 1200 bytes that leaves 1200 - 2 * 596 = 8 in the third piece; for 0 bytes no
  // frame is sent.
  const struct {
    std::size_t bytes;
    std::vector<std::string> heads;  // address and length of each piece
  } cases[] = {
      {596, {"01000254"}},
      {597, {"01000254", "03540001"}},
      {0, {}},
      {1200, {"01000254", "03540254", "05a80008"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The cases share one module and one trace, so the writes of earlier cases are counted here
    // and dropped below.
    const std::size_t before = payloads(0x2A, 0x41).size();
    std::vector<std::uint8_t> data(c.bytes);
    for (std::size_t i = 0; i < data.size(); ++i) {
      // The pattern repeats after 256 bytes, and 596 is no multiple of 256, so a second piece
      // taken from the wrong offset would show in its data.
      data[i] = static_cast<std::uint8_t>(i);
    }
    driver().write_pib(0x100, data);
    std::vector<std::string> sent = payloads(0x2A, 0x41);
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
    ASSERT_EQ(sent.size(), c.heads.size());
    std::size_t offset = 0;
    for (std::size_t k = 0; k < sent.size(); ++k) {
      const std::size_t piece = std::min<std::size_t>(596, c.bytes - offset);
      EXPECT_EQ(sent[k], c.heads[k] + to_hex(std::span(data).subspan(offset, piece)));
      offset += piece;
    }
    // Reading the whole range back proves that the pieces join without a gap or an overlap. For 0
    // bytes the read gives an empty vector.
    EXPECT_EQ(driver().read_pib(0x100, static_cast<int>(c.bytes)), data);
  }
}

TEST_F(PibCommandTest, AddressesThatDoNotFitSixteenBitsAreRefused) {
  // 0x10000 is the first address beyond two bytes. A negative length fails the same way, and both
  // are refused before a frame goes out, as the empty payload lists below show.
  EXPECT_THROW(driver().read_pib(0x10000, 4), dcf::OverflowError);
  EXPECT_THROW(driver().read_pib(0, -1), dcf::OverflowError);
  EXPECT_THROW(driver().write_pib(0x10000, std::vector<std::uint8_t>(1, 0xAB)), dcf::OverflowError);
  EXPECT_TRUE(payloads(0x2A, 0x41).empty());
  EXPECT_TRUE(payloads(0x2A, 0x42).empty());
}

// Two starts of a charging process against the same module, as the station runs them: the first
// updates the firmware and the PIB, the second finds both as it left them.
TEST_F(PibCommandTest, ASecondStartFindsTheModuleAsTheFirstLeftIt) {
  // The version the module reports at the first start, from which the test expects an update to
  // FW_VERSION.
  control({"service", "0x10", "version", "V01_09_00"});
  sim::write_firmware_file(files.path().string(), FW_VERSION, 3000);
  const auto pib = sim::pib_file_bytes(FULL_SIZE, {0x5A}, {0xA5});
  std::ofstream(files / "station.pib", std::ios::binary)
      .write(reinterpret_cast<const char*>(pib.data()), static_cast<std::streamsize>(pib.size()));
  toolbox::Event stop;
  testing::PauseClock clock;  // the resets' pauses
  platform::ScopedClock scoped(clock);

  // Firmware comes first, then the PIB, each followed by a reset only if something was written.
  // After the firmware's reset the module is asked again, so an update that did not take effect
  // fails here.
  const auto start = [&](Whitebeet& wb) {
    FirmwareUpdater firmware(wb, stop, {.firmware_dir = files.path().string()});
    if (firmware.update_required()) {
      firmware.firmware_update();
      wb.hardware_reset();
      EXPECT_FALSE(firmware.update_required());
    }
    PIBUpdater pib_updater(wb, {.home_dir = files.path().string()});
    if (pib_updater.pib_update()) {
      wb.hardware_reset();
    }
  };
  start(driver());
  EXPECT_EQ(payloads(0x11, 0x04).size(), 3u);
  // One write for each region, as neither 0x5A nor 0xA5 is what the untouched module holds.
  EXPECT_EQ(payloads(0x2A, 0x41).size(), 2u);
  const std::size_t before = requests().size();

  // A new driver on the same module carries over nothing the first driver had learned, so what it
  // finds comes from the module and the folder.
  start(fresh_driver());
  std::vector<std::string> sent = request_ids();
  sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
  // A start with nothing to do costs one 10 41 request and the two region reads: no write, and no
  // second 10 41 as after an update.
  EXPECT_EQ(sent, (std::vector<std::string>{"10 41", "2a 42", "2a 42"}));
  EXPECT_TRUE(slac_faults().empty());
}

}  // namespace
}  // namespace dcf::evse::whitebeet
