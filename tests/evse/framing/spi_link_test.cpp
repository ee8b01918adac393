#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "sim/comm_module/comm_module_model.hpp"
#include "src/evse/framing/framinginterface.hpp"
#include "src/evse/framing/spiadapter.hpp"
#include "tests/evse/framing/link_fixture.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::evse::framing {
namespace {

using dcf::testing::LogCapture;
using dcf::testing::wait_until;
using testing::LinkFixture;

std::string hex(ByteView bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0xF]);
  }
  return out.empty() ? "-" : out;
}

Bytes frame_of(std::uint8_t mod, std::uint8_t sub, std::uint8_t req, Bytes payload) {
  return sim::module_frame(mod, sub, req, payload);
}

constexpr int RX_READY = 17;

// The adapter against the model, made with the one-second pause on a manual clock.
std::unique_ptr<SpiAdapter> make_adapter(FrameBacklog& backlog) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  auto adapter = std::make_unique<SpiAdapter>(0, 1, RX_READY, 23, 18, backlog);
  EXPECT_EQ(clock.sleeps(), std::vector<double>{1.0});
  return adapter;
}

FramingInterface::Seams link_seams() {
  return {
      .make_adapter =
          [](const LinkSettings& settings, FrameBacklog& backlog) {
            platform::ManualClock clock;
            platform::ScopedClock scoped(clock);
            return make_spi_adapter(settings, backlog);
          },
      .read_static_config =
          [](std::string_view, std::string_view pty) {
            return pty == "whitebeet_iface"
                       ? toolbox::Json{{"type", "spi"}, {"bus", 1}, {"device", 0}}
                       : toolbox::Json{
                             {"rx_ready", 17}, {"tx_pending", 23}, {"alt_cs", 18}, {"reset", 24}};
          }};
}

class SpiLinkTest : public ::testing::Test {
 protected:
  LinkFixture link;
  FrameBacklog backlog;
  std::vector<sim::HostFrame> received;  // touched in calls into the model only
  std::atomic<int> host_frames{0};

  void record_host_frames() {
    link.module().set_handler([this](const sim::HostFrame& frame, sim::CommModuleModel&) {
      received.push_back(frame);
      ++host_frames;
    });
  }
  int backlog_size() {
    int n = 0;
    backlog.for_each([&](const Frame&) { ++n; });
    return n;
  }
};

TEST_F(SpiLinkTest, SetUpAndExchangesOnTheWire) {
  record_host_frames();
  link.control({"rx_ready", "stuck"});
  auto adapter = make_adapter(backlog);
  LogCapture capture("SpiAdapter", log::WARNING);
  const Bytes host10 = frame_of(0x10, 0x41, 1, {0xAB, 0xCD});
  const Bytes host30 = frame_of(0x27, 0x60, 2, Bytes(22, 0x11));
  const Bytes module20 = frame_of(0x27, 0x80, 0xFF, Bytes(12, 0x22));
  adapter->send(host10);
  adapter->start();
  link.control({"rx_ready", "free"});
  ASSERT_TRUE(wait_until([&] { return host_frames.load() == 1; }));
  // No host frame, tx_pending, module 20: padded with zeros.
  link.module().inject_frame(0x27, 0x80, 0xFF, Bytes(12, 0x22));
  ASSERT_TRUE(wait_until([&] { return backlog_size() == 1; }));
  // Host 30 and module 20 in one exchange: the link waits for rx_ready before it looks at either.
  link.control({"rx_ready", "stuck"});
  const std::uint64_t waits = link.simulator().level_waits_begun(RX_READY);
  ASSERT_TRUE(wait_until([&] { return link.simulator().level_waits_begun(RX_READY) > waits; }));
  link.module().inject_frame(0x27, 0x81, 0xFF, Bytes(12, 0x22));
  adapter->send(host30);
  // The model has its frame queued (tx_pending high) before the link may go on.
  ASSERT_TRUE(wait_until([&] { return link.simulator().control({"read", "23"}) == "1"; }));
  link.control({"rx_ready", "free"});
  ASSERT_TRUE(wait_until([&] { return host_frames.load() == 2 && backlog_size() == 2; }));
  // tx_pending with nothing announced.
  link.control({"tx_pending", "stuck"});
  ASSERT_TRUE(wait_until([&] { return !capture.messages().empty(); }));
  link.control({"tx_pending", "free"});
  adapter->stop();
  adapter->join();

  const auto transfers = link.transfers();
  ASSERT_GE(transfers.size(), 8u);
  const Bytes module20b = frame_of(0x27, 0x81, 0xFF, Bytes(12, 0x22));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"aaaa000a", "aaaa0000"},
      {"55550000" + hex(host10), "55550000" + std::string(20, '0')},
      {"aaaa0000", "aaaa0014"},
      {"55550000" + std::string(40, '0'), "55550000" + hex(module20)},
      {"aaaa001e", "aaaa0014"},
      {"55550000" + hex(host30), "55550000" + hex(module20b) + std::string(20, '0')},
      {"aaaa0000", "aaaa0000"},
      {"55550000", "55550000"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(transfers[i].out, expected[i].first) << i;
    EXPECT_EQ(transfers[i].in, expected[i].second) << i;
  }
  EXPECT_EQ(capture.messages().front(), R"(Too few data received: b'UU\x00\x00')");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].payload, (Bytes{0xAB, 0xCD}));

  // alt_cs goes low right before each transfer and high right after it (the lines the module
  // drives meanwhile aside).
  std::string previous;
  int lows = 0;
  for (const std::string& line : link.trace()) {
    if (line.find(" xfer ") == std::string::npos && line.find("gpio18 ") == std::string::npos) {
      continue;
    }
    if (line.find(" xfer ") != std::string::npos) {
      EXPECT_NE(previous.find("gpio18 write 0"), std::string::npos) << line;
    }
    if (previous.find(" xfer ") != std::string::npos) {
      EXPECT_NE(line.find("gpio18 write 1"), std::string::npos) << previous;
    }
    lows += line.find("gpio18 write 0") != std::string::npos;
    previous = line;
  }
  EXPECT_EQ(lows, static_cast<int>(transfers.size()));
}

TEST_F(SpiLinkTest, FramesQueuedBeforeTheStartGoOutInOrder) {
  record_host_frames();
  auto adapter = make_adapter(backlog);
  for (std::uint8_t sub = 1; sub <= 3; ++sub) {
    adapter->send(frame_of(0x10, sub, sub, {}));
  }
  adapter->start();
  ASSERT_TRUE(wait_until([&] { return host_frames.load() == 3; }));
  adapter->stop();
  adapter->join();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(received[i].sub_id, i + 1);
  }
}

TEST_F(SpiLinkTest, RxReadyHeldLowHoldsTheQueueAndAStopEndsTheWait) {
  record_host_frames();
  link.control({"rx_ready", "stuck"});
  auto adapter = make_adapter(backlog);
  adapter->start();
  adapter->send(frame_of(0x10, 0x41, 1, {}));
  adapter->stop();
  adapter->join();
  EXPECT_TRUE(link.transfers().empty());
  EXPECT_EQ(host_frames.load(), 0);
}

TEST_F(SpiLinkTest, BadRepliesAreDroppedWithTheirLines) {
  auto adapter = make_adapter(backlog);
  LogCapture capture("SpiAdapter", log::WARNING);
  // The link's own lines are silenced by the shipped log levels; the backlog's warning is not.
  LogCapture dropped("FrameBacklog", log::WARNING);
  adapter->start();
  // The notification C0 28 80 FF 00 00 D4 C1, spoilt in turn.
  const struct {
    std::vector<std::string> knob;
    std::string inject;  // raw bytes for the host instead of the notification
    std::string line;
    std::string reason;
    bool filed_later;  // the frame stays with the module and comes through afterwards
  } cases[] = {
      {{"cut", "3"},
       "",
       R"(Could not catch end of frame. b'\xc0(\x80\xff\x00')",
       "no end of frame",
       false},
      {{},
       "c02880ff0005",
       "Had to cancel data reception mid frame",
       "reception cancelled mid frame",
       false},
      {{"checksum", "bad"},
       "",
       "Could not create frame. CRC of received frame not correct!\nc0_28_80_ff_00_00_d5_c1",
       "wrong checksum",
       false},
      {{"size_header"},
       "",
       R"(Received invalid size-frame header: b'\xaa\xab\x00\x08')",
       "invalid size-frame header",
       true},
      {{"data_header"},
       "",
       R"(Received invalid data-frame header: b'UT\x00\x00\xc0(\x80)",
       "invalid data-frame header",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    capture.clear();
    dropped.clear();
    if (!c.knob.empty()) {
      link.control(c.knob);
    }
    link.control(c.inject.empty() ? std::vector<std::string>{"notify", "0x28", "0x80", "-"}
                                  : std::vector<std::string>{"inject", c.inject});
    ASSERT_TRUE(wait_until([&] { return !capture.messages().empty(); }));
    EXPECT_EQ(capture.messages().front().rfind(c.line, 0), 0u) << capture.messages().front();
    EXPECT_EQ(dropped.messages(),
              std::vector<std::string>{"Frame dropped on the module link: " + c.reason});
    ASSERT_TRUE(wait_until([&] { return link.simulator().control({"read", "23"}) == "0"; }));
    if (c.filed_later) {
      ASSERT_TRUE(wait_until([&] { return backlog_size() == 1; }));
      backlog.reset();
    }
    EXPECT_EQ(backlog_size(), 0);
  }
  // Two frames in one reply: only the first is taken.
  link.control({"rx_ready", "stuck"});  // both queued before the link looks
  link.control({"double"});
  link.control({"notify", "0x28", "0x80", "-"});
  link.control({"notify", "0x28", "0x81", "-"});
  link.control({"rx_ready", "free"});
  ASSERT_TRUE(wait_until([&] { return backlog_size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return link.simulator().control({"read", "23"}) == "0"; }));
  adapter->stop();
  adapter->join();
  EXPECT_TRUE(backlog.get_matching_frame({}, {}, {0x80}).has_value());
  EXPECT_FALSE(backlog.get_matching_frame({}, {}, {0x81}).has_value());
}

TEST_F(SpiLinkTest, TheLinkSurvivesFailingTransfers) {
  link.module().set_handler([](const sim::HostFrame& frame, sim::CommModuleModel& module) {
    const std::uint8_t ok[] = {0x00};
    module.queue_frame(frame.mod_id, frame.sub_id, frame.req_id, ok);
  });
  FramingInterface framing(link_seams());
  framing.initialize_framing();
  // After the adapter took its logger from the logging service, which sets its level.
  LogCapture capture("SpiAdapter", log::CRITICAL);
  // What the link says of its transfers: the thread's own start line may come after the capture.
  const auto link_lines = [&] {
    std::vector<std::string> lines = capture.messages();
    std::erase(lines, "Running SpiAdapter thread");
    return lines;
  };
  // Transfers fail until the knob is turned back (a fixed span would race a loaded machine).
  link.control({"fail", "3600"});
  framing.build_and_send_frame(0x10, 0x41);  // dropped with the failing pass
  ASSERT_TRUE(wait_until([&] { return link_lines().size() == 1; }))
      << ::testing::PrintToString(link_lines());
  EXPECT_EQ(link_lines()[0].rfind("SPI link to the communication module failed: ", 0), 0u)
      << link_lines()[0];
  framing.build_and_send_frame(0x10, 0x41);  // dropped too; the run of failures logs once
  ASSERT_TRUE(wait_until([&] { return link.simulator().control({"read", "18"}) == "1"; }));
  link.control({"fail", "0"});
  const int req_id = framing.build_and_send_frame(0x10, 0x41);
  const auto answer = framing.receive_next_frame({.timeout = 10.0, .filter_req_id = {req_id}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(link_lines().back(), "SPI link to the communication module works again");

  // A stop during the back-off ends the thread at once.
  link.control({"fail", "60"});
  framing.build_and_send_frame(0x10, 0x41);
  ASSERT_TRUE(wait_until([&] { return link_lines().size() == 3; }));
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    framing.shut_down_interface();
    done = true;
  });
  EXPECT_TRUE(wait_until([&] { return done.load(); }, std::chrono::seconds(3)));
  stopper.join();
}

// Every request is answered with its own request id and payload behind the status byte; a
// request whose payload is "late" is answered only when the test says so.
TEST_F(SpiLinkTest, ThousandRequestsAcrossTheWrapEachGetTheirOwnAnswer) {
  link.module().set_handler([](const sim::HostFrame& frame, sim::CommModuleModel& module) {
    if (frame.payload == Bytes{'l', 'a', 't', 'e'}) {
      return;
    }
    Bytes answer{0x00, frame.req_id};
    answer.insert(answer.end(), frame.payload.begin(), frame.payload.end());
    module.queue_frame(frame.mod_id, frame.sub_id, frame.req_id, answer);
  });
  FramingInterface framing(link_seams());
  framing.initialize_framing();
  // Notifications come every 2 ms, but like a real module's they never pile up: a new one is
  // queued only while the module holds fewer than three frames for the host. (The link takes one
  // frame per pass, and a pass starts with a 1 ms pause: on a loaded machine a notifier that does
  // not wait outruns it, and every answer queues behind a growing heap of notifications.)
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    int notifications = 0;
    while (!done.load()) {
      std::istringstream counts(link.control({"counts"}));
      std::string name;
      int host_frames = 0, bad_frames = 0, sent_frames = 0;
      counts >> name >> host_frames >> name >> bad_frames >> name >> sent_frames;
      // Each host frame here is answered: what was queued and not sent yet.
      if (notifications + host_frames - sent_frames < 3) {
        link.module().inject_frame(0x27, 0x80 + notifications % 4, 0xFF,
                                   {static_cast<std::uint8_t>(notifications)});
        ++notifications;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // A failed assertion below leaves the test early: the notifier is ended and joined then too.
  struct EndNotifier {
    std::atomic<bool>& done;
    std::thread& notifier;
    ~EndNotifier() {
      done = true;
      if (notifier.joinable()) {
        notifier.join();
      }
    }
  } end_notifier{done, notifier};
  int wrong = 0;
  for (int i = 0; i < 1000; ++i) {
    const Bytes payload{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    const int req_id = framing.build_and_send_frame(0x10, 0x41, payload);
    const auto answer = framing.receive_next_frame(
        {.filter_mod = {0x10, 0xFF}, .filter_sub = {0x41}, .filter_req_id = {req_id}});
    ASSERT_TRUE(answer.has_value());
    const Bytes expected{0x00, static_cast<std::uint8_t>(req_id), payload[0], payload[1]};
    wrong += Bytes(answer->payload().begin(), answer->payload().end()) != expected;
  }
  done = true;
  notifier.join();
  EXPECT_EQ(wrong, 0);

  // A late answer: its caller gave up; the request that draws its id again gets its own.
  const int late = framing.build_and_send_frame(0x10, 0x41, Bytes{'l', 'a', 't', 'e'});
  EXPECT_FALSE(
      framing.receive_next_frame({.timeout = 0.05, .noisy_timeout = false, .filter_req_id = {late}})
          .has_value());
  link.module().inject_frame(0x10, 0x41, static_cast<std::uint8_t>(late), {0x00, 0xEE});
  ASSERT_TRUE(wait_until([&] {
    bool filed = false;
    framing.frame_backlog().for_each([&](const Frame& f) { filed |= f.req_id() == late; });
    return filed;
  }));
  for (int i = 0; i < 255; ++i) {
    framing.build_and_send_frame(0x10, 0x40);
    ASSERT_TRUE(framing.receive_next_frame({.filter_sub = {0x40}}).has_value());
  }
  const int again = framing.build_and_send_frame(0x10, 0x41, Bytes{0x07});
  ASSERT_EQ(again, late);
  const auto answer = framing.receive_next_frame({.filter_sub = {0x41}, .filter_req_id = {again}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Bytes(answer->payload().begin(), answer->payload().end()),
            (Bytes{0x00, static_cast<std::uint8_t>(again), 0x07}));
  framing.shut_down_interface();
}

TEST(SpiAdapterHexDump, Forms) {
  const Bytes bytes{0x00, 0x0F, 0xFF};
  EXPECT_EQ(SpiAdapter::_format_hex_dump(bytes, "TX"), "TX: 0x00 0x0f 0xff");
  EXPECT_EQ(SpiAdapter::_format_hex_dump({}, "RX"), "RX: ");
}

}  // namespace
}  // namespace dcf::evse::framing
