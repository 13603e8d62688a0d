#include "importing/enex_reader.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "foundation/base64.h"
#include "importing/enex_documents.h"
#include "test_support/file_bytes.h"
#include "test_support/temp_dir.h"

namespace kivo::test {
namespace {

struct Reading {
  std::vector<ENEXNote> notes;
  bool tooDeep = false;
  bool notEnex = false;
  bool stopped = false;
  std::optional<ENEXReader::Failure> failure;
  int decodes = 0;  // calls of the decoder
};

// Reads a document fed in pieces of `piece` bytes (0: the reader's own chunks).
Reading read(std::string_view document, ENEXLimits limits = {}, std::size_t piece = 0,
             std::size_t keepNotes = SIZE_MAX) {
  Reading r;
  ENEXReader reader(
      limits,
      [&r](std::string_view text) {
        ++r.decodes;
        return decodeENEXBase64(text);
      },
      [&r, keepNotes](ENEXNote note) {
        r.notes.push_back(std::move(note));
        return r.notes.size() < keepNotes;
      });
  if (piece == 0) {
    reader.parse(document);
  } else {
    reader.parse([&](char* buffer, std::size_t size) {
      const std::size_t n = std::min({size, piece, document.size()});
      std::memcpy(buffer, document.data(), n);
      document.remove_prefix(n);
      return static_cast<std::ptrdiff_t>(n);
    });
  }
  r.tooDeep = reader.tooDeep();
  r.notEnex = reader.notEnex();
  r.stopped = reader.stoppedByHandler();
  r.failure = reader.failure();
  return r;
}

std::string note(const std::string& title, const std::string& extra = "") {
  return "<note><title>" + title + "</title>" + extra + "</note>\n";
}

TEST(ENEXReader, CollectsTheNoteValuesItNeedsAndNothingElse) {
  const std::string body = "  <?xml version=\"1.0\"?><en-note><div>a &amp; b</div></en-note>\n";
  // Base64 wrapped every 76 characters, as exports write it.
  std::string wrapped = base64Encode(std::string(100, '\x7f'));
  wrapped.insert(76, "\n  ");
  const std::string document = enex(
      "<note><title>first</title><title>\n  Trip &amp; plans \n</title>"
      "<content><![CDATA[" +
      body +
      "]]></content>"
      "<created>20130730T205204Z</created><updated> 20130731T000000Z </updated>"
      "<tag>Work</tag><tag>  </tag><tag>work</tag>"
      "<note-attributes><source-url>https://example.com/a</source-url>"
      "<author>ignored</author></note-attributes>"
      "<resource><data encoding=\"base64\">\n" +
      wrapped +
      "\n</data><mime> image/png </mime>"
      "<resource-attributes><file-name>photo.png</file-name></resource-attributes></resource>"
      "<resource><mime>application/pdf</mime></resource>"
      "<unknown><title>not the title</title></unknown>"
      "</note>"
      // A resource outside a note and a note below the first level collect nothing.
      "<resource><data>QUJD</data></resource><wrapper><note><title>deep</title></note></wrapper>");
  for (const std::size_t piece : {std::size_t{0}, std::size_t{7}}) {
    const Reading r = read(document, {}, piece);
    ASSERT_EQ(r.notes.size(), 1u) << piece;
    const ENEXNote& n = r.notes[0];
    EXPECT_EQ(n.title, "Trip & plans");
    EXPECT_EQ(n.content, body);
    EXPECT_FALSE(n.contentTooLarge);
    EXPECT_EQ(n.created, "20130730T205204Z");
    EXPECT_EQ(n.updated, "20130731T000000Z");
    EXPECT_EQ(n.tags, (std::vector<std::string>{"Work", "work"}));
    EXPECT_EQ(n.sourceURL, "https://example.com/a");
    ASSERT_EQ(n.resources.size(), 2u);
    EXPECT_EQ(n.resources[0],
              (ENEXResource{"image/png", "photo.png", std::string(100, '\x7f'), std::nullopt}));
    // A resource without data arrives without data and without a reason.
    EXPECT_EQ(n.resources[1],
              (ENEXResource{"application/pdf", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_FALSE(r.failure);
  }
}

TEST(ENEXReader, TellsWhyReadingStopped) {
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 1; i < depth; ++i) {
      open += "<d>";
      close = "</d>" + close;
    }
    return enex(note("before") + open + close);  // en-export is the first level
  };
  struct Case {
    const char* name;
    std::string document;
    std::size_t notes;
    bool tooDeep, notEnex;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"empty export", enex(""), 0, false, false, false},
      {"other root", "<foo><note><title>x</title></note></foo>", 0, false, true, false},
      {"prefixed root", "<x:en-export xmlns:x=\"urn:x\"></x:en-export>", 0, false, true, false},
      {"capital root", "<EN-EXPORT></EN-EXPORT>", 0, false, true, false},
      {"64 levels", nested(64), 1, false, false, false},
      {"65 levels", nested(65), 1, true, false, false},
      {"empty file", "", 0, false, false, true},
  };
  for (const Case& c : cases) {
    const Reading r = read(c.document);
    EXPECT_EQ(r.notes.size(), c.notes) << c.name;
    EXPECT_EQ(r.tooDeep, c.tooDeep) << c.name;
    EXPECT_EQ(r.notEnex, c.notEnex) << c.name;
    EXPECT_EQ(r.failure.has_value(), c.failed) << c.name;
  }
}

TEST(ENEXReader, ABrokenDocumentKeepsTheNotesBeforeTheBreak) {
  const std::string document =
      enex(note("one") + note("two") + "<note><title>three</title><content>x</note>\n");
  const Reading r = read(document);
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_EQ(r.notes[1].title, "two");
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->line, 6);
  EXPECT_EQ(r.failure->code, XML_ERROR_TAG_MISMATCH);

  // A read error ends the document where it stands.
  std::string_view rest = document;
  ENEXReader reader({}, decodeENEXBase64, [n = 0](ENEXNote) mutable { return ++n < 10; });
  int calls = 0;
  reader.parse([&](char* buffer, std::size_t) -> std::ptrdiff_t {
    if (calls++ > 0) return -1;
    const std::size_t n = rest.find("<note><title>two");
    std::memcpy(buffer, rest.data(), n);
    return static_cast<std::ptrdiff_t>(n);
  });
  EXPECT_TRUE(reader.failure());
}

TEST(ENEXReader, AHandlerThatAnswersFalseEndsReadingWithoutAFailure) {
  const Reading r = read(enex(note("one") + note("two") + note("three")), {}, 0, 1);
  EXPECT_EQ(r.notes.size(), 1u);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.failure);
}

TEST(ENEXReader, BodiesOverTheLimitAreDroppedWhileTheyStream) {
  const ENEXLimits limits{1000, 1000, 10};
  const Reading r = read(enex("<note><content><![CDATA[0123456789]]></content></note>"
                              "<note><content>0123456<![CDATA[7890]]></content></note>"
                              "<note><content>ok</content></note>"),
                         limits, 3);
  ASSERT_EQ(r.notes.size(), 3u);
  EXPECT_EQ(r.notes[0].content, "0123456789");
  EXPECT_FALSE(r.notes[0].contentTooLarge);
  EXPECT_EQ(r.notes[1].content, "");
  EXPECT_TRUE(r.notes[1].contentTooLarge);
  EXPECT_EQ(r.notes[2].content, "ok");
}

TEST(ENEXReader, ResourcesAreBoundedEachAndAgainstTheRunBudget) {
  const auto skips = [](const Reading& r) {
    std::vector<std::string> out;
    for (const ENEXNote& n : r.notes)
      for (const ENEXResource& res : n.resources)
        out.push_back(res.data                          ? "data " + std::to_string(res.data->size())
                      : !res.skip                       ? "none"
                      : *res.skip == ENEXSkip::tooLarge ? "tooLarge"
                      : *res.skip == ENEXSkip::overBudget ? "overBudget"
                                                          : "undecodable");
    return out;
  };
  // 3,000 bytes accepted leave 1,000 of the budget: a 2,000-byte resource (2,668 characters)
  // passes the streaming bound of 3,696 and is refused when its data ends, without decoding.
  Reading r =
      read(enex(note("a", resource(std::string(3000, 'a')) + resource("")) +
                note("b", resource(std::string(2000, 'b')) + resource(std::string(999, 'c')) +
                              resource(std::string(2, 'd')))),
           ENEXLimits{1'000'000, 4000, 1000});
  EXPECT_EQ(skips(r), (std::vector<std::string>{"data 3000", "data 0", "overBudget", "data 999",
                                                "overBudget"}));
  EXPECT_EQ(r.decodes, 3);

  // Past the streaming bound (8 x 33 + 1,032 characters for 100 bytes) the text is dropped as
  // it arrives; under it the size estimate refuses it; neither is ever decoded.
  r = read(enex(note("c", resource(std::string(1000, 'x')) + resource(std::string(101, 'y')) +
                              resource(std::string(100, 'z')))),
           ENEXLimits{100, 1'000'000, 1000}, 64);
  EXPECT_EQ(skips(r), (std::vector<std::string>{"tooLarge", "tooLarge", "data 100"}));
  EXPECT_EQ(r.decodes, 1);

  // Text that does not decode.
  r = read(enex(note("d", "<resource><data>Zg=</data></resource>")));
  EXPECT_EQ(skips(r), (std::vector<std::string>{"undecodable"}));
}

TEST(ENEXReader, OverlongValuesKeepTheirFirstBytes) {
  const Reading r = read(enex(note(std::string(70'000, 't'))), {}, 1000);
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_GE(r.notes[0].title.size(), 65'535u);
  EXPECT_LT(r.notes[0].title.size(), 70'000u);
}

TEST(ENEXReader, EntitiesNeverReadFilesOrGrowWithoutBound) {
  TempDir temp;
  const auto secret = temp.path() / "secret.txt";
  putBytes(secret, "SECRET");
  putBytes(temp.path() / "evil.dtd", "<!ENTITY leak SYSTEM \"file://" + secret.string() + "\">");
  const std::string external = "<!DOCTYPE en-export [<!ENTITY x SYSTEM \"file://" +
                               secret.string() + "\"><!ENTITY % p SYSTEM \"file://" +
                               (temp.path() / "evil.dtd").string() +
                               "\"> %p;]><en-export><note><title>a&x;b</title></note></en-export>";
  Reading r = read(external);
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0].title, "ab");

  std::string laughs = "<!DOCTYPE en-export [<!ENTITY l0 \"lollollollollollollollollol\">";
  for (int i = 1; i <= 12; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string refs;
      for (int k = 0; k < 10; ++k) refs += "&l" + std::to_string(i - 1) + ";";
      return refs;
    }() + "\">";
  laughs += "]><en-export>" + note("kept") + "<note><title>&l12;</title></note></en-export>";
  r = read(laughs);
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0].title, "kept");
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->code, XML_ERROR_AMPLIFICATION_LIMIT_BREACH);
}

// Text streams through the parser; only markup is held whole, and markup larger than the
// parser's budget fails the parse instead of growing without bound.
TEST(ENEXReader, TheParserHoldsOnlyMarkupWithinItsBudget) {
  const std::string big(3 << 20, 'x');
  const std::string document = enex(
      "<note><title>" + big + "</title><content><![CDATA[" + big + "]]></content>" +
      resource(std::string(1 << 20, 'r')) + "</note>" + "<note><title>after</title></note>" +
      "<note><title a=\"" + big + "\">huge tag</title></note><note><title>lost</title></note>");
  std::vector<ENEXNote> notes;
  ENEXReader reader(ENEXLimits{}, decodeENEXBase64, [&](ENEXNote n) {
    notes.push_back(std::move(n));
    return true;
  });
  reader.parserMemory = 1 << 20;
  reader.parse(document);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].content, big);
  ASSERT_EQ(notes[0].resources.size(), 1u);
  EXPECT_EQ(notes[0].resources[0].data, std::string(1 << 20, 'r'));
  EXPECT_EQ(notes[1].title, "after");
  ASSERT_TRUE(reader.failure());
  EXPECT_EQ(reader.failure()->code, XML_ERROR_NO_MEMORY);
}

TEST(ENEXBase64, SkipsCharactersOutsideTheAlphabet) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Zm9v", "foo"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {" Z g = = ", "f"},
      {"Zm8=", "fo"},
      {"Zm*9v", "foo"},
      {"Zg=", std::nullopt},
      {"Zg", std::nullopt},
      {"Z", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm9v=", std::nullopt},
      {"Zg===", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeENEXBase64(c.text), c.bytes) << c.text;
  const std::string bytes("\0\xff\x10 binary", 10);
  EXPECT_EQ(decodeENEXBase64(base64Encode(bytes)), bytes);
}

TEST(ENEXDigest, MD5KnownAnswers) {
  EXPECT_EQ(hexDigest(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hexDigest(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hexDigest(md5("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
}

}  // namespace
}  // namespace kivo::test
