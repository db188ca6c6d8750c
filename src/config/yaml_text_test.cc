/*
 * Checks YamlText from two sides. The first test compares its exact output for a table of texts,
 * which pins when quotes appear and how each escape is spelled. The second puts the output into a
 * one-key document, loads it with yaml-cpp and expects the original text back on a single line.
 * Neither replaces the other: yaml-cpp also returns an unquoted true as the scalar text "true", so
 * only the table notices missing quotes there.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "config/internal.h"

namespace vexlor::config::internal {
namespace {

// Neighbouring cases mark the borders of the rules. "a#b" stays plain while "a #b" is quoted,
// because # starts a comment only after a blank; "-5s" stays plain while "-5" would be read as a
// number.
TEST(YamlTextTest, PlainOrQuoted) {
  struct Case {
    std::string text;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           // Plain texts.
           {"WARNING", "WARNING"},
           {"https://vexlor.tarnwick.example", "https://vexlor.tarnwick.example"},
           {"http://10.0.0.1:3128", "http://10.0.0.1:3128"},
           {"a#b", "a#b"},
           {"1m30s", "1m30s"},
           {"-5s", "-5s"},
           {"1.5µs", "1.5µs"},
           {"a,b [c] {d}", "a,b [c] {d}"},
           {"v11.0.2", "v11.0.2"},
           // Texts a reader would take for something else.
           {"", "\"\""},
           {"true", "\"true\""},
           {"False", "\"False\""},
           {"yes", "\"yes\""},
           {"off", "\"off\""},
           {"y", "\"y\""},
           {"~", "\"~\""},
           {"null", "\"null\""},
           {"60", "\"60\""},
           {"-5", "\"-5\""},
           {"+1", "\"+1\""},
           {"0x1F", "\"0x1F\""},
           {"0o17", "\"0o17\""},
           {"1_000", "\"1_000\""},
           {"1.5", "\"1.5\""},
           {"1.2.3", "\"1.2.3\""},
           {"1e3", "\"1e3\""},
           {".inf", "\".inf\""},
           {".NaN", "\".NaN\""},
           {"1:20", "\"1:20\""},
           {"2001-12-14", "\"2001-12-14\""},
           {"2024-03-01T12:00:00+01:00", "\"2024-03-01T12:00:00+01:00\""},
           {"2001-12-14 21:59:43.10 -5", "\"2001-12-14 21:59:43.10 -5\""},
           {"<<", "\"<<\""},
           {"=", "\"=\""},
           // Texts that cannot be plain scalars.
           {"a: b", "\"a: b\""},
           {"a #b", "\"a #b\""},
           {"x:", "\"x:\""},
           {" x", "\" x\""},
           {"x ", "\"x \""},
           {"*.internal", "\"*.internal\""},
           {"&a", "\"&a\""},
           {"!tag", "\"!tag\""},
           {"#x", "\"#x\""},
           {"- x", "\"- x\""},
           {"-", "\"-\""},
           {"'q'", "\"'q'\""},
           {"[a]", "\"[a]\""},
           {"%x", "\"%x\""},
           {"@x", "\"@x\""},
           {"`x", "\"`x\""},
           {"|x", "\"|x\""},
           {">x", "\">x\""},
           {"?x", "\"?x\""},
           // Escapes keep everything on one line.
           {"a\nb", "\"a\\nb\""},
           {"tab\there", "\"tab\\there\""},
           {"say \"hi\"\\", "say \"hi\"\\"},
           {"\"hi\"", "\"\\\"hi\\\"\""},
           {"\r\x01\x7f", "\"\\r\\x01\\x7F\""},
           {"\xc2\x85 \xe2\x80\xa8 \xef\xbb\xbf", "\"\\x85 \\u2028 \\uFEFF\""},
       }) {
    EXPECT_EQ(YamlText(c.text), c.want) << base::Quote(c.text);
  }
}

TEST(YamlTextTest, ReadsBackAsTheSameText) {
  // Every text here is valid UTF-8. A stray byte such as 0xFF would be written as \xFF and read
  // back as U+00FF, which is two bytes, so it could not compare equal.
  std::vector<std::string> texts = {
      "",
      "true",
      "yes",
      "On",
      "~",
      "null",
      "NULL",
      "60",
      "-5",
      "0755",
      "1.5",
      "1e3",
      "0x1F",
      "1_000",
      "1:20",
      ".inf",
      "2001-12-14",
      "2024-03-01T12:00:00Z",
      "<<",
      "=",
      "a: b",
      "a #b",
      "a#b",
      "#x",
      "*x",
      "&x",
      "!x",
      "|x",
      ">x",
      "'x",
      "\"x",
      "%x",
      "@x",
      "`x",
      "-",
      "- x",
      "-x",
      "--",
      "---",
      "...",
      "?x",
      ":x",
      "x:",
      " x",
      "x ",
      "\tx",
      "a\nb",
      "a\n",
      "\n",
      "a\\b",
      "a\"b",
      "tab\tin",
      "µs",
      "naïve",
      "\x7f",
      "\x01",
      "\xc2\x85",
      "\xe2\x80\xa8",
      "\xef\xbb\xbf",
      "[a]",
      "{a}",
      "a,b",
      "a]b",
      "a{b",
      "}",
      "http://proxy:3128",
      "*.internal,localhost",
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
      "key: [1, 2]",
      "a  b",
      "a\r\nb",
      "\\n",
      "%YAML 1.2",
      "&",
      "*",
      "!"};
  for (const std::string& t : texts) {
    // The text stands as a mapping value, where an unquoted "a: b" or "x:" would not be read as
    // one scalar.
    std::string doc = "k: " + YamlText(t) + "\n";
    YAML::Node n;
    try {
      n = YAML::Load(doc);
    } catch (const YAML::Exception& e) {
      // A load failure is recorded and the loop goes on, whereas a failed ASSERT below ends the
      // whole test.
      ADD_FAILURE() << base::Quote(t) << " as " << doc << ": " << e.what();
      continue;
    }
    ASSERT_TRUE(n.IsMap()) << doc;
    // An unquoted "~", "null" or empty value would load as a null node and fail here.
    ASSERT_TRUE(n["k"].IsScalar()) << base::Quote(t) << " as " << doc;
    EXPECT_EQ(n["k"].Scalar(), t) << doc;
    // The first line end must be the one appended above, so line breaks inside a text have to be
    // escaped.
    EXPECT_EQ(doc.find('\n'), doc.size() - 1) << doc;
  }
}

}  // namespace
}  // namespace vexlor::config::internal
