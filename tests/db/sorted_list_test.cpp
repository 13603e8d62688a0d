#include "db/sorted_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/database_error.h"

using namespace kivo;

namespace {

// sorted_list_has(list, value) as the statement reads it: nullopt for NULL.
std::optional<std::int64_t> has(Connection& c, const DatabaseValue& list,
                                const DatabaseValue& value) {
  auto s = c.prepare("SELECT sorted_list_has(?, ?)");
  s.bindValues({list, value});
  EXPECT_TRUE(s.step());
  return s.column<std::optional<std::int64_t>>(0);
}

}  // namespace

// The function answers what an IN over the same integers answers, whatever order the list was
// given in, at its ends, between its values and for repeats.
TEST(SortedList, HasWhatAnInOverTheSameIntegersHas) {
  Connection c(":memory:", Connection::OpenMode::readWriteCreate);
  std::mt19937_64 random(7);
  for (const std::size_t size : {0, 1, 2, 7, 500}) {
    std::vector<std::int64_t> values;
    for (std::size_t i = 0; i < size; ++i)
      values.push_back(static_cast<std::int64_t>(random() % 1'000) - 100);
    if (size == 7) values.insert(values.end(), {values[0], values[3]});
    std::string json = "[";
    for (const std::int64_t v : values) json += (json.size() > 1 ? "," : "") + std::to_string(v);
    json += "]";
    const Bytes list = sortedList(values);
    for (std::int64_t probe = -102; probe <= 902; ++probe) {
      const auto expected =
          c.selectOne<std::int64_t>("SELECT ? IN (SELECT value FROM json_each(?))", probe, json);
      ASSERT_EQ(has(c, list, probe), expected) << "size " << size << ", value " << probe;
    }
  }
}

// The edge cases: the integers' own limits, values of other types, NULLs and a list that is no
// list of 8-byte integers, which is an error rather than an answer.
TEST(SortedList, EdgeCases) {
  Connection c(":memory:", Connection::OpenMode::readWriteCreate);
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Bytes list = sortedList({kMax, 2, kMin});
  const struct {
    DatabaseValue list;
    DatabaseValue value;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {list, kMin, 1},
      {list, kMax, 1},
      {list, std::int64_t{2}, 1},
      {list, kMin + 1, 0},
      {list, kMax - 1, 0},
      {list, std::string("2"), 0},
      {list, 2.0, 0},
      {list, nullptr, std::nullopt},
      {nullptr, std::int64_t{2}, std::nullopt},
      {Bytes{}, std::int64_t{0}, 0},
  };
  for (const auto& test : cases)
    EXPECT_EQ(has(c, test.list, test.value), test.expected)
        << test.list.index() << " " << test.value.index();
  for (const DatabaseValue& malformed :
       {DatabaseValue(Bytes(7, 0)), DatabaseValue(std::string(8, 'a')), DatabaseValue(int64_t{2})})
    EXPECT_THROW(has(c, malformed, std::int64_t{0}), DatabaseError);
}
