#include "src/evse/meter/synced_keep.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/errors.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse {
namespace {

using toolbox::Json;

// Overwrites `bytes` bytes of the file at `at`, as a write that a cut broke off leaves them.
void tear(const std::filesystem::path& file, std::size_t at) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(at));
  out.write("\0\0\0\0", 4);
}

// The slots are written in turn: the newer whole one stands, and one torn by a cut is passed over
// for the other; the next writer (the next process) writes over the torn one.
TEST(SyncedKeep, TheNewerWholeSlotStandsAndATornOneIsPassedOver) {
  const dcf::testing::TempDir dir("dcf-synced-keep");
  const std::filesystem::path file = dir / "kept_charge-0";
  SyncedKeep keep(file);
  EXPECT_FALSE(keep.read().has_value());
  keep.write({.register_wh = 10.5});
  const Json record{{"session_id", "S1"}, {"energy", "12.25"}};
  keep.write({.register_wh = 12.25, .kept_at = 1700000000.5, .record = record});
  EXPECT_EQ(std::filesystem::file_size(file), 2 * SyncedKeep::SLOT_BYTES);

  std::optional<SyncedKeep::State> read = SyncedKeep(file).read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->seq, 2u);
  EXPECT_EQ(read->register_wh, 12.25);
  EXPECT_EQ(read->kept_at, 1700000000.5);
  EXPECT_EQ(read->record, record);

  tear(file, 40);  // in the second write's slot
  read = SyncedKeep(file).read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->register_wh, 10.5);
  EXPECT_EQ(read->record, std::nullopt);

  SyncedKeep next(file);
  next.write({.register_wh = 11.0});
  read = SyncedKeep(file).read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->register_wh, 11.0);
  EXPECT_EQ(read->seq, 2u);
  next.write({.register_wh = 11.5});  // over the first slot: the one before stays whole
  tear(file, SyncedKeep::SLOT_BYTES + 2);
  EXPECT_EQ(SyncedKeep(file).read()->register_wh, 11.0);

  tear(file, 2);  // both torn: nothing there to trust
  EXPECT_FALSE(SyncedKeep(file).read().has_value());
}

// A record too large for a slot is left out; the register is kept all the same. A file that
// cannot be made is an OSError, and nothing reads from it.
TEST(SyncedKeep, AnOversizedRecordIsLeftOutAndAFileThatCannotBeMadeFails) {
  const dcf::testing::TempDir dir("dcf-synced-keep");
  SyncedKeep keep(dir / "kept_charge-0");
  keep.write({.register_wh = 5.0,
              .kept_at = 1.0,
              .record = Json{{"rfid_name", std::string(SyncedKeep::SLOT_BYTES, 'x')}}});
  const std::optional<SyncedKeep::State> read = keep.read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->register_wh, 5.0);
  EXPECT_EQ(read->kept_at, 1.0);
  EXPECT_EQ(read->record, std::nullopt);

  dir.write("not_a_folder", "");
  SyncedKeep refused(dir / "not_a_folder" / "kept_charge-0");
  EXPECT_THROW(refused.write({.register_wh = 1.0}), dcf::OSError);
  EXPECT_FALSE(refused.read().has_value());
}

}  // namespace
}  // namespace dcf::evse
