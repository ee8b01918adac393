#include "ocpp/routing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "tests/fixtures/connection_pair.hpp"

namespace {

namespace asio = boost::asio;
using namespace dcf::ocpp;

// A text enumeration in miniature: its member finds the entry of its wire text.
enum class Act { reset };
constexpr std::string_view wire_text(Act) {
  return "Reset";
}

struct Request {
  Json payload;
};
Request request_from_payload(std::type_identity<Request>, const Json& payload) {
  return Request{payload};
}
struct Answer {
  std::string by;
  Json to_field_dict() const { return Json{{"by", by}}; }
};

class Profile {
 public:
  explicit Profile(std::string name) : name(std::move(name)) {}

  static RouteTable<Profile> routes() {
    RouteTable<Profile> table;
    table.on("Reset", &Profile::first);
    table.on(Act::reset, &Profile::second);  // the same action: the later entry wins
    table.on("Heartbeat", &Profile::first, {.skip_schema_validation = true});
    table.after("Reset", &Profile::hook);
    table.after("ClearCache", &Profile::hook);
    table.after("ClearCache", &Profile::awaited_hook);
    return table;
  }

  std::string name;
  std::vector<std::string> hooked;

  Answer first(const Request&) { return {name + " first"}; }
  asio::awaitable<Answer> second(Request request) {
    co_return Answer{name + " second " + request.payload.dump()};
  }
  void hook(const Request&) { hooked.push_back("hook"); }
  asio::awaitable<void> awaited_hook(Request) {
    hooked.push_back("awaited hook");
    co_return;
  }
};

// A derived class replaces one handler; one without a table of its own uses its base's.
class Extended : public Profile {
 public:
  using Profile::Profile;
  static RouteTable<Extended> routes() {
    RouteTable<Extended> table(Profile::routes());
    table.on("Reset", &Extended::third);
    return table;
  }
  Answer third(const Request&) { return {name + " third"}; }
};
class Plain : public Profile {
 public:
  using Profile::Profile;
};

asio::awaitable<void> answer_into(Json& answer, HandlerCall handler, Json payload) {
  auto answering = handler(std::move(payload));
  answer = co_await std::move(answering);
}

Json run(const HandlerCall& handler, Json payload) {
  asio::io_context loop;
  Json answer;
  dcf::testing::run_task(loop, answer_into(answer, handler, std::move(payload)));
  return answer;
}

TEST(Routing, RouteMapBindsTheTableToOneObject) {
  Profile profile("p");
  const RouteMap map = create_route_map(profile);
  ASSERT_EQ(map.size(), 3u);

  const RouteEntry& reset = map.at("Reset");
  ASSERT_TRUE(reset.on_action);
  EXPECT_FALSE(reset.on_action->skip_schema_validation);
  EXPECT_EQ(run(reset.on_action->call, Json{{"a", 1}}), (Json{{"by", "p second {\"a\":1}"}}));
  ASSERT_TRUE(reset.after_action);
  EXPECT_FALSE((*reset.after_action)(Json::object()));  // done at once: nothing to await
  EXPECT_EQ(profile.hooked, std::vector<std::string>{"hook"});

  const RouteEntry& heartbeat = map.at("Heartbeat");
  ASSERT_TRUE(heartbeat.on_action);
  EXPECT_TRUE(heartbeat.on_action->skip_schema_validation);
  EXPECT_FALSE(heartbeat.after_action);

  const RouteEntry& clear_cache = map.at("ClearCache");
  EXPECT_FALSE(clear_cache.on_action);
  ASSERT_TRUE(clear_cache.after_action);
  std::optional<asio::awaitable<void>> task = (*clear_cache.after_action)(Json::object());
  ASSERT_TRUE(task);
  EXPECT_EQ(profile.hooked.size(), 1u);  // the awaited hook runs when its task does
  asio::io_context loop;
  dcf::testing::run_task(loop, std::move(*task));
  EXPECT_EQ(profile.hooked, (std::vector<std::string>{"hook", "awaited hook"}));

  // A second object of the class gets handlers of its own.
  Profile other("o");
  EXPECT_EQ(run(create_route_map(other).at("Reset").on_action->call, Json::object()),
            (Json{{"by", "o second {}"}}));
}

TEST(Routing, DerivedClassesExtendTheirBaseClassTable) {
  Extended extended("e");
  const RouteMap map = create_route_map(extended);
  EXPECT_EQ(run(map.at("Reset").on_action->call, Json::object()), (Json{{"by", "e third"}}));
  EXPECT_EQ(run(map.at("Heartbeat").on_action->call, Json::object()), (Json{{"by", "e first"}}));
  EXPECT_TRUE(map.at("Reset").after_action);

  Plain plain("p");
  EXPECT_EQ(run(create_route_map(plain).at("Reset").on_action->call, Json::object()),
            (Json{{"by", "p second {}"}}));
}

}  // namespace
