#include "automation/base/output_writer.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(OutputFormat, MatchesItsTextsExactly) {
  EXPECT_EQ(outputFormatFromRaw("tsv"), OutputFormat::tsv);
  EXPECT_EQ(outputFormatFromRaw("csv"), OutputFormat::csv);
  EXPECT_EQ(outputFormatFromRaw("json"), OutputFormat::json);
  for (const char* text : {"TSV", "Json", "", " csv"})
    EXPECT_EQ(outputFormatFromRaw(text), std::nullopt);
}

TEST(RecordWriter, EachCellKindInEachFormat) {
  struct Case {
    FieldValue cell;
    std::string tsv;
    std::string csv;
    std::string json;
  };
  const std::vector<Case> cases = {
      {FieldValue::string("a\tb\\c\r\n"), "a\\tb\\\\c\\r\\n", "\"a\tb\\c\r\n\"",
       "\"a\\tb\\\\c\\r\\n\""},
      {FieldValue::string("say \"hi\""), "say \"hi\"", "\"say \"\"hi\"\"\"", R"("say \"hi\"")"},
      {FieldValue::string(" padded "), " padded ", " padded ", R"(" padded ")"},
      {FieldValue::escaped("a\\nb"), "a\\nb", "a\\nb", R"("a\\nb")"},
      {FieldValue::integer(-5), "-5", "-5", "-5"},
      {FieldValue::flag(true), "yes", "yes", R"("yes")"},
      {FieldValue::flag(false), "no", "no", R"("no")"},
      {FieldValue::list({"x", "y"}), "x,y", "\"x,y\"", R"(["x","y"])"},
      {FieldValue::list({"t\tab"}), "t\\tab", "t\tab", R"(["t\tab"])"},
      {FieldValue::null(), "", "", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecordWriter::tsv({{c.cell}}), c.tsv + "\n") << c.tsv;
    EXPECT_EQ(RecordWriter::csv({"f"}, {{c.cell}}), "f\n" + c.csv + "\n") << c.csv;
    EXPECT_EQ(RecordWriter::jsonObject({{"f", c.cell}}).compactText(false),
              "{\"f\":" + c.json + "}")
        << c.json;
  }
}

TEST(RecordWriter, RowsHeadersAndRecordOrder) {
  EXPECT_EQ(RecordWriter::tsv(
                {{FieldValue::string("a\tb"), FieldValue::integer(5), FieldValue::null()}, {}}),
            "a\\tb\t5\t\n\n");
  EXPECT_EQ(RecordWriter::tsv({}), "");
  EXPECT_EQ(RecordWriter::csv({"id", "title"}, {}), "id,title\n");
  EXPECT_EQ(RecordWriter::csv({"a,b", "c"}, {{FieldValue::integer(1)}}), "\"a,b\",c\n1\n");
  EXPECT_EQ(RecordWriter::jsonObject({{"z", FieldValue::integer(1)}, {"a", FieldValue::null()}})
                .compactText(false),
            R"({"z":1,"a":null})");
}

TEST(TextEscapes, EscapeAndUnescapeRoundTrip) {
  EXPECT_EQ(TextEscapes::escape("a\tb\nc\r\nd\\e\x01"), "a\\tb\\nc\\r\\nd\\\\e\x01");
  EXPECT_EQ(TextEscapes::unescape("\\x"), "\\x");
  EXPECT_EQ(TextEscapes::unescape("end\\"), "end\\");
  EXPECT_EQ(TextEscapes::unescape("\\\\n"), "\\n");
  EXPECT_EQ(TextEscapes::unescape("\\t\\n\\r"), "\t\n\r");
  for (const char* text : {"", "plain", "\\", "\\\\x\\", "tab\there\nnew\\n", "\xC3\xA9\\\t"})
    EXPECT_EQ(TextEscapes::unescape(TextEscapes::escape(text)), text) << text;
}

}  // namespace
}  // namespace kivo
