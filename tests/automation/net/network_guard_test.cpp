#include "automation/net/network_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "automation/base/automation_error.h"
#include "test_support/download_test_support.h"
#include "test_support/error_of.h"

namespace kivo {
namespace {

using test::TableResolver;

const AutomationError kRefusal(ErrorCode::invalidURL,
                               "Refusing to fetch a local or private network address");

HostAddress v4(const char* text) {
  HostAddress bytes(4);
  EXPECT_EQ(::inet_pton(AF_INET, text, bytes.data()), 1) << text;
  return bytes;
}

HostAddress v6(const char* text) {
  HostAddress bytes(16);
  EXPECT_EQ(::inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return bytes;
}

HostLookup lookupWith(std::shared_ptr<HostResolver> resolver) {
  return HostLookup{
      std::move(resolver), std::make_shared<LookupGate>(4), OffPoolExecutor::sharedScheduler(), {}};
}

TEST(NetworkGuard, RefusesLocalNamesAndEverySpellingOfRefusedLiterals) {
  for (const char* host : {"LOCALHOST",
                           "localhost.",
                           "printer.local",
                           "a.b.localhost",
                           "127.1",
                           "0x7f.0.0.1",
                           "0177.0.0.1",
                           "2130706433",
                           "127.0.0.1.",
                           "[::1]",
                           "[::]",
                           "[::ffff:127.0.0.1]",
                           "[64:ff9b::808:808]",
                           "[fe80::1%en0]",
                           "[fc00::1]",
                           "[ff02::1]",
                           "[2001:db8::1]",
                           "[2001:1ff::1]",
                           "[2002::1]",
                           "[3fff:fff::1]",
                           "10.0.0.1",
                           "printer\xE3\x80\x82local"}) {
    EXPECT_EQ(test::errorOf<AutomationError>([&] { NetworkGuard::classifyHost(host); }), kRefusal)
        << host;
  }
}

TEST(NetworkGuard, ReadsAcceptedHostsWithoutALookup) {
  struct Case {
    const char* host;
    std::string name;
    std::optional<HostAddress> literal;
  };
  const Case cases[] = {
      {"Files.Example.COM", "files.example.com", std::nullopt},
      {"localhost.example.com", "localhost.example.com", std::nullopt},
      {"a\xE3\x80\x82"
       "example\xEF\xBC\x8E"
       "com.",
       "a.example.com.", std::nullopt},
      {"[::ffff:8.8.8.8]", "::ffff:8.8.8.8", v6("::ffff:8.8.8.8")},
      {"[2606:4700::1]", "2606:4700::1", v6("2606:4700::1")},
      {"[2001:200::1]", "2001:200::1", v6("2001:200::1")},
      {"[3fff:1000::1]", "3fff:1000::1", v6("3fff:1000::1")},
      {"8.8.8.8", "8.8.8.8", v4("8.8.8.8")},
      {"0x8.8.8.8", "0x8.8.8.8", v4("8.8.8.8")},
  };
  for (const Case& c : cases) {
    const HostClassification got = NetworkGuard::classifyHost(c.host);
    EXPECT_EQ(got.name, c.name) << c.host;
    EXPECT_EQ(got.literal, c.literal) << c.host;
  }
}

TEST(NetworkGuard, MalformedHostsNameTheHostAsGiven) {
  for (const char* host : {"files%2eexample.com", "[not:an:address]", "[1::2::3]"}) {
    EXPECT_EQ(test::errorOf<AutomationError>([&] { NetworkGuard::classifyHost(host); }),
              AutomationError(ErrorCode::invalidURL, std::string("Invalid URL: host ") + host));
  }
}

TEST(NetworkGuard, IPv4RangesAreRefusedToTheirEdges) {
  const std::pair<const char*, bool> cases[] = {
      {"0.1.2.3", true},         {"10.255.255.255", true},   {"100.63.255.255", false},
      {"100.64.0.0", true},      {"100.127.255.255", true},  {"100.128.0.0", false},
      {"127.255.0.1", true},     {"169.254.1.1", true},      {"169.253.1.1", false},
      {"172.15.0.1", false},     {"172.16.0.1", true},       {"172.31.255.255", true},
      {"172.32.0.1", false},     {"192.0.0.1", true},        {"192.0.1.1", false},
      {"192.0.2.1", true},       {"192.88.99.1", true},      {"192.168.4.4", true},
      {"198.17.0.1", false},     {"198.18.0.1", true},       {"198.19.255.255", true},
      {"198.20.0.1", false},     {"198.51.100.7", true},     {"203.0.113.9", true},
      {"203.0.114.9", false},    {"223.255.255.255", false}, {"224.0.0.1", true},
      {"255.255.255.255", true}, {"8.8.8.8", false},
  };
  for (const auto& [text, refused] : cases)
    EXPECT_EQ(NetworkGuard::isRefused(v4(text)), refused) << text;
  EXPECT_TRUE(NetworkGuard::isRefused(HostAddress{1, 2, 3}));
}

TEST(NetworkGuard, PeerAddressesAreReadStrictly) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"93.184.216.34", true},     {"2606:4700::1", true}, {"[2606:4700::1]", true},
      {"2606:4700::1%eth0", true}, {std::nullopt, false},  {"", false},
      {"127.0.0.1", false},        {"127.1", false},       {"fe80::1%", false},
      {"2606:4700::1%", false},    {"10.0.0.1", false},    {"::ffff:10.0.0.1", false},
      {"garbage", false},
  };
  for (const auto& [address, accepted] : cases) {
    if (accepted) {
      EXPECT_NO_THROW(NetworkGuard::checkPeerAddress(address)) << address.value_or("(absent)");
    } else {
      EXPECT_EQ(test::errorOf<AutomationError>(
                    [&address = address] { NetworkGuard::checkPeerAddress(address); }),
                kRefusal)
          << address.value_or("(absent)");
    }
  }
  // A test's own server passes only when the test names it.
  EXPECT_NO_THROW(NetworkGuard::checkPeerAddress("127.0.0.1", {v4("127.0.0.1")}));
}

TEST(NetworkGuard, CheckJudgesEveryResolvedAddress) {
  auto resolver = std::make_shared<TableResolver>(std::map<std::string, std::vector<HostAddress>>{
      {"files.example.com", {v4("93.184.216.34"), v6("2606:4700::1")}},
      {"mixed.example.com", {v4("93.184.216.34"), v4("192.168.1.1")}},
      {"empty.example.com", {}},
      {"local.test", {v4("127.0.0.1")}},
  });
  HostLookup lookup = lookupWith(resolver);

  EXPECT_EQ(NetworkGuard::check("files.example.com", lookup, 5),
            (std::vector<HostAddress>{v4("93.184.216.34"), v6("2606:4700::1")}));
  // The name is looked up with its alternative full stops folded and in lower case.
  EXPECT_NO_THROW(
      NetworkGuard::check("Files\xE3\x80\x82"
                          "example.com",
                          lookup, 5));
  EXPECT_EQ(resolver->asked().back(), "files.example.com");
  // A literal needs no lookup and no time.
  EXPECT_EQ(NetworkGuard::check("93.184.216.34", lookup, 0),
            std::vector<HostAddress>{v4("93.184.216.34")});

  EXPECT_EQ(
      test::errorOf<AutomationError>([&] { NetworkGuard::check("mixed.example.com", lookup, 5); }),
      kRefusal);
  for (const char* name : {"empty.example.com", "unknown.example.com"}) {
    EXPECT_EQ(
        test::errorOf<AutomationError>([&] { NetworkGuard::check(name, lookup, 5); }),
        AutomationError(ErrorCode::fetchFailed,
                        std::string("Could not fetch the URL (could not resolve ") + name + ")"));
  }
  EXPECT_EQ(test::errorOf<AutomationError>([&] { NetworkGuard::check("local.test", lookup, 5); }),
            kRefusal);
  lookup.acceptedAddresses = {v4("127.0.0.1")};
  EXPECT_EQ(NetworkGuard::check("local.test", lookup, 5),
            std::vector<HostAddress>{v4("127.0.0.1")});
  EXPECT_EQ(lookup.gate->running(), 0);
}

}  // namespace
}  // namespace kivo
