// The loop tools of the endpoint: the first-come lock and the queue with a timed take.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ocpp/async_lock.hpp"
#include "ocpp/async_queue.hpp"
#include "ocpp/cancellation.hpp"
#include "tests/fixtures/connection_pair.hpp"

namespace dcf::ocpp {
namespace {

namespace asio = boost::asio;
using dcf::testing::run_until;
using namespace std::chrono_literals;

// What became of a task started on the loop.
struct Outcome {
  bool ended = false;
  std::exception_ptr failure;

  bool aborted() const { return is_cancellation(failure); }
};

std::shared_ptr<Outcome> spawn(asio::io_context& loop, asio::awaitable<void> task,
                               asio::cancellation_signal* cancel = nullptr) {
  auto outcome = std::make_shared<Outcome>();
  auto done = [outcome](std::exception_ptr failure) {
    outcome->ended = true;
    outcome->failure = failure;
  };
  if (cancel != nullptr) {
    asio::co_spawn(loop, std::move(task), asio::bind_cancellation_slot(cancel->slot(), done));
  } else {
    asio::co_spawn(loop, std::move(task), done);
  }
  return outcome;
}

// Takes the lock, notes its name, and holds the lock until `release` is set.
asio::awaitable<void> hold(AsyncLock& lock, std::string name, std::vector<std::string>& order,
                           const bool& release) {
  auto locking = lock.lock();
  const AsyncLock::Guard guard = co_await std::move(locking);
  order.push_back(name);
  const auto executor = co_await asio::this_coro::executor;
  while (!release) {
    asio::steady_timer tick(executor, 1ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

TEST(AsyncLock, GrantsInRequestOrderAndPassesOverCancelledWaiters) {
  asio::io_context loop;
  AsyncLock lock;
  std::vector<std::string> order;
  bool release_a = false, release_b = false, release_c = false, release_d = false;
  asio::cancellation_signal cancel_b;
  auto a = spawn(loop, hold(lock, "a", order, release_a));
  auto b = spawn(loop, hold(lock, "b", order, release_b), &cancel_b);
  auto c = spawn(loop, hold(lock, "c", order, release_c));
  auto d = spawn(loop, hold(lock, "d", order, release_d));
  ASSERT_TRUE(run_until(loop, [&] { return lock.waiting() == 3; }));
  EXPECT_EQ(order, std::vector<std::string>{"a"});

  cancel_b.emit(asio::cancellation_type::terminal);  // b leaves the line, failing
  ASSERT_TRUE(run_until(loop, [&] { return b->ended; }));
  EXPECT_TRUE(b->aborted());
  EXPECT_EQ(lock.waiting(), 2u);

  release_a = true;
  ASSERT_TRUE(run_until(loop, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  release_c = true;
  release_d = true;
  ASSERT_TRUE(run_until(loop, [&] { return c->ended && d->ended; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLock, ReleasedWhenTheHolderIsCancelledOrFails) {
  asio::io_context loop;
  AsyncLock lock;
  std::vector<std::string> order;
  bool never = false, release = true;
  asio::cancellation_signal cancel;
  auto holder = spawn(loop, hold(lock, "holder", order, never), &cancel);
  auto next = spawn(loop, hold(lock, "next", order, release));
  ASSERT_TRUE(run_until(loop, [&] { return lock.waiting() == 1; }));
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(loop, [&] { return holder->ended && next->ended; }));
  EXPECT_TRUE(holder->aborted());
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "next"}));

  auto failing = [](AsyncLock& lock) -> asio::awaitable<void> {
    auto locking = lock.lock();
    const AsyncLock::Guard guard = co_await std::move(locking);
    throw std::runtime_error("broken");
  };
  auto failed = spawn(loop, failing(lock));
  ASSERT_TRUE(run_until(loop, [&] { return failed->ended; }));
  EXPECT_TRUE(failed->failure);
  EXPECT_FALSE(lock.locked());
}

asio::awaitable<void> take_into(AsyncQueue<int>& queue, std::chrono::milliseconds limit,
                                std::optional<int>& taken) {
  auto taking = queue.take(limit);
  taken = co_await std::move(taking);
}

TEST(AsyncQueue, TakeWaitsForAnItemWithinItsLimit) {
  asio::io_context loop;
  AsyncQueue<int> queue;
  std::optional<int> taken;

  // An item pushed while the take waits wakes it; one already there is taken at once.
  auto waiting = spawn(loop, take_into(queue, 10s, taken));
  loop.poll();
  EXPECT_FALSE(waiting->ended);
  queue.push(7);
  queue.push(8);
  ASSERT_TRUE(run_until(loop, [&] { return waiting->ended; }));
  EXPECT_EQ(taken, 7);
  auto at_once = spawn(loop, take_into(queue, 0ms, taken));
  ASSERT_TRUE(run_until(loop, [&] { return at_once->ended; }));
  EXPECT_EQ(taken, 8);

  // Nothing within the limit: nullopt.
  auto empty = spawn(loop, take_into(queue, 50ms, taken));
  ASSERT_TRUE(run_until(loop, [&] { return empty->ended; }));
  EXPECT_FALSE(empty->failure);
  EXPECT_EQ(taken, std::nullopt);

  // Cancelled while waiting: operation_aborted, and the queue keeps what comes later.
  asio::cancellation_signal cancel;
  auto cancelled = spawn(loop, take_into(queue, 10s, taken), &cancel);
  loop.poll();
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(loop, [&] { return cancelled->ended; }));
  EXPECT_TRUE(cancelled->aborted());
  queue.push(9);
  EXPECT_EQ(queue.size(), 1u);
}

}  // namespace
}  // namespace dcf::ocpp
