#include <gtest/gtest.h>

#include <string>

#include "server/routes/rate_limits.h"
#include "server/routes/service_request.h"

namespace kivo {
namespace {

// One client holds a whole IPv6 network: it is counted by its prefix, an IPv4 address whole.
TEST(ClientAddress, AnIPv6AddressIsCountedByItsPrefixAnIPv4OneWhole) {
  const struct {
    const char* a;
    const char* b;
    int bits;
    bool same;
  } cases[] = {
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:ffff::9", 64, true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", 64, false},
      {"2001:db8:1:2::1", "2001:db8:1:ff::1", 56, true},
      {"2001:db8:1:2::1", "2001:db8:1:100::1", 56, false},
      // The last byte of a /60 is cut in its middle.
      {"2001:db8:1:2f::1", "2001:db8:1:20::1", 60, true},
      {"2001:db8:1:2f::1", "2001:db8:1:3f::1", 60, false},
      {"10.0.0.1", "10.0.0.2", 56, false},
      // IPv4 as an IPv6 socket gives it is the same client as IPv4.
      {"::ffff:10.0.0.1", "10.0.0.1", 64, true},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.2", 64, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(addressKey(c.a, c.bits) == addressKey(c.b, c.bits), c.same)
        << c.a << " and " << c.b << " by /" << c.bits << ": " << addressKey(c.a, c.bits) << ", "
        << addressKey(c.b, c.bits);
  EXPECT_EQ(addressKey("not an address", 64), "not an address");
}

// The caps of open connections count an IPv6 peer by its /64, so that one client cannot take
// a connection from each of its addresses; the share of the installation's sign-in flows counts
// the /48 one client is commonly given, so that its many networks are one share, and an IPv4
// address whole, as its network is often many clients'.
TEST(ClientAddress, ConnectionsCountAPeersSlash64AndFlowSharesItsWholeNetwork) {
  const struct {
    const char* a;
    const char* b;
    bool sameConnections;
    bool sameNetwork;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true, true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false, true},
      {"2001:db8:1:2::1", "2001:db8:1:ff00::1", false, true},
      {"2001:db8:1:2::1", "2001:db8:2:2::1", false, false},
      {"198.51.100.1", "198.51.100.200", false, false},
      {"::ffff:198.51.100.1", "198.51.100.1", true, true},
      {"198.51.100.1", "198.51.101.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionKey(c.a) == connectionKey(c.b), c.sameConnections)
        << c.a << " and " << c.b << ": " << connectionKey(c.a) << ", " << connectionKey(c.b);
    EXPECT_EQ(networkSubject(c.a) == networkSubject(c.b), c.sameNetwork)
        << c.a << " and " << c.b << ": " << networkSubject(c.a) << ", " << networkSubject(c.b);
  }
  // The address budgets stay the /56's and an IPv4 address's own.
  EXPECT_NE(addressSubject("198.51.100.1"), addressSubject("198.51.100.2"));
}

int refusedAfter(FailureBudget& budget, const std::string& address, std::int64_t now) {
  try {
    budget.admit(address, now);
    return 0;
  } catch (const ServiceError& error) {
    return error.status();
  }
}

// The refusal budget counts a network of IPv6 addresses as one client, and a new client is
// counted however many are counted already: the one whose window began first makes room.
TEST(FailureBudget, ANetworkIsOneClientAndANewClientIsCountedWhenTheBudgetIsFull) {
  FailureBudget budget(2, 10'000, 3);
  budget.failed("2001:db8:1:10::1", 0);
  budget.failed("2001:db8:1:20::7", 1);
  EXPECT_EQ(refusedAfter(budget, "2001:db8:1:30::9", 2), 429) << "the same /56";
  EXPECT_EQ(refusedAfter(budget, "2001:db8:2::1", 2), 0);
  // Three clients fill it, each spent; a fourth is counted all the same.
  for (const char* address : {"10.0.0.2", "10.0.0.3"})
    for (int i = 0; i < 2; ++i) budget.failed(address, 3);
  for (int i = 0; i < 2; ++i) budget.failed("10.0.0.4", 4);
  EXPECT_EQ(refusedAfter(budget, "10.0.0.4", 5), 429);
  EXPECT_EQ(refusedAfter(budget, "10.0.0.3", 5), 429);
  // The first window, the network's, made room.
  EXPECT_EQ(refusedAfter(budget, "2001:db8:1:30::9", 5), 0);
  // A window that ended counts no more.
  EXPECT_EQ(refusedAfter(budget, "10.0.0.4", 10'004), 0);
}

}  // namespace
}  // namespace kivo
