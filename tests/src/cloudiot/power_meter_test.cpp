// "getmeasurespowermeter" against a local HTTP server that records what it is asked.
#include "src/cloudiot/direct_methods/power_meter.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/fixtures/log_capture.hpp"
#include "tests/src/cloudiot/command_world.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

// The meter: "/services/data.xml" answers by its "user" value (a status code, "redirect",
// "big", "latin1", "hang"), anything else with its data page.
class MeterServer {
 public:
  MeterServer() {
    _server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(_mutex);
        _targets.push_back(req.target);
        _hosts.push_back(req.get_header_value("Host"));
      }
      const std::string user = req.get_param_value("user");
      if (user == "401" || user == "404") {
        res.status = std::stoi(user);
        res.set_content("<error>" + user + "</error>", "text/html");
      } else if (user == "redirect") {
        res.status = 302;
        res.set_header("Location", "/elsewhere");
        res.set_content("moved", "text/plain");
      } else if (user == "big") {
        res.set_content(std::string(GetMeasuresPowerMeterMethodHandler::MAX_ANSWER_BYTES + 1, 'x'),
                        "text/xml");
      } else if (user == "latin1") {
        res.set_content("<v>caf\xe9</v>", "text/xml; charset=ISO-8859-1");
      } else if (user == "hang") {
        std::unique_lock lock(_mutex);
        _released.wait_for(lock, std::chrono::seconds(20), [this] { return _release; });
        res.set_content("late", "text/plain");
      } else {
        res.set_content("<data><p>1234.5</p>\xff</data>", "text/xml");
      }
    });
    _port = _server.bind_to_any_port("127.0.0.1");
    // Bound and listening already: a request made before the thread accepts waits in the queue.
    _thread = std::thread([this] { _server.listen_after_bind(); });
  }
  ~MeterServer() {
    {
      std::lock_guard lock(_mutex);
      _release = true;
    }
    _released.notify_all();
    _server.stop();
    _thread.join();
  }

  int port() const { return _port; }
  std::vector<std::string> targets() const {
    std::lock_guard lock(_mutex);
    return _targets;
  }
  std::vector<std::string> hosts() const {
    std::lock_guard lock(_mutex);
    return _hosts;
  }

 private:
  httplib::Server _server;
  int _port = 0;
  std::thread _thread;
  mutable std::mutex _mutex;  // guards the records and _release
  std::vector<std::string> _targets;
  std::vector<std::string> _hosts;
  std::condition_variable _released;
  bool _release = false;
};

// A port of the loopback interface on which nothing listens.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class PowerMeter : public CommandTest {
 protected:
  Json ask(const Json& user, const Json& password = "pw", const Json& port = nullptr) {
    return handler.execute({{"ip", "127.0.0.1"},
                            {"port", port.is_null() ? Json(meter.port()) : port},
                            {"user", user},
                            {"password", password},
                            {"other", "ignored"}},
                           0);
  }
  static Json page(const std::string& text) { return Json{{"payload", text}, {"status", 200}}; }

  MeterServer meter;
  GetMeasuresPowerMeterMethodHandler handler;
};

TEST_F(PowerMeter, OneGetWithTheCredentialsAsQueryValues) {
  const std::string data = "<data><p>1234.5</p>\ufffd</data>";  // the stray byte replaced
  EXPECT_EQ(ask("admin", "a&b= c"), page(data));
  EXPECT_EQ(ask("admin", "a&b= c", std::to_string(meter.port())), page(data));
  EXPECT_EQ(ask(5, 1.5), page(data));
  const std::string query = "/services/data.xml?user=admin&password=a%26b%3D%20c";
  EXPECT_EQ(meter.targets(),
            (std::vector<std::string>{query, query, "/services/data.xml?user=5&password=1.5"}));
  const std::string host = "127.0.0.1:" + std::to_string(meter.port());
  EXPECT_EQ(meter.hosts(), (std::vector<std::string>{host, host, host}));
}

// The meter's account is as secret as its password: neither reaches a line, also when the
// meter cannot be reached.
TEST_F(PowerMeter, TheMetersUserAndPasswordNeverReachALogLine) {
  dcf::testing::LogCapture log("GetMeasuresPowerMeterMethodHandler");
  ask("meter-admin", "s3cret");
  handler.execute({{"ip", "127.0.0.1"},
                   {"port", closed_port()},
                   {"user", "meter-admin"},
                   {"password", "s3cret"}},
                  0);
  ASSERT_FALSE(log.messages().empty());
  EXPECT_NE(log.messages().front().find("'user': '***', 'password': '***'"), std::string::npos)
      << log.messages().front();
  for (const std::string& line : log.messages()) {
    EXPECT_EQ(line.find("meter-admin"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST_F(PowerMeter, TheMetersOwnAnswersArePassedOn) {
  EXPECT_EQ(ask("401"), page("<error>401</error>"));
  EXPECT_EQ(ask("404"), page("<error>404</error>"));
  EXPECT_EQ(ask("latin1"), page("<v>caf\u00e9</v>"));
  EXPECT_EQ(ask("redirect"), page("moved"));  // not followed
  EXPECT_EQ(meter.targets().size(), 4u);
  EXPECT_EQ(ask("big"), Json({{"payload",
                               "The power meter's page is larger than a method answer can carry "
                               "(131072 bytes)"},
                              {"status", 500}}));
}

TEST_F(PowerMeter, NoMeterIsAnErrorWithinTheLimit) {
  const Json refused = handler.execute(
      {{"ip", "127.0.0.1"}, {"port", closed_port()}, {"user", "u"}, {"password", "p"}}, 0);
  EXPECT_EQ(refused["status"], 500);
  EXPECT_NE(refused["payload"].get<std::string>().find("onnect"), std::string::npos) << refused;
  // An IPv6 address goes in brackets.
  EXPECT_EQ(
      handler.execute({{"ip", "::1"}, {"port", closed_port()}, {"user", "u"}, {"password", 1}},
                      0)["status"],
      500);

  const auto start = std::chrono::steady_clock::now();
  const Json late = ask("hang");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(late["status"], 500);
  // The transfer library keeps its time-out to the millisecond and may end it a fraction early.
  EXPECT_GE(took, std::chrono::milliseconds(GetMeasuresPowerMeterMethodHandler::TIMEOUT_MS - 20));
  EXPECT_LT(took, std::chrono::milliseconds(GetMeasuresPowerMeterMethodHandler::TIMEOUT_MS + 4000));
}

TEST_F(PowerMeter, BadAddressesAreRefusedBeforeAnyRequest) {
  const Json port = meter.port();
  const struct {
    Json payload;
    const char* messages;
  } cases[] = {
      {{{"ip", "10.0.0.1/x?"}, {"port", port}, {"user", "u"}, {"password", "p"}},
       "{'ip': ['Not a valid IP address or host name.']}"},
      {{{"ip", "a@b"}, {"port", port}, {"user", "u"}, {"password", "p"}},
       "{'ip': ['Not a valid IP address or host name.']}"},
      {{{"ip", "h#"}, {"port", port}, {"user", "u"}, {"password", "p"}},
       "{'ip': ['Not a valid IP address or host name.']}"},
      {{{"ip", ""}, {"port", port}, {"user", "u"}, {"password", "p"}},
       "{'ip': ['Not a valid IP address or host name.']}"},
      {{{"ip", "127.0.0.1"}, {"port", 0}, {"user", "u"}, {"password", "p"}},
       "{'port': ['Not a valid port: a whole number from 1 to 65535.']}"},
      {{{"ip", "127.0.0.1"}, {"port", 70000}, {"user", "u"}, {"password", "p"}},
       "{'port': ['Not a valid port: a whole number from 1 to 65535.']}"},
      {{{"ip", "127.0.0.1"}, {"port", "8o"}, {"user", "u"}, {"password", "p"}},
       "{'port': ['Not a valid port: a whole number from 1 to 65535.']}"},
      {{{"ip", "127.0.0.1"}, {"port", port}, {"user", true}, {"password", nullptr}},
       "{'user': ['Not a text or a number.'], 'password': ['Field may not be null.']}"},
      {{{"port", port}, {"password", "p"}},
       "{'ip': ['Missing data for required field.'], 'user': ['Missing data for required "
       "field.']}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    EXPECT_EQ(handler.execute(c.payload, 0), Json({{"payload", c.messages}, {"status", 400}}));
  }
  EXPECT_TRUE(meter.targets().empty());
}

TEST(PowerMeterText, BodiesDecodedByTheirCharacterSet) {
  const struct {
    std::string body;
    const char* content_type;
    std::string text;
  } cases[] = {
      {"caf\xc3\xa9", "text/xml", "caf\u00e9"},
      {"caf\xe9", "", "caf\ufffd"},
      {"caf\xe9", "text/xml; charset=\"iso-8859-1\"", "caf\u00e9"},
      {"caf\xe9", "text/xml;Charset=latin1; q=1", "caf\u00e9"},
      {"a\xe9", "text/plain; charset=no-such-set", "a\ufffd"},
      {"\x80\x81", "text/plain; charset=us-ascii", "\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetMeasuresPowerMeterMethodHandler::decode_body(c.body, c.content_type), c.text)
        << c.content_type;
  }
}

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
