#include "toolbox/ini_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "tests/fixtures/temp_dir.hpp"

using dcf::toolbox::IniError;
using dcf::toolbox::IniReader;
using Items = IniReader::Items;

namespace {

IniReader parsed(const std::string& text, IniReader::Options options = {}) {
  IniReader reader(options);
  reader.read_string(text);
  return reader;
}

// The error's type name and text, for tables of failing cases.
template <typename Fn>
std::string failure(Fn&& fn) {
  try {
    fn();
  } catch (const dcf::toolbox::DuplicateSectionError& e) {
    return std::string("DuplicateSectionError: ") + e.what();
  } catch (const dcf::toolbox::DuplicateOptionError& e) {
    return std::string("DuplicateOptionError: ") + e.what();
  } catch (const dcf::toolbox::MissingSectionHeaderError& e) {
    return std::string("MissingSectionHeaderError: ") + e.what();
  } catch (const dcf::toolbox::ParsingError& e) {
    return std::string("ParsingError: ") + e.what();
  } catch (const dcf::toolbox::InterpolationDepthError& e) {
    return std::string("InterpolationDepthError: ") + e.what();
  } catch (const dcf::toolbox::InterpolationMissingOptionError& e) {
    return std::string("InterpolationMissingOptionError: ") + e.what();
  } catch (const dcf::toolbox::InterpolationSyntaxError& e) {
    return std::string("InterpolationSyntaxError: ") + e.what();
  } catch (const dcf::toolbox::NoSectionError& e) {
    return std::string("NoSectionError: ") + e.what();
  } catch (const dcf::toolbox::NoOptionError& e) {
    return std::string("NoOptionError: ") + e.what();
  } catch (const dcf::ValueError& e) {
    return std::string("ValueError: ") + e.what();
  }
  return "no error";
}

}  // namespace

TEST(IniReader, LayoutCaseCommentsAndContinuations) {
  const auto reader = parsed(
      "# leading comment\n"
      "[DEFAULT]\n"
      "k = v\n"
      "[Section]\n"
      "Mixed_Case : 1\n"
      "    two\n"
      "\n"
      "    # a comment line is not part of the value\n"
      "    three\n"
      "\n"
      "\n"
      "y=2 ; not a comment\n"
      "url = http://host:80/a=b\n"
      "empty =\n"
      "[section]\n");
  EXPECT_EQ(reader.sections(), (std::vector<std::string>{"Section", "section"}));
  EXPECT_FALSE(reader.has_section("DEFAULT"));
  EXPECT_EQ(reader.get("Section", "MIXED_CASE"), "1\ntwo\n\nthree");
  EXPECT_EQ(reader.get("Section", "y"), "2 ; not a comment");
  EXPECT_EQ(reader.get("Section", "url"), "http://host:80/a=b");
  EXPECT_EQ(reader.get("Section", "empty"), "");
  EXPECT_EQ(reader.get("section", "k"), "v");
  EXPECT_EQ(reader.get("DEFAULT", "k"), "v");
  EXPECT_EQ(reader.options("Section"),
            (std::vector<std::string>{"mixed_case", "y", "url", "empty", "k"}));
  EXPECT_EQ(reader.items("Section"), (Items{{"k", "v"},
                                            {"mixed_case", "1\ntwo\n\nthree"},
                                            {"y", "2 ; not a comment"},
                                            {"url", "http://host:80/a=b"},
                                            {"empty", ""}}));
  EXPECT_TRUE(reader.has_option("section", "K"));
  EXPECT_TRUE(reader.has_option("DEFAULT", "k"));
  EXPECT_FALSE(reader.has_option("section", "y"));
  EXPECT_FALSE(reader.has_option("missing", "k"));
}

TEST(IniReader, SectionOverridesDefaultInItsOwnPlace) {
  const auto reader = parsed("[DEFAULT]\na = 1\nb = 2\n[S]\nc = 3\nb = 20\n");
  EXPECT_EQ(reader.items("S"), (Items{{"a", "1"}, {"b", "20"}, {"c", "3"}}));
  EXPECT_EQ(reader.options("S"), (std::vector<std::string>{"c", "b", "a"}));
}

TEST(IniReader, MissingSectionAndOption) {
  const auto reader = parsed("[internal]\nx = 1\n");
  EXPECT_EQ(failure([&] { reader.get("INTERNAL", "n_connectors"); }),
            "NoSectionError: No section: 'INTERNAL'");
  EXPECT_EQ(failure([&] { reader.get("internal", "N_Connectors"); }),
            "NoOptionError: No option 'n_connectors' in section: 'internal'");
  EXPECT_EQ(failure([&] { reader.options("DEFAULT"); }), "NoSectionError: No section: 'DEFAULT'");
  // Both kinds are errors of the reader.
  EXPECT_THROW(reader.get("INTERNAL", "x"), IniError);
  EXPECT_THROW(reader.get("internal", "y"), IniError);
}

TEST(IniReader, MalformedTextFailsTheRead) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[A]\nx=1\n[A]\n",
       "DuplicateSectionError: While reading from '<string>' [line  3]: section 'A' already "
       "exists"},
      {"[A]\nx=1\nX : 2\n",
       "DuplicateOptionError: While reading from '<string>' [line  3]: option 'x' in section 'A' "
       "already exists"},
      {"[DEFAULT]\nx=1\n[DEFAULT]\nx=2\n",
       "DuplicateOptionError: While reading from '<string>' [line  4]: option 'x' in section "
       "'DEFAULT' already exists"},
      {"x=1\n[A]\n",
       "MissingSectionHeaderError: File contains no section headers.\nfile: '<string>', line: "
       "1\n'x=1\\n'"},
      {"[A]\nnovalue\n  = 3\nother\n",
       "ParsingError: Source contains parsing errors: '<string>'\n\t[line  2]: 'novalue\\n'\n\t"
       "[line  3]: '  = 3\\n'\n\t[line  4]: 'other\\n'"},
      {"[]\n",
       "MissingSectionHeaderError: File contains no section headers.\nfile: '<string>', "
       "line: 1\n'[]\\n'"},
  };
  for (const auto& c : cases) {
    IniReader reader;
    reader.read_string("[Kept]\nold = 1\n");
    EXPECT_EQ(failure([&] { reader.read_string(c.text); }), c.error) << c.text;
    // A failed read changes nothing.
    EXPECT_EQ(reader.sections(), std::vector<std::string>{"Kept"}) << c.text;
    EXPECT_EQ(reader.defaults(), Items{}) << c.text;
  }
}

TEST(IniReader, SectionHeaderTakesTextUpToLastBracket) {
  const auto reader = parsed("[a]b] trailing\nx = 1\n  [indented] = continuation\n");
  EXPECT_EQ(reader.sections(), std::vector<std::string>{"a]b"});
  EXPECT_EQ(reader.get("a]b", "x"), "1\n[indented] = continuation");
}

TEST(IniReader, Interpolation) {
  const auto reader = parsed(
      "[DEFAULT]\n"
      "base = /home/pi\n"
      "[S]\n"
      "dir = %(BASE)s/config\n"
      "file = %(dir)s/static.cfg\n"
      "pct = 100%%\n"
      "a = %(b)s\n"
      "b = %(a)s\n"
      "missing = %(zz)s\n"
      "open = %(x\n"
      "empty_ref = %()s\n"
      "lone = 50%\n");
  EXPECT_EQ(reader.get("S", "file"), "/home/pi/config/static.cfg");
  EXPECT_EQ(reader.get("S", "pct"), "100%");
  EXPECT_EQ(reader.get_raw("S", "pct"), "100%%");

  const std::vector<std::pair<std::string, std::string>> errors = {
      {"a",
       "InterpolationDepthError: Recursion limit exceeded in value substitution: option 'a' in "
       "section 'S' contains an interpolation key which cannot be substituted in 10 steps. Raw "
       "value: '%(b)s'"},
      {"missing",
       "InterpolationMissingOptionError: Bad value substitution: option 'missing' in section 'S' "
       "contains an interpolation key 'zz' which is not a valid option name. Raw value: "
       "'%(zz)s'"},
      {"open", "InterpolationSyntaxError: bad interpolation variable reference '%(x'"},
      {"empty_ref", "InterpolationSyntaxError: bad interpolation variable reference '%()s'"},
      {"lone", "InterpolationSyntaxError: '%' must be followed by '%' or '(', found: '%'"},
  };
  for (const auto& [option, error] : errors) {
    EXPECT_EQ(failure([&] { reader.get("S", option); }), error) << option;
  }
  EXPECT_THROW(reader.items("S"), dcf::toolbox::InterpolationError);
}

TEST(IniReader, InterpolationDepthLimit) {
  // A chain of ten references resolves; the eleventh level is refused.
  std::string text = "[S]\nv0 = end\n";
  for (int i = 1; i <= 11; ++i) {
    text += "v" + std::to_string(i) + " = %(v" + std::to_string(i - 1) + ")s%%\n";
  }
  const auto reader = parsed(text);
  EXPECT_EQ(reader.get("S", "v9"), "end" + std::string(9, '%'));
  EXPECT_THROW(reader.get("S", "v11"), dcf::toolbox::InterpolationDepthError);
}

TEST(IniReader, LiteralValuesWithoutInterpolation) {
  auto reader = parsed("[S]\nv = 50% %(x)s\n", {.interpolation = false});
  EXPECT_EQ(reader.get("S", "v"), "50% %(x)s");
  reader.set("S", "w", "5%");
  EXPECT_EQ(reader.get("S", "w"), "5%");
}

TEST(IniReader, Editing) {
  auto reader = parsed("[DEFAULT]\nd = 1\n[S]\na = 1\n");
  reader.add_section("T");
  reader.set("T", "Name", "x");
  reader.set("S", "a", "2");
  EXPECT_EQ(reader.sections(), (std::vector<std::string>{"S", "T"}));
  EXPECT_EQ(reader.get("T", "name"), "x");
  EXPECT_EQ(reader.get("S", "a"), "2");

  EXPECT_EQ(failure([&] { reader.add_section("S"); }),
            "DuplicateSectionError: Section 'S' already exists");
  EXPECT_EQ(failure([&] { reader.add_section("DEFAULT"); }),
            "ValueError: Invalid section name: 'DEFAULT'");
  EXPECT_EQ(failure([&] { reader.set("S", "z", "5%"); }),
            "ValueError: invalid interpolation syntax in '5%' at position 1");
  EXPECT_EQ(failure([&] { reader.set("U", "z", "1"); }), "NoSectionError: No section: 'U'");
  reader.set("S", "ok", "%(a)s and 100%%");
  EXPECT_EQ(reader.get("S", "ok"), "2 and 100%");

  // An option seen only through DEFAULT is not the section's to remove.
  EXPECT_FALSE(reader.remove_option("S", "d"));
  EXPECT_TRUE(reader.remove_option("S", "A"));
  EXPECT_FALSE(reader.has_option("S", "a"));
  EXPECT_TRUE(reader.remove_option("DEFAULT", "d"));
  EXPECT_TRUE(reader.remove_section("T"));
  EXPECT_FALSE(reader.remove_section("T"));
  EXPECT_EQ(reader.sections(), std::vector<std::string>{"S"});
}

TEST(IniReader, ReadingFiles) {
  dcf::testing::TempDir dir;
  IniReader reader;
  EXPECT_FALSE(reader.read((dir / "absent.cfg").string()));
  EXPECT_FALSE(reader.read(dir.path().string()));  // a folder
  EXPECT_TRUE(reader.sections().empty());

  const auto path = dir.write("crlf.cfg", "[A]\r\nx = 1\r\n  more\rlast = 2\r\n");
  ASSERT_TRUE(reader.read(path.string()));
  EXPECT_EQ(reader.get("A", "x"), "1\nmore");
  EXPECT_EQ(reader.get("A", "last"), "2");

  // A second file adds to the first; a section of both is merged.
  const auto more = dir.write("more.cfg", "[A]\ny = 3\n[B]\n");
  ASSERT_TRUE(reader.read(more.string()));
  EXPECT_EQ(reader.sections(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(reader.get("A", "y"), "3");

  const auto bad = dir.write("bad.cfg", "[A]\nx\n");
  EXPECT_EQ(
      failure([&] { IniReader().read(bad.string()); }),
      "ParsingError: Source contains parsing errors: '" + bad.string() + "'\n\t[line  2]: 'x\\n'");

  const auto binary = dir.write("binary.cfg", "[A]\nx = \xff\n");
  EXPECT_THROW(IniReader().read(binary.string()), dcf::ValueError);

  const auto locked = dir.write("locked.cfg", "[A]\n");
  ::chmod(locked.c_str(), 0);
  if (::geteuid() != 0) {
    EXPECT_FALSE(IniReader().read(locked.string()));
  }
}
