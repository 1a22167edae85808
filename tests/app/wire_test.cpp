// The transports' JSON text is byte for byte the compact dump.
#include "app/wire.hpp"

#include <gtest/gtest.h>

namespace tq::app {
namespace {

TEST(Wire, SameBytesAsTheCompactDump) {
  // The inputs include the largest unsigned 64-bit number, control characters, U+2028, bytes that
  // are not UTF-8 and a 5,000-character value under a non-ASCII key.
  const Json cases[] = {
      nullptr,
      true,
      Json::parse("-12"),
      Json::parse("18446744073709551615"),
      Json::parse("1.5e-7"),
      "plain",
      "quote \" backslash \\ slash / tab \t nl \n cr \r bell \x07 nul-free \x1f del \x7f",
      "ünïcødé \xe2\x80\xa8 emoji \xf0\x9f\x8e\x99",
      std::string("bad \xff\xfe utf8"),
      Json::parse(R"({"b":[1,{"x":null,"y":"z"}],"a":{},"c":[],"k\n":"v"})"),
      Json::object({{"\xc3\xa9t\xc3\xa9", std::string(5000, 'w')}}),
  };
  // The expected text comes from json::dump on the same value, so the two writers are held to each
  // other.
  for (const Json& j : cases) EXPECT_EQ(wire::dump(j), json::dump(j)) << json::dump(j);
}

}  // namespace
}  // namespace tq::app
