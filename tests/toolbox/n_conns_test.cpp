#include "toolbox/n_conns.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/ini_reader.hpp"

using dcf::testing::run_in_child;
using dcf::testing::TempDir;
using dcf::toolbox::NumConnectors;
using dcf::toolbox::parse_n_connectors;

TEST(ParseNConnectors, Conversions) {
  const struct {
    const char* text;
    int value;
  } good[] = {{"2", 2}, {"0", 0}, {" 4\t", 4}, {"-1", -1}, {"+3", 3}, {"007", 7}, {"1_0", 10}};
  for (const auto& c : good) {
    EXPECT_EQ(parse_n_connectors(c.text), c.value) << c.text;
  }
  for (const char* bad : {"", "two", "2.0", "0x2", "1__0", "3000000000", "2 2"}) {
    try {
      parse_n_connectors(bad);
      ADD_FAILURE() << bad;
    } catch (const dcf::ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Invalid integer value for 'n_connectors': ") + bad);
      // The conversion error travels along as the cause.
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      ASSERT_NE(nested, nullptr) << bad;
      EXPECT_THROW(nested->rethrow_nested(), dcf::ValueError);
    }
  }
}

// NumConnectors keeps its state for the life of the process, so each case runs in a child.
class NumConnectorsTest : public ::testing::Test {
 protected:
  static int in_child(const std::function<void()>& body) {
    return run_in_child([&] {
      body();
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
  }
  TempDir dir{"n_conns"};
};

TEST_F(NumConnectorsTest, GetBeforeSetupAndSetupOfAMissingPath) {
  EXPECT_EQ(in_child([&] {
              try {
                NumConnectors::get();
                ADD_FAILURE();
              } catch (const dcf::RuntimeError& e) {
                EXPECT_STREQ(e.what(), "_static_cfg_path not set");
              }
              const std::string missing = (dir / "nothing.cfg").string();
              try {
                NumConnectors::setup(missing);
                ADD_FAILURE();
              } catch (const dcf::RuntimeError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Configuration file " + missing + " does not exist.");
              }
              EXPECT_THROW(NumConnectors::get(), dcf::RuntimeError);  // still not set up
            }),
            0);
}

TEST_F(NumConnectorsTest, ReadsOnceAndKeepsTheCount) {
  const auto cfg = dir.write("static.cfg", "[INTERNAL]\nn_connectors = 2\n");
  const auto other = dir.write("other.cfg", "[INTERNAL]\nn_connectors = 5\n");
  EXPECT_EQ(in_child([&] {
              NumConnectors::setup(cfg.string());
              EXPECT_EQ(NumConnectors::get(), 2);
              dir.write("static.cfg", "[INTERNAL]\nn_connectors = 3\n");
              EXPECT_EQ(NumConnectors::get(), 2);
              NumConnectors::setup(other.string());
              EXPECT_EQ(NumConnectors::get(), 2);
              // A child forked after the read inherits the count.
              EXPECT_EQ(run_in_child([] { return NumConnectors::get(); }), 2);
            }),
            0);
}

TEST_F(NumConnectorsTest, FailuresCacheNothing) {
  const auto cfg = dir.write("static.cfg", "[INTERNAL]\nn_connectors = many\n");
  EXPECT_EQ(in_child([&] {
              NumConnectors::setup(cfg.string());
              try {
                NumConnectors::get();
                ADD_FAILURE();
              } catch (const dcf::ValueError& e) {
                EXPECT_STREQ(e.what(), "Invalid integer value for 'n_connectors': many");
              }
              dir.write("static.cfg", "[OTHER]\nx = 1\n");
              EXPECT_THROW(NumConnectors::get(), dcf::toolbox::NoSectionError);
              dir.write("static.cfg", "[INTERNAL]\nx = 1\n");
              EXPECT_THROW(NumConnectors::get(), dcf::toolbox::NoOptionError);
              dir.write("static.cfg", "[INTERNAL]\nn_connectors = 0\n");
              EXPECT_EQ(NumConnectors::get(), 0);
            }),
            0);
}

TEST_F(NumConnectorsTest, AFolderPassesSetupButHasNoSection) {
  EXPECT_EQ(in_child([&] {
              NumConnectors::setup(dir.path().string());
              try {
                NumConnectors::get();
                ADD_FAILURE();
              } catch (const dcf::toolbox::NoSectionError& e) {
                EXPECT_STREQ(e.what(), "No section: 'INTERNAL'");
              }
            }),
            0);
}
