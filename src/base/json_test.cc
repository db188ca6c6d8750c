/*
 * Compares the writer's output byte for byte, compact and indented, then checks parsing and lookup
 * by name.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace vexlor::base {
namespace {

TEST(JsonTest, GoCompatibleOutput) {
  Json v = Json::object();
  v["b"] = "<a&b>";
  v["a"] = Json::array({1, 2.5, true, nullptr});
  v["e"] = Json::object();
  v["l"] = Json::array();
  // Covers four paths in one string: a separator, a control byte without a short form, one with a
  // short form (\b), and a lone 0xff that is not valid UTF-8.
  v["s"] = std::string("line\u2028\x01\x08\xff");
  EXPECT_EQ(GoJSON(v),
            "{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a\":[1,2.5,true,null],\"e\":{},\"l\":[],"
            "\"s\":\"line\\u2028\\u0001\\b\\ufffd\"}");
  EXPECT_EQ(GoJSON(v["b"], 0, false), "\"<a&b>\"");
  Json small = Json::object();
  small["k"] = Json::array({1});
  small["m"] = Json::object({{"x", "y"}});
  EXPECT_EQ(GoJSON(small, 2), "{\n  \"k\": [\n    1\n  ],\n  \"m\": {\n    \"x\": \"y\"\n  }\n}");
}

TEST(JsonTest, Floats) {
  // Sits exactly on the lower limit, which still uses fixed notation; 1e21 below sits on the upper
  // one, which already uses an exponent.
  EXPECT_EQ(GoJSON(Json(0.000001)), "0.000001");
  EXPECT_EQ(GoJSON(Json(0.0000001)), "1e-7");
  EXPECT_EQ(GoJSON(Json(1e21)), "1e+21");
  EXPECT_EQ(GoJSON(Json(150.0)), "150");
}

TEST(JsonTest, ParseAndFoldedKeys) {
  auto j = ParseJSON(R"({"MachineToken":"t","other":1})");
  ASSERT_TRUE(j.ok());
  ASSERT_NE(FindKeyFold(*j, "machineToken"), nullptr);
  EXPECT_EQ(*FindKeyFold(*j, "machinetoken"), "t");
  EXPECT_EQ(FindKeyFold(*j, "missing"), nullptr);
  EXPECT_FALSE(ParseJSON("{nope").ok());
}

}  // namespace
}  // namespace vexlor::base
