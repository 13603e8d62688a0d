#include "server/http/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

// A head that has not ended, fed as the reads bring it: its refusal comes with the read that
// holds the byte at fault, wherever the reads split it (a CR at the end of one read and its LF
// at the start of the next among them).
TEST(UnfinishedHead, ARefusalComesWithTheReadThatBringsItWhereverTheReadsSplit) {
  HeadLimits limits;
  limits.line = 40;
  limits.head = 120;
  const std::string field = "X-Field: " + std::string(40, 'v');
  const struct {
    const char* name;
    std::string text;
    // Where the refusal is due: the byte at fault; none for a head that stands so far.
    std::optional<std::size_t> at;
    int status;
  } cases[] = {
      {"lines ended by CRLF", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n", std::nullopt, 0},
      {"a line ended by LF alone", "GET / HTTP/1.1\r\nHost: a\nX: 1\r\n", 23, 400},
      {"a LF first", "\nGET / HTTP/1.1\r\n", 0, 400},
      {"a line over its limit", "GET / HTTP/1.1\r\n" + field, 16 + 40, 431},
      {"the head over its limit", "GET / HTTP/1.1\r\n" + std::string(6, '\0') +
                                      [] {
                                        std::string lines;
                                        for (int i = 0; i < 5; ++i) lines += "X: 123456789012345\r\n";
                                        return lines;
                                      }(),
       120, 431},
  };
  for (const auto& c : cases)
    for (std::size_t split = 1; split <= c.text.size(); ++split) {
      HeadScan scan;
      std::optional<HeadRefusal> refused;
      std::size_t fed = 0;
      std::size_t before = 0;
      while (!refused && fed < c.text.size()) {
        before = fed;
        fed = std::min(c.text.size(), fed + split);
        refused = refuseUnfinishedHead(std::string_view(c.text).substr(0, fed), limits, scan);
      }
      if (!c.at) {
        EXPECT_FALSE(refused) << c.name << ", reads of " << split;
        continue;
      }
      ASSERT_TRUE(refused) << c.name << ", reads of " << split;
      EXPECT_EQ(refused->status, c.status) << c.name << ", reads of " << split;
      // Refused by the read that brought the byte at fault, not one later.
      EXPECT_GT(fed, *c.at) << c.name << ", reads of " << split;
      EXPECT_LE(before, *c.at) << c.name << ", reads of " << split;
    }
}

// Each read is scanned once: a head sent a byte at a time is not looked at again from its
// start at every byte, which made 32 KB of it cost a thousand times its bytes. What was scanned
// already is not read again, so a byte changed behind the scan is not seen.
TEST(UnfinishedHead, WhatWasScannedIsNotScannedAgain) {
  const HeadLimits limits;
  HeadScan scan;
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  ASSERT_FALSE(refuseUnfinishedHead(head, limits, scan));
  EXPECT_EQ(scan.scanned, head.size());
  head[14] = 'x';  // the first line's CR: its LF now stands alone, behind the scan
  head += "X: 1";
  EXPECT_FALSE(refuseUnfinishedHead(head, limits, scan));
  EXPECT_EQ(scan.scanned, head.size());
  // A new scan sees it.
  HeadScan fresh;
  EXPECT_TRUE(refuseUnfinishedHead(head, limits, fresh));
}

}  // namespace
}  // namespace kivo
