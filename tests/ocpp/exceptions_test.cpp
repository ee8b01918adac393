#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "ocpp/exceptions.hpp"

namespace {

using namespace dcf::ocpp;

TEST(OCPPErrors, TextForms) {
  const NotSupportedError bare;
  EXPECT_EQ(bare.description(), "Request Action is recognized but not supported by the receiver");
  EXPECT_EQ(bare.details(), Json::object());
  EXPECT_STREQ(bare.what(),
               "NotSupportedError: Request Action is recognized but not supported by the "
               "receiver, {}");

  const ProtocolError missing(std::nullopt, Json{{"cause", "Message is missing elements."}});
  EXPECT_EQ(missing.repr(),
            "<ProtocolError - description=Payload for Action is incomplete, details={'cause': "
            "'Message is missing elements.'}>");

  // A text holding a single quote is written between double quotes; whole numbers as digits.
  const GenericError quoted("it's", Json{{"cause", "isn't"}, {"n", 3}});
  EXPECT_STREQ(quoted.what(), "GenericError: it's, {'cause': \"isn't\", 'n': 3}");
  EXPECT_EQ(quoted.repr(),
            "<GenericError - description=it's, details={'cause': \"isn't\", 'n': 3}>");
}

TEST(OCPPErrors, GivenDescriptionAndDetailsAreKeptEvenWhenEmpty) {
  const InternalError empty("", Json::object());
  EXPECT_EQ(empty.description(), "");
  EXPECT_STREQ(empty.what(), "InternalError: , {}");
  const SecurityError given("bad certificate", Json{{"cause", "x"}});
  EXPECT_EQ(given.description(), "bad certificate");
  EXPECT_EQ(given.details(), (Json{{"cause", "x"}}));
}

TEST(OCPPErrors, TypographicQuotesInTheTypeConstraintDefault) {
  EXPECT_EQ(TypeConstraintViolationError::default_description,
            "Payload for Action is syntactically correct but at least one of the fields violates "
            "data type constraints (e.g. \xE2\x80\x9Csomestring\xE2\x80\x9D: 12)");
  EXPECT_EQ(OCPPError::default_description, "");
}

TEST(OCPPErrors, Equality) {
  const Json ab = Json{{"a", 1}, {"b", Json{{"x", 1}, {"y", 2}}}};
  const Json ba = Json{{"b", Json{{"y", 2}, {"x", 1}}}, {"a", 1}};
  struct Case {
    const char* what;
    std::unique_ptr<OCPPError> left;
    std::unique_ptr<OCPPError> right;
    bool equal;
  };
  Case cases[] = {
      {"details in another member order", std::make_unique<FormatViolationError>("d", ab),
       std::make_unique<FormatViolationError>("d", ba), true},
      {"another type, same fields", std::make_unique<FormatViolationError>("d", ab),
       std::make_unique<ProtocolError>("d", ab), false},
      {"another description", std::make_unique<FormatViolationError>("d", ab),
       std::make_unique<FormatViolationError>("e", ab), false},
      {"another detail value", std::make_unique<FormatViolationError>("d", Json{{"a", 1}}),
       std::make_unique<FormatViolationError>("d", Json{{"a", 2}}), false},
      {"a detail more", std::make_unique<FormatViolationError>("d", Json{{"a", 1}}),
       std::make_unique<FormatViolationError>("d", Json{{"a", 1}, {"b", 1}}), false},
      {"true is no number in details", std::make_unique<GenericError>("d", Json{{"a", true}}),
       std::make_unique<GenericError>("d", Json{{"a", 1}}), false},
      {"empty description against the default", std::make_unique<GenericError>(""),
       std::make_unique<GenericError>(), false},
      {"both made bare", std::make_unique<GenericError>(), std::make_unique<GenericError>(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*c.left == *c.right, c.equal) << c.what;
    EXPECT_EQ(*c.left != *c.right, !c.equal) << c.what;
  }
}

TEST(OCPPErrors, RaiseThrowsTheConcreteType) {
  const std::unique_ptr<OCPPError> error =
      std::make_unique<OccurenceConstraintViolationError>("x", Json{{"k", 1}});
  try {
    error->raise();
  } catch (const OccurenceConstraintViolationError& raised) {
    EXPECT_EQ(raised, *error);
    return;
  }
  FAIL() << "not raised as its concrete type";
}

// The OCPP error "NotImplemented" is not the general error of an operation left to subclasses,
// and the two errors without a code are no OCPP errors.
static_assert(!std::is_base_of_v<dcf::NotImplementedError, NotImplementedError>);
static_assert(std::is_base_of_v<OCPPError, NotImplementedError>);
static_assert(!std::is_base_of_v<OCPPError, ValidationError>);
static_assert(!std::is_base_of_v<OCPPError, UnknownCallErrorCodeError>);

}  // namespace
