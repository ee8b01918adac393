#include "toolbox/singleton.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/child_process.hpp"

using dcf::testing::run_in_child;
using dcf::toolbox::ProcessSingleton;
using dcf::toolbox::Singleton;
using namespace std::chrono_literals;

namespace {

class Counted : public Singleton<Counted> {
 public:
  inline static std::atomic<int> built{0};
  explicit Counted(std::string label = "default") : label(std::move(label)) { ++built; }
  std::string label;
};

class Flaky : public Singleton<Flaky> {
 public:
  inline static int built = 0;
  explicit Flaky(bool fail) {
    if (fail) {
      throw std::runtime_error("cannot build");
    }
    ++built;
  }
};

class Base : public Singleton<Base> {
 public:
  virtual ~Base() = default;
  virtual std::string kind() const { return "base"; }
};

class Derived : public Base, public Singleton<Derived> {
 public:
  using Singleton<Derived>::instance;
  std::string kind() const override { return "derived"; }
};

class Slow : public Singleton<Slow> {
 public:
  inline static std::atomic<int> built{0};
  inline static std::atomic<bool> entered{false};
  Slow() {
    entered = true;
    ++built;
    std::this_thread::sleep_for(50ms);
  }
};

class Resettable : public Singleton<Resettable> {
 public:
  int value = 1;
};

}  // namespace

TEST(Singleton, LaterRequestsReturnTheFirstInstanceAndIgnoreTheirArguments) {
  Counted& first = Counted::instance("first");
  Counted& second = Counted::instance("second");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.label, "first");
  EXPECT_EQ(Counted::built.load(), 1);
}

TEST(Singleton, AFailedConstructionLeavesNoInstanceAndTheNextRequestRetries) {
  EXPECT_THROW(Flaky::instance(true), std::runtime_error);
  EXPECT_EQ(Flaky::built, 0);
  Flaky& made = Flaky::instance(false);
  EXPECT_EQ(Flaky::built, 1);
  EXPECT_EQ(&made, &Flaky::instance(true));  // the arguments no longer matter
}

TEST(Singleton, ConcurrentFirstRequestsBuildOnce) {
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<Slow*> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      got[i] = &Slow::instance();
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(Slow::built.load(), 1);
  for (Slow* p : got) {
    EXPECT_EQ(p, got[0]);
  }
}

TEST(Singleton, SubclassAndBaseHaveTheirOwnInstances) {
  Base& base = Base::instance();
  Derived& derived = Derived::instance();
  EXPECT_NE(static_cast<Base*>(&derived), &base);
  EXPECT_EQ(base.kind(), "base");
  EXPECT_EQ(derived.kind(), "derived");
  EXPECT_EQ(&Base::instance(), &base);
}

TEST(Singleton, ResetForgetsEveryClassButOldInstancesStayUsable) {
  Resettable& old = Resettable::instance();
  Counted& old_counted = Counted::instance();
  old.value = 5;
  Counted::reset_instances();  // through another class: all are forgotten
  Resettable& fresh = Resettable::instance();
  EXPECT_NE(&fresh, &old);
  EXPECT_EQ(fresh.value, 1);
  EXPECT_EQ(old.value, 5);
  old.value = 6;
  EXPECT_NE(&Counted::instance("again"), &old_counted);
  EXPECT_EQ(Counted::instance().label, "again");
}

TEST(Singleton, AForkedChildInheritsTheInstanceWithoutBuilding) {
  Resettable& parent = Resettable::instance();
  parent.value = 42;
  const int rc = run_in_child([&] {
    Resettable& child = Resettable::instance();
    if (&child != &parent || child.value != 42) {
      return 1;
    }
    child.value = 7;  // the child's copy only
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(parent.value, 42);
}

// A fork while another thread builds an instance waits for that build, so the child finds the
// instance instead of waiting forever on a lock whose holder it does not have.
namespace {

class Building : public Singleton<Building> {
 public:
  inline static std::atomic<bool> entered{false};
  inline static std::atomic<int> built{0};
  Building() {
    entered = true;
    ++built;
    std::this_thread::sleep_for(50ms);
  }
};

}  // namespace

TEST(Singleton, AForkDuringABuildLeavesTheChildUsable) {
  std::thread builder([] { Building::instance(); });
  while (!Building::entered.load()) {
    std::this_thread::yield();
  }
  const int rc = run_in_child([] {
    ::alarm(20);  // a hang ends the child with SIGALRM
    Building::instance();
    return Building::built.load() == 1 ? 0 : 1;
  });
  builder.join();
  EXPECT_EQ(rc, 0);
}

namespace {

class PerProcess : public ProcessSingleton<PerProcess> {
 public:
  inline static std::atomic<int> built{0};
  PerProcess() : pid(::getpid()) { ++built; }
  pid_t pid;
};

class Store : public ProcessSingleton<Store> {
 public:
  inline static std::atomic<bool> building{false};
  Store() {
    building = true;
    std::this_thread::sleep_for(50ms);  // anything overlapping would see `building`
    building = false;
  }
};

class Other : public ProcessSingleton<Other> {
 public:
  inline static std::atomic<int> built{0};
  Other() { ++built; }
};

class NeedsStore : public ProcessSingleton<NeedsStore> {
 public:
  NeedsStore() : store(Store::instance()) {}
  Store& store;
};

}  // namespace

TEST(ProcessSingleton, OnePerProcessAndAChildBuildsItsOwn) {
  PerProcess& parent = PerProcess::instance();
  EXPECT_EQ(&parent, &PerProcess::instance());
  EXPECT_EQ(PerProcess::built.load(), 1);
  const int rc = run_in_child([&] {
    PerProcess& child = PerProcess::instance();
    const bool ok = &child != &parent && child.pid == ::getpid() && PerProcess::built == 2 &&
                    &PerProcess::instance() == &child;
    return ok ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(&PerProcess::instance(), &parent);
  EXPECT_EQ(PerProcess::built.load(), 1);
}

TEST(ProcessSingleton, RequestsForTwoClassesNeverOverlap) {
  Other::instance();  // exists already: even its requests wait for a build of another class
  std::atomic<bool> overlapped{false};
  std::thread builder([] { Store::instance(); });
  while (!Store::building.load()) {
    std::this_thread::yield();
  }
  std::thread requester([&] {
    Other::instance();
    overlapped = Store::building.load();
  });
  requester.join();
  builder.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(Other::built.load(), 1);
}

TEST(ProcessSingleton, AConstructorMayRequestAnotherClassInTheSameThread) {
  NeedsStore& needs = NeedsStore::instance();
  EXPECT_EQ(&needs.store, &Store::instance());
}
