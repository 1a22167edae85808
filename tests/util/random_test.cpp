/*
 * Checks the form of generated UUIDs, Base64 coding in both alphabets and the random byte source.
 * Two decoders are compared: a lenient one that takes either alphabet with or without padding, and
 * a standard one whose exact error texts are fixed here.
 */
#include "util/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tq {
namespace {

TEST(Random, UuidV4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = random::uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_TRUE(random::is_uuid(u));
    // Index 14 holds the version digit; index 19 holds the variant, whose two top bits are 10,
    // hence 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    for (char c : u) EXPECT_FALSE(c >= 'A' && c <= 'F');
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Both refused texts are 36 characters long, so they must fail on their form and not on length.
  EXPECT_FALSE(random::is_uuid("../../etc/passwd-0000-0000-000000000"));
  EXPECT_FALSE(random::is_uuid("0123456789abcdef0123456789abcdef0123"));
}

TEST(Base64, KnownVectors) {
  struct Case {
    std::string in, std, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.in), c.std);
    EXPECT_EQ(base64::encode_url(c.in.data(), c.in.size()), c.url);
    auto d1 = base64::decode(c.std), d2 = base64::decode(c.url);
    ASSERT_TRUE(d1 && d2);
    EXPECT_EQ(std::string(d1->begin(), d1->end()), c.in);
    EXPECT_EQ(std::string(d2->begin(), d2->end()), c.in);
  }
  EXPECT_FALSE(base64::decode("a*bc"));
  // One character left over after a group of four carries 6 bits, too few for a byte.
  EXPECT_FALSE(base64::decode("abcde"));
}

TEST(Base64, StandardModeRefusesWhatTheLenientOneTakes) {
  for (std::string_view ok : {"", "Zg==", "Zm8=", "Zm9v", "+//+"}) {
    auto d = base64::decode_standard(ok);
    ASSERT_TRUE(d.ok()) << ok;
    EXPECT_EQ(*d, *base64::decode(ok)) << ok;
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"Zg", "invalid length 2"},                      // padding missing
      {"-__-", "invalid symbol 45 at offset 0"},       // URL alphabet
      {"Zh==", "invalid last symbol at offset 1"},     // stray bits: not a canonical text
      {"Z===", "invalid symbol 61 at offset 1"},
      {"Zm 9v", "invalid length 5"},
      {"Zm9vYg=\n", "invalid symbol 61 at offset 6"},
  };
  // Length is judged before symbols, so "Zm 9v" reports 5 and not its space. In "Zh==" the h is
  // 33, binary 100001, whose low four bits belong to no byte; g, 32, leaves them zero.
  for (const auto& [in, why] : bad) {
    auto d = base64::decode_standard(in);
    ASSERT_FALSE(d.ok()) << in;
    EXPECT_EQ(d.error().message(), why) << in;
  }
}

TEST(Random, BytesDiffer) {
  auto a = random::bytes(32), b = random::bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tq
