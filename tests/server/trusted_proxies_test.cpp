/*
 * Parses lists of proxies from text and asks contains() about single peers, with tables that pair
 * each peer with the answer expected, or expects the parse itself to throw.
 */
#include "server/http/trusted_proxies.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(TrustedProxies, AListOfAddressesAndRangesNamesExactlyItsPeers) {
  const TrustedProxies proxies = TrustedProxies::parse("127.0.0.1, 10.1.0.0/16 fd00::/8,::1");
  const struct {
    const char* peer;
    bool trusted;
  } cases[] = {
      {"127.0.0.1", true},         {"127.0.0.2", false},      {"10.1.255.7", true},
      {"10.2.0.1", false},         {"::1", true},             {"fd12::5", true},
      {"fe80::1", false},          {"::ffff:10.1.2.3", true},  // IPv4 as IPv6 sees it
      {"::ffff:127.0.0.2", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxies.contains(boost::asio::ip::make_address(c.peer)), c.trusted) << c.peer;
}

// A range whose prefix ends inside a byte compares that byte's first bits too.
TEST(TrustedProxies, ARangeEndingInsideAByteComparesItsFirstBits) {
  // A /17 takes one bit of the third byte: 128 and 255 have it set, 127 does not. A /41 likewise
  // ends after the top bit of 0x80, so ff matches and 7f does not.
  const TrustedProxies proxies = TrustedProxies::parse("10.1.128.0/17,2001:db8:80::/41");
  const struct {
    const char* peer;
    bool trusted;
  } cases[] = {
      {"10.1.128.1", true},      {"10.1.255.254", true},      {"10.1.127.1", false},
      {"10.1.0.1", false},       {"2001:db8:80::1", true},    {"2001:db8:ff::1", true},
      {"2001:db8:7f::1", false}, {"2001:db8::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxies.contains(boost::asio::ip::make_address(c.peer)), c.trusted) << c.peer;
}

TEST(TrustedProxies, AnEntryThatIsNoAddressOrRangeIsRefused) {
  // A list without entries throws as well, instead of giving an empty set.
  for (const char* list : {"", " , ", "proxy.example", "10.0.0.0/33", "10.0.0.0/", "::1/129",
                           "10.0.0.0/8x", "127.0.0.1;10.0.0.1"})
    EXPECT_THROW(TrustedProxies::parse(list), TrustedProxyError) << '"' << list << '"';
}

}  // namespace
}  // namespace kivo
