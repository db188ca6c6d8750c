/*
 * Pins down the exact text the YAML writer produces, then has yaml-cpp load much of it to show
 * that the content survives. The scalar tests put one text under the key "k", so quoting and block
 * style are checked apart from layout. The layout tests build nested maps and sequences, by hand
 * or from a yaml-cpp node, and compare whole documents, line ends included. The tests share no
 * state and can run in any order.
 */
#include "vexlor/status_yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace vexlor::vexlor::yamlout {
namespace {

// The value part of "k: <value>".
std::string Scalar(const std::string& s) {
  // Add returns a reference into the temporary map, which lives until the end of this statement,
  // so Emit can still read it. For "devel" the document is "k: devel\n", and dropping the three
  // characters of "k: " leaves "devel\n".
  std::string out = Emit(Value::Map().Add("k", Value::Text(s)));
  return out.substr(3);
}

TEST(YamlScalar, QuotingFollowsResolutionAndLibyamlRules) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Many entries are near misses of each other: "yes" is a boolean word but "yES" is not,
  // "2025-04-01" is a date but "2023-02-29" names a day that does not exist. For " a\nb" the
  // header must state the indentation, as in "|2-", because a reader would otherwise count the
  // text's own leading blank as part of it.
  const std::vector<Case> cases = {
      // Plain texts.
      {"devel", "devel\n"},
      {"5.15.0-91.101-generic", "5.15.0-91.101-generic\n"},
      {"Intel(R) Xeon(R) CPU @ 2.20GHz", "Intel(R) Xeon(R) CPU @ 2.20GHz\n"},
      {"1h2m5s", "1h2m5s\n"},
      {"W/\"abc\"", "W/\"abc\"\n"},
      {"x#y", "x#y\n"},
      {"a:b", "a:b\n"},
      {"yES", "yES\n"},
      {"0b2", "0b2\n"},
      {".x", ".x\n"},
      {"-x", "-x\n"},
      {"2024-13-01", "2024-13-01\n"},
      {"2023-02-29", "2023-02-29\n"},
      {"0xFFFFFFFFFFFFFFFFFF", "0xFFFFFFFFFFFFFFFFFF\n"},
      {"caf\xc3\xa9", "caf\xc3\xa9\n"},
      // Texts a reader would take for something else: double quotes.
      {"", "\"\"\n"},
      {"~", "\"~\"\n"},
      {"null", "\"null\"\n"},
      {"true", "\"true\"\n"},
      {"yes", "\"yes\"\n"},
      {"Off", "\"Off\"\n"},
      {"y", "\"y\"\n"},
      {"102", "\"102\"\n"},
      {"102.1", "\"102.1\"\n"},
      {"-1", "\"-1\"\n"},
      {"09", "\"09\"\n"},
      {"1_000", "\"1_000\"\n"},
      {"0x1F", "\"0x1F\"\n"},
      {"0o17", "\"0o17\"\n"},
      {"1e3", "\"1e3\"\n"},
      {".5", "\".5\"\n"},
      {"+.inf", "\"+.inf\"\n"},
      {".NaN", "\".NaN\"\n"},
      {"1:20", "\"1:20\"\n"},
      {"2025-04-01", "\"2025-04-01\"\n"},
      {"2024-5-1", "\"2024-5-1\"\n"},
      {"2024-05-01T10:00:00Z", "\"2024-05-01T10:00:00Z\"\n"},
      {"2024-05-01t10:00:00.5+02:00", "\"2024-05-01t10:00:00.5+02:00\"\n"},
      {"2024-05-01 10:00:00", "\"2024-05-01 10:00:00\"\n"},
      // Texts that cannot be plain: single quotes.
      {" (unsupported)", "' (unsupported)'\n"},
      {"trailing ", "'trailing '\n"},
      {"a: b", "'a: b'\n"},
      {"it's: x", "'it''s: x'\n"},
      {"- x", "'- x'\n"},
      {"-", "'-'\n"},
      {"#x", "'#x'\n"},
      {"x #y", "'x #y'\n"},
      {"@x", "'@x'\n"},
      {"*x", "'*x'\n"},
      {"---", "'---'\n"},
      {"...x", "'...x'\n"},
      {"? x", "'? x'\n"},
      {"[x]", "'[x]'\n"},
      // Characters that need escapes: double quotes.
      {"tab\there", "\"tab\\there\"\n"},
      {"cr\rhere", "\"cr\\rhere\"\n"},
      {"bell\a", "\"bell\\a\"\n"},
      {"\x01", "\"\\x01\"\n"},
      {"bad\xff", "\"bad\\xFF\"\n"},
      {"q\" \\", "q\" \\\n"},
      {"\tq\"", "\"\\tq\\\"\"\n"},
      // Line ends: literal blocks, with their chomping.
      {"a\nb", "|-\n  a\n  b\n"},
      {"a\n", "|\n  a\n"},
      {"a\n\n", "|+\n  a\n\n"},
      {"a\n\nb", "|-\n  a\n\n  b\n"},
      {" a\nb", "|2-\n   a\n  b\n"},
      // A blank before a line end rules out the block: double quotes.
      {"a \nb", "\"a \\nb\"\n"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every mismatch, each with its text.
  for (const auto& c : cases) {
    EXPECT_EQ(Scalar(c.text), c.want) << "text: " << c.text;
  }
}

TEST(YamlScalar, WhatYamlCppReadsBack) {
  // Every text written is read back as the same text.
  for (const std::string s :
       {"", "true", "102", " (unsupported)", "a: b", "it's: x", "tab\there", "a\nb\n", "a\n\n",
        " a\nb", "2025-04-01", "x #y", "- x", "\x01", "line one\n  indented\nlast"}) {
    YAML::Node n = YAML::Load(Emit(Value::Map().Add("k", Value::Text(s))));
    EXPECT_EQ(n["k"].as<std::string>(), s) << "text: " << s;
    // yaml-cpp tags an untagged plain scalar "?" and a quoted or literal one "!". Every sample
    // above therefore has to be one that cannot be plain; adding "devel" would fail here although
    // it reads back correctly.
    EXPECT_NE(n["k"].Tag(), "?") << "a quoted form was expected for: " << s;
  }
}

TEST(YamlLayout, BlockStyleWithIndentlessSequences) {
  Value root = Value::Map();
  root.Add("name", Value::Text("x"));
  root.Add("flag", Value::Bool(true));
  Value entry = Value::Map();
  entry.Add("kernel", Value::Text("k1"));
  // The text "1" must come out quoted, while the boolean added through Bool above stays bare.
  entry.Add("inner", Value::Map().Add("text", Value::Text("l1\nl2")).Add("n", Value::Text("1")));
  entry.Add("list", Value::Seq().Push(Value::Text("a")).Push(Value::Text("b")));
  entry.Add("empty", Value::Seq());
  // The entry is moved into the sequence, so it must be complete by now and not be used
  // afterwards. The empty map after it covers "{}" as a sequence element.
  root.Add("entries", Value::Seq().Push(std::move(entry)).Push(Value::Map()));
  root.Add("nested", Value::Seq().Push(Value::Seq().Push(Value::Text("p")).Push(Value::Text("q"))));
  root.Add("literal-in-seq", Value::Seq().Push(Value::Text("m\nn")));
  root.Add("none", Value::Map());
  // Literal lines sit two blanks deeper than the key that holds them: "text" is at four, "l1" at
  // six. In a sequence they are two deeper than the dash, and a nested sequence starts on its
  // parent's dash line, giving "- - p" and then "  - q".
  EXPECT_EQ(Emit(root),
            "name: x\n"
            "flag: true\n"
            "entries:\n"
            "- kernel: k1\n"
            "  inner:\n"
            "    text: |-\n"
            "      l1\n"
            "      l2\n"
            "    n: \"1\"\n"
            "  list:\n"
            "  - a\n"
            "  - b\n"
            "  empty: []\n"
            "- {}\n"
            "nested:\n"
            "- - p\n"
            "  - q\n"
            "literal-in-seq:\n"
            "- |-\n"
            "  m\n"
            "  n\n"
            "none: {}\n");
  // An empty root has no key to stand under and still takes the flow form.
  EXPECT_EQ(Emit(Value::Map()), "{}\n");
  // yaml-cpp reads the layout back with the same structure.
  YAML::Node n = YAML::Load(Emit(root));
  EXPECT_EQ(n["entries"][0]["inner"]["text"].as<std::string>(), "l1\nl2");
  EXPECT_EQ(n["entries"][0]["list"][1].as<std::string>(), "b");
  EXPECT_EQ(n["nested"][0][1].as<std::string>(), "q");
  EXPECT_EQ(n["literal-in-seq"][0].as<std::string>(), "m\nn");
}

TEST(YamlLayout, FromYamlCppNode) {
  YAML::Node n(YAML::NodeType::Map);
  // "b" goes in before "a" so that a writer that sorted its keys would fail. Its value is a
  // string, so the expected output quotes the 2.
  n["b"] = "2";
  n["a"] = "x";
  YAML::Node seq(YAML::NodeType::Sequence);
  seq.push_back("CVE-1");
  n["list"] = seq;
  n["empty"] = YAML::Node(YAML::NodeType::Sequence);
  EXPECT_EQ(Emit(Value::FromNode(n)), "b: \"2\"\na: x\nlist:\n- CVE-1\nempty: []\n");
}

}  // namespace
}  // namespace vexlor::vexlor::yamlout
