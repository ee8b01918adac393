// The fake BlueZ against a small application of the test's own on a private bus.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "tests/fixtures/fake_bluez.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/private_bus.hpp"
#include "tests/fixtures/serving_thread.hpp"
#include "tests/sim/bluez/test_peripheral.hpp"

namespace {

using namespace dcf::testing;
using dcf::bluetooth::dbus::Connection;
using dcf::bluetooth::dbus::DBusException;
using dcf::bluetooth::dbus::Value;
using Line = FakeBluez::TraceLine;

std::size_t position(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

class FakeBluezTest : public ::testing::Test {
 protected:
  PrivateBus bus;

  template <typename T>
  void on(ServingThread& thread, T work) {
    thread.call([&](Connection&) {
      work();
      return 0;
    });
  }
  std::vector<std::string> events(ServingThread& thread, TestPeripheral& p) {
    return thread.call([&](Connection&) { return p.app.events; });
  }
  bool wait_events(ServingThread& thread, TestPeripheral& p, std::size_t n) {
    return wait_until([&] { return events(thread, p).size() >= n; });
  }
  // The peripheral registered in full, as the station's would be.
  void register_all(ServingThread& app, TestPeripheral& p) {
    on(app, [&] { p.register_agent(); });
    on(app, [&] { p.register_async(); });
    ASSERT_TRUE(wait_events(app, p, 3));
  }
};

TEST_F(FakeBluezTest, RegistrationsAreAnsweredOnlyAfterTheCallBack) {
  FakeBluez fake;
  ServingThread app;
  auto p = app.make<TestPeripheral>();
  register_all(app, *p);
  // Each registration's answer reached the application after the application was listed.
  EXPECT_EQ(events(app, *p), (std::vector<std::string>{"listed", "application registered",
                                                       "advertisement registered"}));
  const auto lines = fake.calls();
  EXPECT_EQ(
      std::vector<std::string>(lines.begin(), lines.begin() + 4),
      (std::vector<std::string>{"in call RegisterAgent", "out reply RegisterAgent",
                                "in call RequestDefaultAgent", "out reply RequestDefaultAgent"}));
  const auto at = [&](const char* line) { return position(lines, line); };
  EXPECT_LT(at("in call RegisterApplication"), at("out call GetManagedObjects"));
  EXPECT_LT(at("out call GetManagedObjects"), at("in reply GetManagedObjects"));
  EXPECT_LT(at("in reply GetManagedObjects"), at("out reply RegisterApplication"));
  EXPECT_LT(at("in call RegisterAdvertisement"), at("out call GetAll"));
  EXPECT_LT(at("out call GetAll"), at("in reply GetAll"));
  EXPECT_LT(at("in reply GetAll"), at("out reply RegisterAdvertisement"));
  // The advertisement was asked for while the application's registration was in flight.
  EXPECT_LT(at("in call RegisterAdvertisement"), at("out reply RegisterApplication"));
  EXPECT_LT(at("out reply RegisterAdvertisement"), lines.size());

  const std::string state = fake.control({"state"});
  const std::string owner = app.name();
  EXPECT_NE(state.find("agent " + owner + " /test/agent DisplayYesNo default"), std::string::npos)
      << state;
  EXPECT_NE(state.find("application " + owner +
                       " /app\n"
                       "characteristic /org/bluez/example/service0/char0 5001 "
                       "encrypt-write,encrypt-read\n"
                       "characteristic /org/bluez/example/service0/char1 5002 "
                       "write-without-response,write\n"
                       "advertisement " +
                       owner + " /org/bluez/example/advertisement0"),
            std::string::npos)
      << state;
  // A second registration of the same objects is refused.
  on(app, [&] { p->register_async(); });
  ASSERT_TRUE(wait_events(app, *p, 5));
  const auto later = events(app, *p);
  EXPECT_EQ(
      std::vector<std::string>(later.begin() + 3, later.end()),
      (std::vector<std::string>{"application: org.bluez.Error.AlreadyExists: Already Exists",
                                "advertisement: org.bluez.Error.AlreadyExists: Already Exists"}));
}

TEST_F(FakeBluezTest, TheTraceHasOneLinePerCallWithStampPathMemberAndArguments) {
  FakeBluez fake;
  ServingThread app;
  auto p = app.make<TestPeripheral>();
  register_all(app, *p);
  const auto lines = fake.trace_lines();
  const auto registration = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(" in call /org/bluez/hci0 org.bluez.GattManager1.RegisterApplication ") !=
           std::string::npos;
  });
  ASSERT_NE(registration, lines.end());
  EXPECT_EQ(registration->substr(registration->find(' ')),
            " in call /org/bluez/hci0 org.bluez.GattManager1.RegisterApplication '/app', {}");
  const auto trace = fake.trace();
  for (std::size_t i = 1; i < trace.size(); ++i) {
    EXPECT_LE(trace[i - 1].stamp, trace[i].stamp);
  }
  const auto listing = std::find_if(trace.begin(), trace.end(), [](const Line& l) {
    return l.direction == "in" && l.kind == "reply" && l.member.ends_with("GetManagedObjects");
  });
  ASSERT_NE(listing, trace.end());
  EXPECT_EQ(listing->path, "/app");
  EXPECT_TRUE(listing->rest.starts_with(
      "{'/org/bluez/example/service0': {'org.bluez.GattService1': {'UUID': '5000', "
      "'Primary': True, 'Characteristics': ['/org/bluez/example/service0/char0', "
      "'/org/bluez/example/service0/char1']}}"))
      << listing->rest;
}

TEST_F(FakeBluezTest, ARegistrationAwaitedOnTheLoopThreadStallsTheLoop) {
  FakeBluez fake;
  ServingThread app;
  auto p = app.make<TestPeripheral>();
  const std::string outcome = app.call([&](Connection& c) {
    try {
      c.call({"org.bluez", "/org/bluez/hci0", "org.bluez.GattManager1", "RegisterApplication"},
             {Value::object_path("/app"),
              dcf::bluetooth::dbus::to_value(dcf::bluetooth::dbus::PropertyMap{})},
             std::chrono::milliseconds(1000));
    } catch (const DBusException& e) {
      return std::string("failed");
    }
    return std::string("answered");
  });
  // The fake waited for the listing that the loop could not serve while it waited itself.
  EXPECT_EQ(outcome, "failed");
  ASSERT_TRUE(fake.wait_for_trace([](const std::vector<Line>& t) {
    return std::any_of(t.begin(), t.end(), [](const Line& l) {
      return l.direction == "out" && l.kind == "reply" && l.member.ends_with("RegisterApplication");
    });
  }));
}

TEST_F(FakeBluezTest, AbsentFromTheBusUntilTheKnobSaysOtherwise) {
  FakeBluez fake({.absent = true});
  auto client = Connection::open_system();
  const dcf::bluetooth::dbus::Address root{"org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                           "GetManagedObjects"};
  try {
    client->call(root);
    ADD_FAILURE() << "answered while absent";
  } catch (const DBusException& e) {
    EXPECT_EQ(e.name(), "org.freedesktop.DBus.Error.ServiceUnknown");
  }
  EXPECT_NE(fake.control({"state"}).find("name absent"), std::string::npos);
  fake.control({"knob", "absent", "off"});
  EXPECT_EQ(client->call(root).size(), 1u);
  fake.control({"knob", "absent", "on"});
  EXPECT_THROW(client->call(root), DBusException);
}

TEST_F(FakeBluezTest, TheAdapterIsListedAfterTheKnobsListingsAndAfterDecoys) {
  FakeBluez fake({.adapter_after = 2});
  auto client = Connection::open_system();
  const auto listed = [&] {
    std::vector<std::string> paths;
    const auto reply =
        client->call({"org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"});
    for (const auto& entry : reply.at(0).elements()) {
      std::string line = entry.key().as_string() + ":";
      for (const auto& interface : entry.value().elements()) {
        line += " " + interface.key().as_string();
      }
      paths.push_back(line);
    }
    return paths;
  };
  const std::vector<std::string> without = {
      "/org/bluez: org.bluez.AgentManager1 org.bluez.ProfileManager1"};
  EXPECT_EQ(listed(), without);
  EXPECT_EQ(listed(), without);
  fake.control({"decoy", "/org/bluez/hci1", "org.bluez.GattManager1"});
  EXPECT_EQ(listed(), (std::vector<std::string>{
                          without[0], "/org/bluez/hci1: org.bluez.GattManager1",
                          "/org/bluez/hci0: org.freedesktop.DBus.Introspectable org.bluez.Adapter1 "
                          "org.freedesktop.DBus.Properties org.bluez.GattManager1 "
                          "org.bluez.LEAdvertisingManager1"}));
  // Set at run time, the knob counts from then.
  fake.control({"knob", "adapter-after", "1"});
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(listed().size(), 3u);
  EXPECT_THROW(fake.control({"knob", "adapter-after", "-1"}), std::runtime_error);
}

TEST_F(FakeBluezTest, RefusedRegistrationsAfterTheCallBack) {
  FakeBluez fake;
  fake.control({"knob", "refuse-application", "on"});
  fake.control({"knob", "refuse-advertisement", "on", "org.bluez.Error.NotPermitted",
                "Maximum advertisements reached"});
  ServingThread app;
  auto p = app.make<TestPeripheral>();
  register_all(app, *p);
  auto got = events(app, *p);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "advertisement: org.bluez.Error.NotPermitted: Maximum advertisements reached",
                     "application: org.bluez.Error.Failed: Failed to create entry in database",
                     "listed"}));
  const auto lines = fake.calls();
  EXPECT_LT(position(lines, "in reply GetManagedObjects"),
            position(lines, "out error RegisterApplication"));
  EXPECT_LT(position(lines, "in reply GetAll"), position(lines, "out error RegisterAdvertisement"));
  EXPECT_EQ(fake.control({"state"}).find("application "), std::string::npos);
  // Off again: the same objects register.
  fake.control({"knob", "refuse-application", "off"});
  fake.control({"knob", "refuse-advertisement", "off"});
  on(app, [&] { p->register_async(); });
  ASSERT_TRUE(wait_events(app, *p, 6));
  EXPECT_NE(fake.control({"state"}).find("advertisement "), std::string::npos);
}

TEST_F(FakeBluezTest, ARestartDropsRegistrationsReleasesAndChangesTheOwnerTwice) {
  FakeBluez fake;
  ServingThread app;
  auto p = app.make<TestPeripheral>();
  register_all(app, *p);
  std::vector<std::string> owners;  // on the app's thread
  auto watch = app.call([&](Connection& c) {
    return std::make_shared<dcf::bluetooth::dbus::Subscription>(c.subscribe(
        {"org.freedesktop.DBus", "", "org.freedesktop.DBus", "NameOwnerChanged", "org.bluez"},
        [&](const dcf::bluetooth::dbus::Signal& s) {
          owners.push_back("'" + s.args.at(1).as_string() + "' -> '" + s.args.at(2).as_string() +
                           "'");
        }));
  });
  fake.control({"restart"});
  ASSERT_TRUE(
      wait_until([&] { return app.call([&](Connection&) { return owners.size(); }) == 2; }));
  const auto changes = app.call([&](Connection&) { return owners; });
  EXPECT_TRUE(changes[0].ends_with("-> ''")) << changes[0];
  EXPECT_TRUE(changes[1].starts_with("'' -> ':")) << changes[1];
  const std::string state = fake.control({"state"});
  EXPECT_EQ(state, "name owned\nlistings 0\npairable on timeout 0");
  const auto lines = fake.calls();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "out call Release"), lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "out call Release"), 2);  // ad and agent
  // The application registers again.
  on(app, [&] { p->register_agent(); });
  on(app, [&] { p->register_async(); });
  ASSERT_TRUE(wait_events(app, *p, 6));
  EXPECT_NE(fake.control({"state"}).find("advertisement "), std::string::npos);
  app.call([&](Connection&) {
    watch.reset();
    return 0;
  });
}

TEST_F(FakeBluezTest, AClientThatLeavesTakesItsRegistrationsAlong) {
  FakeBluez fake;
  {
    ServingThread app;
    auto p = app.make<TestPeripheral>();
    register_all(app, *p);
    ASSERT_NE(fake.control({"state"}).find("application "), std::string::npos);
  }
  ASSERT_TRUE(wait_until(
      [&] { return fake.control({"state"}) == "name owned\nlistings 0\npairable on timeout 0"; }));
  const auto trace = fake.trace();
  EXPECT_TRUE(std::any_of(trace.begin(), trace.end(),
                          [](const Line& l) { return l.kind == "owner-gone"; }));
}

TEST_F(FakeBluezTest, ThePhonePairsThroughTheDefaultAgent) {
  FakeBluez fake;
  EXPECT_THROW(
      {
        try {
          fake.phone("p1", {"pair"});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "pairing failed: no agent is registered");
          throw;
        }
      },
      std::runtime_error);
  ServingThread app;
  auto p = app.make<TestPeripheral>();
  register_all(app, *p);
  EXPECT_EQ(fake.phone("p1", {"pair", "4711"}), "paired");
  EXPECT_EQ(fake.phone("p1", {"pair"}), "already paired");
  on(app, [&] { p->agent.reject = true; });
  try {
    fake.phone("p2", {"pair", "000042"});
    ADD_FAILURE() << "p2 paired";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "pairing refused: org.bluez.Error.Rejected: not now");
  }
  EXPECT_EQ(app.call([&](Connection&) { return p->agent.confirmations; }),
            (std::vector<std::string>{"/org/bluez/hci0/dev_02_00_00_00_00_01 4711",
                                      "/org/bluez/hci0/dev_02_00_00_00_00_02 42"}));
  const std::string state = fake.control({"state"});
  EXPECT_NE(state.find("phone p1 /org/bluez/hci0/dev_02_00_00_00_00_01 paired"), std::string::npos);
  EXPECT_NE(state.find("phone p2 /org/bluez/hci0/dev_02_00_00_00_00_02 unpaired"),
            std::string::npos);

  // Just Works asks RequestAuthorization: an agent that does not know it refuses the pairing.
  try {
    fake.phone("p3", {"pair", "just-works"});
    ADD_FAILURE() << "p3 paired";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "pairing refused: org.freedesktop.DBus.Error.UnknownMethod: "))
        << e.what();
  }
  // An agent that knows it pairs the phone: encrypted, not authenticated.
  ServingThread other;
  auto q = other.make<TestPeripheral>("/other", true);
  on(other, [&] { q->register_agent(); });
  EXPECT_EQ(fake.phone("p3", {"pair", "just-works"}), "paired");
  EXPECT_EQ(other.call([&](Connection&) { return q->agent.confirmations; }),
            (std::vector<std::string>{"/org/bluez/hci0/dev_02_00_00_00_00_03 authorized"}));
  const auto lines = fake.calls();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "out call RequestAuthorization"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "in error RequestAuthorization"), 1);
}

// How a phone's pairing ends, as BlueZ shows it: the agent's calls (a passkey shown waits for no
// answer and ends with a Cancel, a request that BlueZ gives up is followed by one) and the
// signals of the device's properties, or of its removal with its bond.
TEST_F(FakeBluezTest, APairingsEndIsSignalled) {
  FakeBluez fake;
  ServingThread app;
  auto p = app.make<TestPeripheral>();
  register_all(app, *p);
  const std::string dev = "/org/bluez/hci0/dev_02_00_00_00_00_0";
  const auto properties = [](const char* changed) {
    return "out signal org.freedesktop.DBus.Properties.PropertiesChanged 'org.bluez.Device1', " +
           std::string(changed) + ", []";
  };
  const auto signals = [&] {
    std::vector<std::string> lines;
    for (const auto& l : fake.trace()) {
      if (l.kind == "signal") {
        lines.push_back(l.path + " " + l.direction + " " + l.kind + " " + l.member + " " + l.rest);
      }
    }
    return lines;
  };
  const struct {
    const char* name;
    std::vector<std::string> pairing;
    std::string outcome;
    std::vector<std::string> agent;
    std::vector<std::string> signals;
  } rows[] = {
      {"p1",
       {"pair", "display", "4711"},
       "paired",
       {dev + "1 shown 4711", "cancel"},
       {dev + "1 " + properties("{'Bonded': True, 'Paired': True}")}},
      {"p2",
       {"pair", "display", "5", "fail"},
       "pairing failed: the passkey was not entered",
       {dev + "2 shown 5", "cancel"},
       {}},
      {"p3",
       {"pair", "7", "cancel"},
       "pairing cancelled: BlueZ gave the request up",
       {dev + "3 7", "cancel"},
       {}},
      {"p4",
       {"pair", "8", "fail"},
       "pairing failed: the phone gave up after the agent's answer",
       {dev + "4 8"},
       {}},
      {"p5",
       {"pair", "9", "no-bond"},
       "paired",
       {dev + "5 9"},
       {dev + "5 " + properties("{'Paired': True}")}},
      {"p6", {"pair", "just-works", "9"}, "bad pair word: 9", {}, {}},
      {"p6", {"pair", "fail", "cancel"}, "bad pair word: cancel", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    on(app, [&] { p->agent.confirmations.clear(); });
    const std::size_t before = signals().size();
    std::string outcome;
    try {
      outcome = fake.phone(row.name, row.pairing);
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, row.outcome);
    EXPECT_EQ(app.call([&](Connection&) { return p->agent.confirmations; }), row.agent);
    const auto now = signals();
    EXPECT_EQ(
        std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(before), now.end()),
        row.signals);
  }
  // The pairing without bond ends with its link; the bond with the device's removal; what is not
  // paired ends without a signal.
  const std::size_t before = signals().size();
  fake.phone("p5", {"disconnect"});
  fake.phone("p1", {"disconnect"});
  fake.phone("p1", {"unpair"});
  fake.phone("p4", {"unpair"});
  const auto now = signals();
  EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(before), now.end()),
            (std::vector<std::string>{
                dev + "5 " + properties("{'Paired': False}"),
                "/ out signal org.freedesktop.DBus.ObjectManager.InterfacesRemoved '" + dev +
                    "1', ['org.freedesktop.DBus.Properties', 'org.bluez.Device1']"}));
}

TEST_F(FakeBluezTest, ANewPhonePairsOnlyWhileTheAdapterIsPairable) {
  FakeBluez fake;
  ServingThread app;
  auto p = app.make<TestPeripheral>();
  register_all(app, *p);
  auto client = Connection::open(bus.address());
  const auto set = [&](const char* name, Value value) {
    client->call({"org.bluez", "/org/bluez/hci0", "org.freedesktop.DBus.Properties", "Set"},
                 {Value::string("org.bluez.Adapter1"), Value::string(name),
                  Value::variant(std::move(value))});
  };
  const auto pair = [&](const std::string& phone, bool bond = true) {
    try {
      return bond ? fake.phone(phone, {"pair", "1"}) : fake.phone(phone, {"pair", "1", "no-bond"});
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  };
  EXPECT_NE(fake.control({"state"}).find("pairable on timeout 0"), std::string::npos);
  // Each property in its own type only.
  EXPECT_THROW(set("Pairable", Value::uint32(1)), DBusException);
  EXPECT_THROW(set("Powered", Value::boolean(false)), DBusException);

  set("Pairable", Value::boolean(false));
  EXPECT_EQ(pair("late"), "pairing refused: Pairing Not Supported (the adapter is not pairable)");
  EXPECT_EQ(app.call([&](Connection&) { return p->agent.confirmations; }),
            std::vector<std::string>{});  // refused before any question
  // The switch refuses only a pairing that asks to bond: one without goes to the agent.
  EXPECT_EQ(pair("unbonded", false), "paired");
  EXPECT_EQ(app.call([&](Connection&) { return p->agent.confirmations; }),
            std::vector<std::string>{"/org/bluez/hci0/dev_02_00_00_00_00_02 1"});
  // Pairable for a second: a phone pairs within it, the next after it is refused.
  set("PairableTimeout", Value::uint32(1));
  set("Pairable", Value::boolean(true));
  EXPECT_EQ(pair("early"), "paired");
  EXPECT_TRUE(wait_until(
      [&] { return fake.control({"state"}).find("pairable off timeout 1") != std::string::npos; }));
  EXPECT_EQ(pair("late"), "pairing refused: Pairing Not Supported (the adapter is not pairable)");
  // A phone that paired before keeps its bond.
  EXPECT_EQ(pair("early"), "already paired");
  // A new BlueZ starts pairable again.
  fake.control({"restart"});
  EXPECT_NE(fake.control({"state"}).find("pairable on timeout 0"), std::string::npos);
}

TEST_F(FakeBluezTest, TheKernelAsksNoAgentWithoutInputOrOutput) {
  FakeBluez fake;
  // The agent is not even served: any question to it would refuse the pairing.
  auto client = Connection::open(bus.address());
  const Value quiet = Value::object_path("/quiet");
  client->call({"org.bluez", "/org/bluez", "org.bluez.AgentManager1", "RegisterAgent"},
               {quiet, Value::string("NoInputNoOutput")});
  client->call({"org.bluez", "/org/bluez", "org.bluez.AgentManager1", "RequestDefaultAgent"},
               {quiet});
  const std::vector<std::vector<std::string>> pairings = {
      {"pair"}, {"pair", "no-bond"}, {"pair", "just-works"}, {"pair", "just-works", "no-bond"}};
  for (std::size_t i = 0; i < pairings.size(); ++i) {
    EXPECT_EQ(fake.phone("p" + std::to_string(i), pairings[i]), "paired") << i;
  }
  const auto lines = fake.calls();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("out call Request"); }),
            0);
  const std::string state = fake.control({"state"});
  EXPECT_NE(state.find("phone p0 /org/bluez/hci0/dev_02_00_00_00_00_01 paired mtu 517 bonded\n"),
            std::string::npos)
      << state;
  EXPECT_TRUE(state.ends_with("phone p3 /org/bluez/hci0/dev_02_00_00_00_00_04 paired mtu 517"))
      << state;
}

// "Trusted" of a phone's device object is set by clients only, and lasts as long as what BlueZ
// keeps of the pairing: the bond across links and restarts, a pairing without bond its link.
TEST_F(FakeBluezTest, APhonesTrustLastsAsLongAsItsPairing) {
  FakeBluez fake;
  ServingThread app;
  auto p = app.make<TestPeripheral>("/app", true);
  register_all(app, *p);
  auto client = Connection::open(bus.address());
  const auto device = [](int n) {
    return "/org/bluez/hci0/dev_02_00_00_00_00_0" + std::to_string(n);
  };
  const auto get = [&](int n, const char* name) {
    return client
        ->call({"org.bluez", device(n), "org.freedesktop.DBus.Properties", "Get"},
               {Value::string("org.bluez.Device1"), Value::string(name)})
        .at(0)
        .content();
  };
  const auto set = [&](int n, const char* name, Value value) {
    try {
      client->call({"org.bluez", device(n), "org.freedesktop.DBus.Properties", "Set"},
                   {Value::string("org.bluez.Device1"), Value::string(name),
                    Value::variant(std::move(value))});
      return std::string("set");
    } catch (const DBusException& e) {
      return e.name();
    }
  };
  EXPECT_EQ(fake.phone("bonded", {"pair", "1"}), "paired");
  EXPECT_EQ(fake.phone("brief", {"pair", "just-works", "no-bond"}), "paired");
  EXPECT_EQ(get(1, "Trusted"), Value::boolean(false));  // nobody set it
  EXPECT_EQ(set(1, "Trusted", Value::boolean(true)), "set");
  EXPECT_EQ(set(2, "Trusted", Value::boolean(true)), "set");
  EXPECT_EQ(get(1, "Bonded"), Value::boolean(true));
  EXPECT_EQ(get(2, "Bonded"), Value::boolean(false));
  EXPECT_EQ(get(2, "Address"), Value::string("02:00:00:00:00:02"));
  // Only "Trusted" is written, and only as a boolean.
  EXPECT_EQ(set(1, "Paired", Value::boolean(false)), "org.freedesktop.DBus.Error.PropertyReadOnly");
  EXPECT_EQ(set(1, "Trusted", Value::uint32(1)), "org.bluez.Error.InvalidArguments");
  EXPECT_EQ(set(1, "Alias", Value::string("x")), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_THROW(get(1, "Alias"), DBusException);
  EXPECT_THROW(client->call({"org.bluez", device(1), "org.freedesktop.DBus.Properties", "GetAll"},
                            {Value::string("org.bluez.Adapter1")}),
               DBusException);
  EXPECT_NE(fake.control({"state"}).find("phone bonded " + device(1) +
                                         " paired mtu 517 bonded "
                                         "trusted\nphone brief " +
                                         device(2) + " paired mtu 517 trusted"),
            std::string::npos);

  // The link ends: the pairing without bond ends with it.
  fake.phone("bonded", {"disconnect"});
  fake.phone("brief", {"disconnect"});
  EXPECT_EQ(get(1, "Trusted"), Value::boolean(true));
  EXPECT_EQ(get(2, "Trusted"), Value::boolean(false));
  EXPECT_EQ(get(2, "Paired"), Value::boolean(false));
  // So it does when BlueZ restarts; the bond and its trust are in BlueZ's storage.
  EXPECT_EQ(fake.phone("brief", {"pair", "just-works", "no-bond"}), "paired");
  set(2, "Trusted", Value::boolean(true));
  fake.control({"restart"});
  EXPECT_EQ(get(1, "Trusted"), Value::boolean(true));
  EXPECT_EQ(get(1, "Paired"), Value::boolean(true));
  EXPECT_EQ(get(2, "Trusted"), Value::boolean(false));
  // A removed device takes its bond and trust along.
  fake.phone("bonded", {"unpair"});
  EXPECT_EQ(get(1, "Trusted"), Value::boolean(false));
  EXPECT_EQ(get(1, "Bonded"), Value::boolean(false));
}

TEST_F(FakeBluezTest, ThePhonesLongWriteArrivesOnceJoinedAsBlueZExecutesIt) {
  FakeBluez fake;
  ServingThread app;
  auto p = app.make<TestPeripheral>();
  register_all(app, *p);
  fake.phone("p", {"mtu", "23"});
  const auto writes = [&] { return app.call([&](Connection&) { return p->rx->writes; }); };
  const std::string options = ", 'mtu': 23, 'device': '/org/bluez/hci0/dev_02_00_00_00_00_01'}";
  const auto joined_events = [&] {
    std::vector<std::string> events;
    for (const auto& line : fake.trace()) {
      if (line.kind == "long-write") {
        events.push_back(line.path + " " + line.member + " " + line.rest);
      }
    }
    return events;
  };
  // Up to MTU - 3 bytes: one write request.
  EXPECT_EQ(fake.phone("p", {"write", "5002", std::string(20, 'a')}), "OK");
  EXPECT_EQ(writes(),
            (std::vector<std::string>{"b'" + std::string(20, 'a') + "' {'offset': 0" + options}));
  // More: the phone's prepared writes of MTU - 5 bytes reach the application once, joined.
  on(app, [&] { p->rx->writes.clear(); });
  const std::string setting = "power#emulator-0:32000";
  EXPECT_EQ(fake.phone("p", {"write", "5002", setting}), "OK");
  EXPECT_EQ(writes(), (std::vector<std::string>{"b'" + setting + "' {'offset': 0" + options}));
  EXPECT_EQ(joined_events().size(), 1u);
  EXPECT_NE(joined_events()[0].find(" 2 prepared pieces joined"), std::string::npos);
  // A write at a chosen offset, long or not, arrives at that offset; the attribute's 512 bytes
  // bound it.
  on(app, [&] { p->rx->writes.clear(); });
  EXPECT_EQ(fake.phone("p", {"write-at", "5002", "7", "xy"}), "OK");
  EXPECT_EQ(fake.phone("p", {"write-at", "5002", "3", std::string(40, 'z')}), "OK");
  EXPECT_EQ(writes(),
            (std::vector<std::string>{"b'xy' {'offset': 7" + options,
                                      "b'" + std::string(40, 'z') + "' {'offset': 3" + options}));
  EXPECT_THROW(fake.phone("p", {"write-at", "5002", "511", "xy"}), std::runtime_error);
  EXPECT_THROW(fake.phone("p", {"write-at", "5002", "513", "x"}), std::runtime_error);
  EXPECT_EQ(writes().size(), 2u);
}

TEST_F(FakeBluezTest, ThePhoneIsRefusedWhatTheFlagsForbidOnItsLink) {
  FakeBluez fake;
  ServingThread app;
  auto p = app.make<TestPeripheral>();
  register_all(app, *p);
  on(app, [&] { p->tx->value = {'h', 'i'}; });
  const struct {
    std::vector<std::string> command;
    const char* refusal;
  } refused[] = {
      {{"read", "5001"}, "ATT error: Insufficient Encryption"},
      {{"write", "5001", "x"}, "ATT error: Insufficient Encryption"},
      {{"read", "5002"}, "ATT error: Read Not Permitted"},
      {{"write", "/org/bluez/example/service0/char0", "x"}, "ATT error: Insufficient Encryption"},
  };
  for (const auto& r : refused) {
    try {
      fake.phone("p", r.command);
      ADD_FAILURE() << r.command[0] << " " << r.command[1] << " was allowed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.refusal);
    }
  }
  // Nothing of it reached the application.
  const auto lines = fake.calls();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "out call ReadValue"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "out call WriteValue"), 0);
  // RX allows writing without pairing, both ways.
  EXPECT_EQ(fake.phone("p", {"write-command", "5002", "set"}), "OK");
  EXPECT_EQ(fake.phone("p", {"write", "5002", "set2"}), "OK");
  EXPECT_EQ(app.call([&](Connection&) { return p->rx->value; }), (dbus::Bytes{'s', 'e', 't', '2'}));
  fake.phone("p", {"pair"});
  EXPECT_EQ(fake.phone("p", {"read", "5001"}), "hi");
  EXPECT_EQ(fake.phone("p", {"write", "5001", "new"}), "OK");
  EXPECT_EQ(app.call([&](Connection&) { return p->tx->write_options; }),
            "{'offset': 0, 'mtu': 517, 'device': '/org/bluez/hci0/dev_02_00_00_00_00_01'}");
  try {
    fake.phone("p", {"write-command", "5001", "x"});
    ADD_FAILURE() << "a write command without the property went through";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "dropped: Write Not Permitted");
  }
  EXPECT_THROW(fake.phone("p", {"read", "5003"}), std::runtime_error);
}

TEST_F(FakeBluezTest, LongValuesAtTheMtusLimits) {
  FakeBluez fake;
  ServingThread app;
  auto p = app.make<TestPeripheral>();
  register_all(app, *p);
  std::string value;
  for (int i = 0; i < 50; ++i) {
    value += static_cast<char>('a' + i % 26);
  }
  on(app, [&] { p->tx->value = dbus::Bytes(value.begin(), value.end()); });
  fake.phone("p", {"pair"});
  fake.phone("p", {"mtu", "23"});
  // Read at growing offsets, MTU - 1 bytes each, until a shorter piece.
  EXPECT_EQ(fake.phone("p", {"read", "5001"}), value);
  std::vector<std::string> offsets;
  for (const auto& l : fake.trace()) {
    if (l.direction == "out" && l.member.ends_with("ReadValue")) {
      offsets.push_back(l.rest);
    }
  }
  EXPECT_EQ(offsets,
            (std::vector<std::string>{
                "{'offset': 0, 'mtu': 23, 'device': '/org/bluez/hci0/dev_02_00_00_00_00_01'}",
                "{'offset': 22, 'mtu': 23, 'device': '/org/bluez/hci0/dev_02_00_00_00_00_01'}",
                "{'offset': 44, 'mtu': 23, 'device': '/org/bluez/hci0/dev_02_00_00_00_00_01'}"}));
  // A characteristic that answers from the start at every offset: the central gets its first
  // bytes again and again, up to the longest attribute value.
  on(app, [&] { p->tx->honour_offset = false; });
  const std::string repeated = fake.phone("p", {"read", "5001"});
  EXPECT_EQ(repeated.size(), 512u);
  EXPECT_EQ(repeated.substr(22, 22), value.substr(0, 22));
  // Writes: a request up to 512 bytes, a command up to MTU - 3.
  EXPECT_EQ(fake.phone("p", {"write", "5002", std::string(512, 'w')}), "OK");
  EXPECT_THROW(fake.phone("p", {"write", "5002", std::string(513, 'w')}), std::runtime_error);
  EXPECT_EQ(fake.phone("p", {"write-command", "5002", std::string(20, 'c')}), "OK");
  EXPECT_THROW(fake.phone("p", {"write-command", "5002", std::string(21, 'c')}),
               std::runtime_error);
  EXPECT_THROW(fake.phone("p", {"mtu", "22"}), std::runtime_error);
}

TEST_F(FakeBluezTest, TheControlToolAnswersAndExitsAsDocumented) {
  FakeBluez fake;
  const auto run = [&](const std::string& args) {
    const std::string out = (std::filesystem::path(fake.dir()) / "ctl.out").string();
    const int status = std::system((std::string(DCF_FAKE_BLUEZ_CTL) + " --dir " + fake.dir() + " " +
                                    args + " >" + out + " 2>&1")
                                       .c_str());
    return std::to_string(WEXITSTATUS(status)) + " " + read_file(out);
  };
  EXPECT_EQ(run("ping"), "0 pong\n");
  EXPECT_EQ(run("knob loud on"),
            "1 dcf_fake_bluez_ctl: knob takes: absent on|off, adapter-after N, refuse-application "
            "on|off [NAME [MESSAGE]], refuse-advertisement on|off [NAME [MESSAGE]]\n");
  fake.stop();
  EXPECT_TRUE(run("ping").starts_with("2 dcf_fake_bluez_ctl: fake BlueZ in "));
}

}  // namespace
