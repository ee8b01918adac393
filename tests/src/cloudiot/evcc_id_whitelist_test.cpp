// The EVCC-ID whitelist commands on the store of the Redis pair.
#include "src/cloudiot/direct_methods/evcc_id_whitelist.hpp"

#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/cloudiot/command_world.hpp"
#include "toolbox/repr.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

using dcf::testing::LogCapture;

class Whitelist : public CommandTest {
 protected:
  // The connector's list as stored, as text; "<none>" when never written.
  std::string stored(int conn_id) const {
    const Json text =
        world.persistent_ri.get("cfg:AUTH" + std::to_string(conn_id) + ".evcc_id_whitelist",
                                {.silent = true, .conversion = false});
    return text.is_string() ? text.get<std::string>() : "<none>";
  }
  static Json entry(const char* id, const char* desc) {
    return Json{{"evcc_id", id}, {"desc", desc}};
  }

  EvccIdWhitelistGet get;
  EvccIdWhitelistSet set;
  EvccIdWhitelistRemove remove;
};

TEST_F(Whitelist, AddListAndRemoveInOrder) {
  EXPECT_EQ(get.execute({{"any", 1}}, 0), Json::parse(R"({"payload": [], "status": 200})"));
  const Json ok_without_payload = Json::parse(R"({"status": 200})");
  EXPECT_EQ(set.execute(entry("ab12", "Van"), 0), ok_without_payload);
  EXPECT_EQ(stored(0), R"([{"evcc_id": "ab12", "desc": "Van"}])");
  EXPECT_EQ(set.execute(entry("FFFF0000FFFF0000", "Truck"), 0), ok_without_payload);
  EXPECT_EQ(set.execute(entry("AB12", "Upper case: another id"), 0), ok_without_payload);
  // The same id on the other connector: a list of its own.
  EXPECT_EQ(set.execute(entry("ab12", "Other van"), 1), ok_without_payload);
  EXPECT_EQ(stored(1), R"([{"evcc_id": "ab12", "desc": "Other van"}])");
  const char* three = R"([{"evcc_id": "ab12", "desc": "Van"}, )"
                      R"({"evcc_id": "FFFF0000FFFF0000", "desc": "Truck"}, )"
                      R"({"evcc_id": "AB12", "desc": "Upper case: another id"}])";
  EXPECT_EQ(stored(0), three);
  EXPECT_EQ(toolbox::dump_json(get.execute(Json::object(), 0)),
            std::string(R"({"payload": )") + three + R"(, "status": 200})");

  EXPECT_EQ(remove.execute({{"evcc_id", "FFFF0000FFFF0000"}}, 0),
            Json::parse(R"({"payload": "OK", "status": 200})"));
  EXPECT_EQ(stored(0), R"([{"evcc_id": "ab12", "desc": "Van"}, )"
                       R"({"evcc_id": "AB12", "desc": "Upper case: another id"}])");
  EXPECT_EQ(remove.execute({{"evcc_id", "ab12"}}, 1)["status"], 200);
  EXPECT_EQ(stored(1), "[]");  // the last entry gone: an empty list
  EXPECT_EQ(get.execute(Json::object(), 1), Json::parse(R"({"payload": [], "status": 200})"));
}

TEST_F(Whitelist, RefusalsLeaveTheListAsItIs) {
  ASSERT_EQ(set.execute(entry("ab12", "Van"), 0)["status"], 200);
  const std::string before = stored(0);
  const struct {
    dcf::cloudiot::DirectMethod& handler;
    Json payload;
    const char* messages;
  } cases[] = {
      {set, entry("ab12", "Again"),
       R"({'evcc_id': ["evcc_id 'ab12' already exists in whitelist"]})"},
      {set, entry("12345678901234567", "17 digits"),
       R"({'evcc_id': ['String does not match expected pattern.']})"},
      {set, entry("", "empty"), R"({'evcc_id': ['String does not match expected pattern.']})"},
      {set, entry("ab1g", "not hex"),
       R"({'evcc_id': ['String does not match expected pattern.']})"},
      {set,
       {{"evcc_id", "ab12"}},
       R"({'desc': ['Missing data for required field.'], )"
       R"('evcc_id': ["evcc_id 'ab12' already exists in whitelist"]})"},
      {set,
       {{"evcc_id", nullptr}, {"desc", 5}},
       R"({'evcc_id': ['Field may not be null.'], 'desc': ['Not a valid string.']})"},
      {set, {{"evcc_id", "cd34"}, {"desc", "x"}, {"conn", 1}}, R"({'conn': ['Unknown field.']})"},
      {remove, {{"evcc_id", "ffff"}}, R"({'evcc_id': ["evcc_id 'ffff' does not exist"]})"},
      {remove, {{"evcc_id", "AB12"}}, R"({'evcc_id': ["evcc_id 'AB12' does not exist"]})"},
      {remove, {{"evcc_id", "ab12"}, {"desc", "Van"}}, R"({'desc': ['Unknown field.']})"},
      {remove, Json::object(), R"({'evcc_id': ['Missing data for required field.']})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler.class_name() + " " + c.payload.dump());
    LogCapture log(c.handler.class_name(), log::ERROR);
    EXPECT_EQ(c.handler.execute(c.payload, 0), Json({{"payload", c.messages}, {"status", 400}}));
    EXPECT_EQ(stored(0), before);
    // The set command answers its refusal itself; the remove command's goes through the base.
    EXPECT_EQ(log.messages().size(), &c.handler == &set ? 0u : 1u);
  }
  // From an empty list.
  EXPECT_EQ(remove.execute({{"evcc_id", "ab12"}}, 1)["payload"],
            R"({'evcc_id': ["evcc_id 'ab12' does not exist"]})");
}

TEST_F(Whitelist, TwoProcessesAddingAtOnceLoseNothing) {
  constexpr int PER_PROCESS = 15;
  const auto adder = [&](const char* prefix) {
    return [&, prefix] {
      for (int i = 0; i < PER_PROCESS; ++i) {
        const std::string id = prefix + std::to_string(100 + i);
        if (set.execute(Json{{"evcc_id", id}, {"desc", id}}, 0)["status"] != 200) {
          return 1;
        }
      }
      return 0;
    };
  };
  const pid_t a = dcf::testing::start_child(adder("a"));
  const pid_t b = dcf::testing::start_child(adder("b"));
  EXPECT_EQ(dcf::testing::wait_child(a), 0);
  EXPECT_EQ(dcf::testing::wait_child(b), 0);
  const Json list = toolbox::parse_json(stored(0));
  ASSERT_EQ(list.size(), 2u * PER_PROCESS);
  std::vector<std::string> ids;
  for (const Json& e : list) {
    ids.push_back(e["evcc_id"].get<std::string>());
  }
  for (const char* prefix : {"a", "b"}) {
    // Each process's own entries in the order it added them.
    std::vector<std::string> own;
    for (const std::string& id : ids) {
      if (id.rfind(prefix, 0) == 0) {
        own.push_back(id);
      }
    }
    ASSERT_EQ(own.size(), std::size_t(PER_PROCESS)) << prefix;
    for (int i = 0; i < PER_PROCESS; ++i) {
      EXPECT_EQ(own[i], prefix + std::to_string(100 + i));
    }
  }
}

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
