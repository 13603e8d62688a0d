// Reading ZIP records as written: the end record a tail ends with, central records that run
// past their directory, and extra fields.
#include "archive/zip_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace {

std::string le16(std::uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

std::string endRecord(std::uint16_t entries, std::string comment) {
  return le32(zip::endSignature) + le16(0) + le16(0) + le16(entries) + le16(entries) + le32(46) +
         le32(7) + le16(static_cast<std::uint16_t>(comment.size())) + comment;
}

TEST(ZipRecords, FindsTheEndRecordWhoseCommentReachesTheEnd) {
  const std::string plain = "data" + endRecord(3, "");
  ASSERT_EQ(zip::findEndRecord(plain), 4u);
  const zip::EndRecord end = zip::readEndRecord(plain, 4);
  EXPECT_EQ(end.entries, 3);
  EXPECT_EQ(end.directorySize, 46u);
  EXPECT_EQ(end.directoryOffset, 7u);

  // One whose comment holds another: both reach the end, the later is found first, the earlier
  // below it, and a comment too short for its length holds none.
  const std::string nested = endRecord(1, endRecord(2, ""));
  ASSERT_EQ(zip::findEndRecord(nested), 22u);
  EXPECT_EQ(zip::findEndRecord(nested, 22), 0u);
  EXPECT_FALSE(zip::findEndRecord(endRecord(1, "abc").substr(0, 24)));
  EXPECT_FALSE(zip::findEndRecord("short"));
}

TEST(ZipRecords, CentralRecordsAndExtraFieldsStayInsideTheirBlock) {
  std::string record = le32(zip::centralSignature) + std::string(24, '\0') + le16(3) + le16(4) +
                       le16(0) + std::string(12, '\0') + "abc" + le16(9) + le16(0);
  ASSERT_EQ(record.size(), zip::centralRecordBytes + 7);
  const auto read = zip::readCentralRecord(record, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "abc");
  EXPECT_EQ(read->length, record.size());
  EXPECT_FALSE(zip::readCentralRecord(record.substr(0, record.size() - 1), 0));
  EXPECT_FALSE(zip::readCentralRecord("PK\x01\x03" + record.substr(4), 0));

  std::vector<std::uint16_t> ids;
  const auto collect = [&](std::uint16_t id, std::string_view) { ids.push_back(id); };
  EXPECT_EQ(zip::forEachExtraField(le16(1) + le16(2) + "xy" + le16(7) + le16(0) + "z", collect),
            1u);
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 7}));
  EXPECT_FALSE(zip::forEachExtraField(le16(1) + le16(3) + "xy", collect));
}

}  // namespace
}  // namespace kivo
