// The D-Bus layer on a private bus: values both ways, declarations, refusals, deferred answers,
// calls out, signals and the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "bluetooth/dbus/exported_object.hpp"
#include "bluetooth/dbus/main_loop.hpp"
#include "bluetooth/dbus/signature.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/private_bus.hpp"
#include "tests/fixtures/serving_thread.hpp"
#include "toolbox/errors.hpp"

namespace {

using namespace dcf::bluetooth::dbus;
using dcf::testing::PrivateBus;
using dcf::testing::ServingThread;

constexpr const char* TEST_IFACE = "com.example.Test1";

// An object of the test's own: echoes a variant, fails on request, answers later on request.
class TestObject : public ExportedObject {
 public:
  TestObject(Connection& bus, std::string path) : ExportedObject(bus, std::move(path)) {
    declare_method(
        {TEST_IFACE, "Echo", "v", {"value"}, "v", {"same"}, [](MethodCall& call) -> Values {
           return {call.arg(0)};
         }});
    declare_method({TEST_IFACE, "Fail", "s", {"how"}, "", {}, [](MethodCall& call) -> Values {
                      if (call.arg(0).as_string() == "dbus") {
                        throw DBusException("com.example.Error.Mine", "as asked");
                      }
                      throw dcf::ValueError("a plain failure");
                    }});
    declare_method({TEST_IFACE, "Later", "", {}, "s", {}, [this](MethodCall& call) -> Values {
                      pending.push_back(call.defer());
                      return {};
                    }});
    declare_method({TEST_IFACE, "Wrong", "", {}, "s", {}, [](MethodCall&) -> Values {
                      return {Value::uint32(1)};
                    }});
    declare_signal({TEST_IFACE, "Changed", "su", {"what", "count"}});
  }
  void changed(const std::string& what, std::uint32_t count) {
    emit_signal(TEST_IFACE, "Changed", {Value::string(what), Value::uint32(count)});
  }
  std::vector<PendingReply> pending;  // on the serving thread only
};

class DBusLayer : public ::testing::Test {
 protected:
  PrivateBus bus;
  ServingThread server;
  std::unique_ptr<Connection> client = Connection::open_system();

  Address at(const std::string& path, const std::string& member,
             const std::string& interface = TEST_IFACE) {
    return {server.name(), path, interface, member};
  }
  DBusException error_of(const Address& to, const Values& args = {}) {
    try {
      client->call(to, args);
    } catch (const DBusException& e) {
      return e;
    }
    ADD_FAILURE() << to.member << " was answered without error";
    return DBusException("", "");
  }
};

TEST(DBusSignature, CompleteTypesAndRefusals) {
  EXPECT_EQ(split_signature("aya{sv}"), (std::vector<std::string>{"ay", "a{sv}"}));
  EXPECT_EQ(split_signature("sa{sv}as"), (std::vector<std::string>{"s", "a{sv}", "as"}));
  EXPECT_EQ(split_signature("a{oa{sa{sv}}}(si)v"),
            (std::vector<std::string>{"a{oa{sa{sv}}}", "(si)", "v"}));
  EXPECT_TRUE(split_signature("").empty());
  for (const char* bad : {"a", "a{vs}", "{sv}", "()", "(s", "a{s}", "a{svs}", "z", "a{sv"}) {
    EXPECT_THROW(split_signature(bad), dcf::ValueError) << bad;
  }
  EXPECT_FALSE(is_single_type("ss"));
  EXPECT_TRUE(is_single_type("a{sv}"));
}

TEST(DBusValue, PrintedForms) {
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Value::boolean(true), "True"},
      {Value::string("it's"), "\"it's\""},
      {Value::object_path("/a/b"), "'/a/b'"},
      {Value::uint16(65535), "65535"},
      {Value::dbl(1e-05), "1e-05"},
      {Value::bytes({0x7b, 0x7d, 0x00}), "b'{}\\x00'"},
      {Value::object_paths({}), "[]"},
      {Value::strings({"5000", "5001"}), "['5000', '5001']"},
      {Value::dict("q", "v", {{Value::uint16(7), Value::variant(Value::bytes({1}))}}),
       "{7: b'\\x01'}"},
      {Value::structure({Value::string("a"), Value::int32(-1)}), "('a', -1)"},
      {to_value(PropertyMap{{"Type", Value::string("peripheral")},
                            {"IncludeTxPower", Value::boolean(false)}}),
       "{'Type': 'peripheral', 'IncludeTxPower': False}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repr(c.value), c.text) << c.value.signature();
  }
}

TEST(DBusValue, TypesAreExplicitAndChecked) {
  EXPECT_EQ(Value::object_paths({}).signature(), "ao");
  EXPECT_EQ(Value::dict("y", "v", {}).signature(), "a{yv}");
  EXPECT_THROW(Value::array("s", {Value::uint32(1)}), dcf::TypeError);
  EXPECT_THROW(Value::object_path("/a/"), dcf::ValueError);
  EXPECT_THROW(Value::object_path("/DC-01"), dcf::ValueError);
  EXPECT_THROW(Value::string("x").as_bool(), dcf::TypeError);
  EXPECT_TRUE(is_object_path("/"));
  EXPECT_TRUE(is_object_path("/ABC_123"));
  EXPECT_FALSE(is_object_path("//a"));
}

TEST_F(DBusLayer, ValuesCrossTheBusWithTheirTypes) {
  auto object = server.make<TestObject>("/test");
  const std::vector<Value> values = {
      Value::boolean(false),
      Value::byte(255),
      Value::int16(-2),
      Value::uint16(7),
      Value::int32(-3),
      Value::uint32(4000000000u),
      Value::int64(-5),
      Value::uint64(6),
      Value::dbl(3.2185),
      Value::string("ñ and \"quotes\""),
      Value::object_path("/org/bluez/example/service0"),
      Value::signature("a{sv}"),
      Value::bytes({}),
      Value::bytes({0, 1, 254}),
      Value::strings({"read", "write"}),
      Value::object_paths({}),
      Value::dict("q", "v", {{Value::uint16(0xffff), Value::variant(Value::bytes({1, 2}))}}),
      Value::dict("y", "v", {}),
      to_value(InterfaceMap{{"org.bluez.GattService1",
                             {{"UUID", Value::string("5000")},
                              {"Characteristics", Value::object_paths({"/a/char0"})}}}}),
      Value::structure({Value::string("x"), Value::variant(Value::int32(1))}),
  };
  for (const auto& v : values) {
    const Values answer = client->call(at("/test", "Echo"), {Value::variant(v)});
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].content(), v)
        << v.signature() << " came back as " << answer[0].content().signature();
  }
}

TEST_F(DBusLayer, CallsThatDoNotFitAreRefusedAndTheObjectGoesOn) {
  auto object = server.make<TestObject>("/test");
  const struct {
    Address to;
    Values args;
    const char* name;
    const char* message;
  } cases[] = {
      {at("/test", "Echo"),
       {Value::string("not a variant")},
       ERROR_INVALID_ARGS,
       "Invalid arguments 's' to call com.example.Test1.Echo(), expecting 'v'."},
      {at("/test", "Echo"),
       {},
       ERROR_INVALID_ARGS,
       "Invalid arguments '' to call com.example.Test1.Echo(), expecting 'v'."},
      {at("/test", "Nothing"),
       {},
       ERROR_UNKNOWN_METHOD,
       "Unknown method Nothing or interface com.example.Test1."},
      {at("/test", "Echo", "com.example.Other1"),
       {Value::variant(Value::byte(1))},
       ERROR_UNKNOWN_METHOD,
       "Unknown method Echo or interface com.example.Other1."},
      {at("/test", "Get", "org.freedesktop.DBus.Properties"),
       {Value::string(TEST_IFACE), Value::string("x")},
       ERROR_UNKNOWN_METHOD,
       "Unknown method Get or interface org.freedesktop.DBus.Properties."},
      {at("/test", "Fail"), {Value::string("dbus")}, "com.example.Error.Mine", "as asked"},
      {at("/test", "Fail"), {Value::string("plain")}, ERROR_FAILED, "a plain failure"},
      {at("/test", "Wrong"),
       {},
       ERROR_FAILED,
       "the reply of com.example.Test1.Wrong does not fit its signature 's'"},
  };
  for (const auto& c : cases) {
    const DBusException e = error_of(c.to, c.args);
    EXPECT_EQ(e.name(), c.name) << c.to.member;
    EXPECT_EQ(e.message(), c.message) << c.to.member;
  }
  EXPECT_EQ(client->call(at("/test", "Echo"), {Value::variant(Value::byte(9))})[0].content(),
            Value::byte(9));
}

TEST_F(DBusLayer, ExportsAreRefusedForBadOrTakenPaths) {
  auto object = server.make<TestObject>("/test");
  EXPECT_THROW(server.make<TestObject>("/test"), dcf::ValueError);
  EXPECT_THROW(server.make<TestObject>("/DC-01"), dcf::ValueError);
  EXPECT_THROW(server.make<TestObject>(""), dcf::ValueError);
}

TEST_F(DBusLayer, IntrospectionShowsDeclarationsAndChildren) {
  auto parent = server.make<TestObject>("/test");
  auto child = server.make<TestObject>("/test/child0");
  const std::string xml =
      client->call(at("/test", "Introspect", "org.freedesktop.DBus.Introspectable"))[0].as_string();
  EXPECT_NE(xml.find("<interface name=\"com.example.Test1\">\n"
                     "    <method name=\"Echo\">\n"
                     "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
                     "      <arg name=\"same\" type=\"v\" direction=\"out\"/>\n"
                     "    </method>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<signal name=\"Changed\">\n"
                     "      <arg name=\"what\" type=\"s\"/>\n"
                     "      <arg name=\"count\" type=\"u\"/>\n"
                     "    </signal>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<node name=\"child0\"/>"), std::string::npos) << xml;
}

TEST_F(DBusLayer, DeferredCallsAreAnsweredLaterOrWithNoReply) {
  auto object = server.make<TestObject>("/test");
  server.call([&](Connection&) {
    object->pending.clear();
    return 0;
  });
  // The answer comes while the loop serves other calls.
  auto later = std::async(std::launch::async, [&] {
    auto c = Connection::open_system();
    return c->call({server.name(), "/test", TEST_IFACE, "Later"})[0].as_string();
  });
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] { return server.call([&](Connection&) { return object->pending.size(); }) == 1; }));
  EXPECT_EQ(client->call(at("/test", "Echo"), {Value::variant(Value::byte(1))}).size(), 1u);
  server.call([&](Connection&) {
    object->pending.front().reply({Value::string("at last")});
    EXPECT_THROW(object->pending.front().reply({Value::string("twice")}), dcf::RuntimeError);
    return 0;
  });
  EXPECT_EQ(later.get(), "at last");

  auto dropped = std::async(std::launch::async, [&] {
    auto c = Connection::open_system();
    try {
      c->call({server.name(), "/test", TEST_IFACE, "Later"});
    } catch (const DBusException& e) {
      return e.name();
    }
    return std::string("answered");
  });
  ASSERT_TRUE(dcf::testing::wait_until(
      [&] { return server.call([&](Connection&) { return object->pending.size(); }) == 2; }));
  server.call([&](Connection&) {
    object->pending.pop_back();
    return 0;
  });
  EXPECT_EQ(dropped.get(), ERROR_NO_REPLY);
}

TEST_F(DBusLayer, AsyncCallsReachTheirHandlersOnTheLoop) {
  auto object = server.make<TestObject>("/test");
  std::promise<std::string> outcome;
  std::thread::id handler_thread;
  const std::thread::id loop_thread =
      server.call([](Connection&) { return std::this_thread::get_id(); });
  // The loop's connection calls the test's connection's object: served by the test's own loop.
  ServingThread other;
  auto target = other.make<TestObject>("/target");
  server.call([&](Connection& c) {
    c.call_async(
        {other.name(), "/target", TEST_IFACE, "Echo"}, {Value::variant(Value::string("hi"))},
        [&](Values v) {
          handler_thread = std::this_thread::get_id();
          outcome.set_value("reply " + v.at(0).content().as_string());
        },
        [&](const DBusException& e) { outcome.set_value("error " + e.name()); });
    return 0;
  });
  EXPECT_EQ(outcome.get_future().get(), "reply hi");
  EXPECT_EQ(handler_thread, loop_thread);

  std::promise<std::string> failure;
  server.call([&](Connection& c) {
    c.call_async(
        {other.name(), "/target", TEST_IFACE, "Fail"}, {Value::string("dbus")},
        [&](Values) { failure.set_value("reply"); },
        [&](const DBusException& e) { failure.set_value(e.name() + " " + e.message()); });
    return 0;
  });
  EXPECT_EQ(failure.get_future().get(), "com.example.Error.Mine as asked");
}

TEST_F(DBusLayer, SignalsReachSubscribers) {
  auto object = server.make<TestObject>("/test");
  ServingThread listener;
  std::promise<std::string> heard;
  auto subscription = listener.call([&](Connection& c) {
    return std::make_shared<Subscription>(
        c.subscribe({server.name(), "/test", TEST_IFACE, "Changed", "door"},
                    [&](const Signal& s) { heard.set_value(s.member + " " + repr(s.args)); }));
  });
  server.call([&](Connection&) {
    object->changed("window", 1);  // not the first argument subscribed to
    object->changed("door", 2);
    return 0;
  });
  EXPECT_EQ(heard.get_future().get(), "Changed 'door', 2");
  listener.call([&](Connection&) {
    subscription.reset();
    return 0;
  });
}

TEST(DBusLoop, QuitBeforeRunFromAnotherThreadAndPostedTasks) {
  PrivateBus bus;
  auto connection = Connection::open_system();
  MainLoop loop(*connection);
  loop.quit();
  loop.run();  // returns at once: the request was kept

  std::vector<int> order;
  std::thread quitter;
  loop.post([&] {
    order.push_back(1);
    // Another thread asks while the loop runs.
    quitter = std::thread([&] {
      loop.post([&] { order.push_back(3); });
      loop.quit();
    });
  });
  loop.post([&] { order.push_back(2); });
  loop.run();
  quitter.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DBusLoop, ALostBusEndsTheLoopWithAnError) {
  PrivateBus bus;
  auto connection = Connection::open_system();
  MainLoop loop(*connection);
  std::thread stopper([&] { bus.stop(); });
  EXPECT_THROW(loop.run(), dcf::ConnectionError);
  stopper.join();
}

TEST(DBusConnection, NoBusIsAConnectionError) {
  dcf::testing::TempDir dir;
  EXPECT_THROW(Connection::open("unix:path=" + (dir / "none").string()), dcf::ConnectionError);
}

}  // namespace
