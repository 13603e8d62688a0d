/*
 * Checks how JSON from the editor becomes an EditorToHostMessage, and how bad input is refused.
 * One table covers accepted messages and the value checks with their fixed texts, another covers
 * shape errors with their kind and full coding path. Between them, whole decoded messages are
 * compared with expected values, and the last test measures upload limits on objects passed
 * straight to fromJson. A refusal is an EditorDecodingError throughout, so the tests look at its
 * text, key, kind and path.
 */
#include "editor/editor_to_host_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editor/editor_decoding_error.h"

using namespace kivo;
using Message = EditorToHostMessage;

namespace {

// A bare member without the outer braces, so that it can be spliced into the menu messages below.
const std::string kRect = R"("rect":{"x":1,"y":2.5,"width":3,"height":4})";
// 64 lower-case hex digits, the form frozenForClose accepts for sha256; the table below tries 63
// digits and upper case against it.
const std::string kDigest(64, 'a');

// Returns the text of the refusal and, if asked, its coding path. A message that decodes gives
// "<decoded>" and leaves path untouched, so a wrongly accepted message fails the caller's
// comparison and shows why.
std::string refusal(const std::string& text, std::vector<std::string>* path = nullptr) {
  try {
    Message::decode(text);
  } catch (const EditorDecodingError& e) {
    if (path) *path = e.codingPath();
    return e.what();
  }
  return "<decoded>";
}

}  // namespace

// Every message type decodes from a well-formed object, and a refused one names the key and
// gives the fixed text; keys after a failing check are never read.
TEST(EditorToHostMessage, DecodesOrRefusesWithTheKeyAndFixedText) {
  struct Case {
    std::string json;
    std::string type;  // the decoded case, or empty for a refusal
    // The defaults on key and text let rows for accepted messages stop after the type.
    std::string key = {};
    std::string text = {};
  };
  // Refused rows often leave out later members on purpose. The headingMenu with level 7 has no
  // noteId, menuId or rect, yet must fail on its line text, which shows that the range check runs
  // before those keys are read. If the reading order in the decoder changes, such rows fail with a
  // missing key instead. The reported key is also not always the bad one: recoveryText names
  // noteId for a revision of -1, frozenForClose names ok for every inconsistency, and
  // attachmentTap names to for an empty filename.
  const std::vector<Case> cases = {
      {R"({"type":"ready","version":5,"noteId":"n","zzz":[1]})", "ready"},
      {R"({"type":"changes","noteId":"n","txId":"t","baseRevision":1,"revision":2,"changeSet":[3,[0,"x"]]})",
       "changes"},
      {R"({"type":"recoveryText","noteId":"n","baseRevision":0,"text":"t"})", "recoveryText"},
      {R"({"type":"recoveryText","noteId":"","baseRevision":3})", "", "noteId",
       "Invalid recovery identity"},
      {R"({"type":"recoveryText","noteId":"n","baseRevision":-1,"text":"t"})", "", "noteId",
       "Invalid recovery identity"},
      {R"({"type":"scrollChanged","noteId":"n","scrollTop":0})", "scrollChanged"},
      {R"({"type":"scrollChanged","noteId":"n","scrollTop":-0.0})", "scrollChanged"},
      {R"({"type":"scrollChanged","scrollTop":-0.5})", "", "scrollTop", "Invalid scroll offset"},
      {R"({"type":"selectionChanged","noteId":"n","anchor":9,"head":-2})", "selectionChanged"},
      {R"({"type":"checksum","requestId":"r","noteId":"n","sha256":"XYZ"})", "checksum"},
      {R"({"type":"error","message":"boom"})", "error"},
      {R"({"type":"frozenForClose","requestId":"r","noteId":"n","ok":true,"editedSinceLoad":false,"sha256":")" +
           kDigest + R"("})",
       "frozenForClose"},
      {R"({"type":"frozenForClose","requestId":"r","noteId":"n","ok":false,"editedSinceLoad":true,"reason":"composing"})",
       "frozenForClose"},
      {R"({"type":"frozenForClose","requestId":"r","ok":true,"sha256":")" + std::string(64, 'A') +
           R"("})",
       "", "ok", "inconsistent frozenForClose"},
      {R"({"type":"frozenForClose","requestId":"r","ok":true,"sha256":")" + std::string(63, 'a') +
           R"("})",
       "", "ok", "inconsistent frozenForClose"},
      {R"({"type":"frozenForClose","requestId":"r","ok":true,"reason":"timeout","sha256":")" +
           kDigest + R"("})",
       "", "ok", "inconsistent frozenForClose"},
      {R"({"type":"frozenForClose","requestId":"r","ok":true,"lastAckedTxId":"","sha256":")" +
           kDigest + R"("})",
       "", "ok", "inconsistent frozenForClose"},
      {R"({"type":"frozenForClose","requestId":"","ok":false,"reason":"timeout"})", "", "ok",
       "inconsistent frozenForClose"},
      {R"({"type":"frozenForClose","requestId":"r","ok":false})", "", "ok",
       "inconsistent frozenForClose"},
      {R"({"type":"headingMenu","line":3,"level":7})", "", "line", "heading line 3 level 7"},
      {R"({"type":"headingMenu","line":0,"level":2})", "", "line", "heading line 0 level 2"},
      {R"({"type":"headingMenu","line":1,"level":1,"noteId":"n","menuId":"","folded":false,)" +
           kRect + "}",
       "", "menuId", "empty menuId"},
      {R"({"type":"headingMenu","line":1,"level":6,"noteId":"n","menuId":"m","folded":true,)" +
           kRect + "}",
       "headingMenu"},
      {R"({"type":"tableMenu","row":3,"column":1,"rows":3,"columns":2})", "", "row",
       "table cell 3,1 of 3x2"},
      {R"({"type":"tableMenu","row":0,"column":-1,"rows":3,"columns":2})", "", "row",
       "table cell 0,-1 of 3x2"},
      {R"({"type":"tableMenu","row":0,"column":0,"rows":1,"columns":1,"noteId":"n","menuId":"m",)" +
           kRect + "}",
       "tableMenu"},
      {R"({"type":"calloutMenu","noteId":"n","menuId":"m","calloutType":"tip",)" + kRect + "}",
       "calloutMenu"},
      {R"({"type":"calloutMenu","noteId":"n","menuId":"","calloutType":"tip"})", "", "menuId",
       "empty menuId"},
      {R"({"type":"foldState","noteId":"n","folds":[{"line":2,"hash":"0000abcd"},{"line":0,"hash":"0000abcd"}]})",
       "foldState"},
      {R"({"type":"formatState","noteId":"n","active":["bold","bold"],"inTodo":false,"inCode":false,"canIndent":true})",
       "formatState"},
      {R"({"type":"formatState","noteId":"n","headingLevel":null,"active":[],"inTodo":false,"inCode":false,"canIndent":false})",
       "formatState"},
      {R"({"type":"formatState","noteId":"n","headingLevel":0,"active":[],"inTodo":false,"inCode":false,"canIndent":false})",
       "", "headingLevel", "heading level 0"},
      {R"({"type":"formatState","headingLevel":7})", "", "headingLevel", "heading level 7"},
      {R"({"type":"openLink","noteId":"n","kind":"bearURL","target":"bear://x","newWindow":false})",
       "openLink"},
      {R"({"type":"editLinkRequest","from":4,"to":4,"noteId":"n","requestId":"r","title":"t","url":"u","editing":true,"caretRect":{"x":0,"y":0,"width":0,"height":0}})",
       "editLinkRequest"},
      {R"({"type":"editLinkRequest","from":5,"to":4})", "", "from", "link range 5..<4"},
      {R"({"type":"insertAttachments","noteId":"n","insertId":"i","items":[{"filename":"a.png","dataBase64":"AAAA"}]})",
       "insertAttachments"},
      {R"({"type":"insertAttachments","insertId":"i","items":[]})", "", "items",
       "no items, unnamed or too large"},
      {R"({"type":"insertAttachments","insertId":"","items":[{"filename":"a","dataBase64":""}]})",
       "", "items", "no items, unnamed or too large"},
      {R"({"type":"insertAttachments","insertId":"i","items":[{"filename":"","dataBase64":""}]})",
       "", "items", "no items, unnamed or too large"},
      {R"({"type":"pasteAttachments","noteId":"n","insertId":"i","sourceNoteId":"s","text":"t","items":[{"from":0,"to":0,"filename":"a"}]})",
       "pasteAttachments"},
      {R"({"type":"pasteAttachments","insertId":"i","sourceNoteId":"s","items":[{"from":4,"to":3,"filename":"a"}]})",
       "", "items", "invalid pasted attachments"},
      {R"({"type":"pasteAttachments","insertId":"i","sourceNoteId":"","items":[{"from":0,"to":3,"filename":"a"}]})",
       "", "items", "invalid pasted attachments"},
      {R"({"type":"attachmentsRefused","noteId":"n","filenames":[""],"reason":"tooLarge"})",
       "attachmentsRefused"},
      {R"({"type":"attachmentsRefused","filenames":["a"],"reason":"TooLarge"})", "", "reason",
       "unknown refusal"},
      {R"({"type":"attachmentsRefused","filenames":[],"reason":"tooLarge"})", "", "reason",
       "unknown refusal"},
      {R"({"type":"cutAttachments","noteId":"n","filenames":["a","b"]})", "cutAttachments"},
      {R"({"type":"cutAttachments","filenames":["a",""]})", "", "filenames", "no filenames"},
      {R"({"type":"quickLook","filename":""})", "", "filename", "empty filename"},
      {R"({"type":"quickLook","noteId":"n","filename":"a.pdf"})", "quickLook"},
      {R"({"type":"attachmentTap","noteId":"n","filename":"a","from":2,"to":9,"source":"s"})",
       "attachmentTap"},
      {R"({"type":"attachmentTap","filename":"","from":2,"to":9})", "", "to",
       "range 2..<9 or empty filename"},
      {R"({"type":"attachmentMenu","filename":"a","from":-1,"to":9})", "", "to",
       "range -1..<9 or empty filename"},
      {R"({"type":"attachmentMenu","noteId":"n","filename":"a","from":0,"to":0,"source":""})",
       "attachmentMenu"},
      {R"({"type":"copyText","text":"t","html":null})", "copyText"},
      {R"({"type":"requestCompletions","noteId":"n","requestId":"r","kind":"emoji","query":"sm"})",
       "requestCompletions"},
      {R"({"type":"changez"})", "", "type", "unknown editor message type changez"},
      {R"({"type":"Ready","version":5})", "", "type", "unknown editor message type Ready"},
  };
  // Limits worth knowing from the rows above: heading levels run from 1 to 6 and lines start at 1,
  // while table cells start at 0, so row 3 of 3 is already outside. Empty ranges pass, as in an
  // edited link from 4 to 4. A frozenForClose with ok true needs a digest and no reason, and one
  // with ok false needs a reason. A checksum message takes any sha256 text, even "XYZ", and a
  // selection may hold a negative head.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Accepted rows check only which case was chosen; the decoded values are compared in the next
    // test.
    if (!c.type.empty()) {
      EXPECT_EQ(Message::decode(c.json).type(), c.type);
      continue;
    }
    std::vector<std::string> path;
    EXPECT_EQ(refusal(c.json, &path), c.text);
    // The path must be exactly one element long, since these checks all concern a member of the
    // top-level object.
    EXPECT_EQ(path, std::vector<std::string>{c.key});
  }
}

TEST(EditorToHostMessage, DecodedValuesAreKeptAsSent) {
  // The negative head comes through unchanged: the decoder neither refuses nor clamps selection
  // positions.
  EXPECT_EQ(Message::decode(R"({"type":"selectionChanged","noteId":"n","anchor":9,"head":-2})"),
            (Message{Message::SelectionChanged{"n", 9, -2}}));
  // In the change set a plain number retains that many units, and an array replaces: [1,"a","b"]
  // removes 1 and inserts the remaining strings as lines, joined with a newline into "a\nb".
  EXPECT_EQ(
      Message::decode(R"({"type":"changes","noteId":"n","txId":"t","baseRevision":1,)"
                      R"("revision":2,"changeSet":[3,[1,"a","b"]]})"),
      (Message{Message::Changes{
          "n", "t", 1, 2, ChangeSet{{ChangeSet::Retain{3}, ChangeSet::Replace{1, "a\nb"}}}}}));
  EXPECT_EQ(
      Message::decode(R"({"type":"foldState","noteId":"n","folds":[{"line":0,"hash":"0000abcd"},)"
                      R"("x",{"line":2,"hash":"0000abcd"}]})"),
      (Message{Message::FoldState{"n", {{2, "0000abcd"}}}}));

  FormatState state;
  // The message sends these in the other order and bold twice, yet must compare equal, so active
  // behaves as a set in which order and duplicates do not count.
  state.active = {EditorCommandName::bold, EditorCommandName::moveCheckedToBottom};
  state.headingLevel = 2;
  state.inCode = true;
  EXPECT_EQ(Message::decode(R"({"type":"formatState","noteId":"n","headingLevel":2,)"
                            R"("active":["moveCheckedToBottom","bold","bold"],"inTodo":false,)"
                            R"("inCode":true,"canIndent":false})"),
            (Message{Message::FormatStateChanged{"n", state}}));

  // The nullopt stands for the sha256 the message leaves out. With ok false that is allowed
  // because a reason is given, and the acknowledged transaction id is kept beside it.
  FrozenForClose frozen{"r", "n", false, true, std::nullopt, "tx9", FreezeFailure::notShown};
  EXPECT_EQ(Message::decode(R"({"type":"frozenForClose","requestId":"r","noteId":"n","ok":false,)"
                            R"("editedSinceLoad":true,"lastAckedTxId":"tx9","reason":"notShown"})"),
            Message{frozen});

  // The noteTitle is optional: the table above decodes a requestCompletions message without it.
  // The same holds for heading in the openLink message below.
  EXPECT_EQ(Message::decode(R"({"type":"requestCompletions","noteId":"n","requestId":"r",)"
                            R"("kind":"heading","query":"q","noteTitle":"T"})"),
            (Message{CompletionRequest{"n", "r", CompletionKind::heading, "q", "T"}}));
  EXPECT_EQ(Message::decode(R"({"type":"openLink","noteId":"n","kind":"wiki","target":"T",)"
                            R"("heading":"H","newWindow":true})"),
            (Message{OpenLinkRequest{"n", LinkKind::wiki, "T", "H", true}}));
}

// Shapes the JSON decoding refuses on its own: wrong types, missing keys, numbers that are not
// 64-bit integers, unknown enumeration strings, bad nested values. Each names its coding path.
TEST(EditorToHostMessage, RefusesWrongShapesWithTheirCodingPath) {
  struct Case {
    std::string json;
    EditorDecodingError::Kind kind;
    // The path runs from the outermost key inwards, with array positions as decimal strings: a bad
    // second command gives "active", "1".
    std::vector<std::string> path;
  };
  using K = EditorDecodingError::Kind;
  // Three kinds are easy to mix up: a missing version is keyNotFound, a null one is valueNotFound
  // and one of the wrong type is typeMismatch. A string of the right type with an unknown value,
  // such as kind "URL", is dataCorrupted. 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds, and counts as a type mismatch. The last two rows fail at the root, so
  // their path is empty: an array instead of an object, and text that ends before its closing
  // brace.
  const std::vector<Case> cases = {
      {R"({"version":5})", K::keyNotFound, {"type"}},
      {R"({"type":5})", K::typeMismatch, {"type"}},
      {R"({"type":"ready"})", K::keyNotFound, {"version"}},
      {R"({"type":"ready","version":null})", K::valueNotFound, {"version"}},
      {R"({"type":"ready","version":2.5})", K::typeMismatch, {"version"}},
      {R"({"type":"ready","version":1e3})", K::typeMismatch, {"version"}},
      {R"({"type":"ready","version":9223372036854775808})", K::typeMismatch, {"version"}},
      {R"({"type":"ready","version":"5"})", K::typeMismatch, {"version"}},
      {R"({"type":"changes","noteId":"n","txId":"t","baseRevision":1,"revision":2,"changeSet":[[]]})",
       K::dataCorrupted,
       {"changeSet"}},
      {R"({"type":"openLink","noteId":"n","kind":"URL","target":"t","newWindow":false})",
       K::dataCorrupted,
       {"kind"}},
      {R"({"type":"formatState","noteId":"n","active":["bold","Bold"],"inTodo":false,"inCode":false,"canIndent":false})",
       K::dataCorrupted,
       {"active", "1"}},
      {R"({"type":"calloutMenu","noteId":"n","menuId":"m","calloutType":"tip","rect":{"x":1,"y":2,"width":3}})",
       K::keyNotFound,
       {"rect", "height"}},
      {R"({"type":"insertAttachments","insertId":"i","items":[{"filename":"a","dataBase64":1}]})",
       K::typeMismatch,
       {"items", "0", "dataBase64"}},
      {R"({"type":"foldState","noteId":"n","folds":{}})", K::typeMismatch, {"folds"}},
      {R"({"type":"requestCompletions","noteId":"n","requestId":"r","kind":"file","query":""})",
       K::dataCorrupted,
       {"kind"}},
      {R"({"type":"cutAttachments","noteId":"n","filenames":["a",3]})",
       K::typeMismatch,
       {"filenames", "1"}},
      {R"([{"type":"ready","version":5}])", K::typeMismatch, {}},
      {R"({"type":"ready","version":5)", K::dataCorrupted, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      Message::decode(c.json);
      // ADD_FAILURE records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "decoded";
    } catch (const EditorDecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.codingPath(), c.path);
      // The key is the last path element, or empty when the failure is at the root.
      EXPECT_EQ(e.key(), c.path.empty() ? "" : c.path.back());
    }
  }
}

// Uploads are measured on the base64 text as received: 69,905,068 bytes is the encoding of the
// largest file, 139,810,136 of the largest drop.
TEST(EditorToHostMessage, UploadSizesAreCheckedOnTheBase64Text) {
  // Base64 turns each started group of three bytes into four characters: 52,428,800 bytes make
  // 17,476,267 groups and so 69,905,068 characters. Two items of this size add up to exactly the
  // 139,810,136 allowed for a drop.
  constexpr std::size_t kMaxItem = 69'905'068;
  // Builds an insertAttachments object with one item for each size; the insertId can be emptied to
  // test that check on its own.
  auto drop = [](std::vector<std::size_t> sizes, const std::string& insertId = "i") {
    nlohmann::json object = {
        {"type", "insertAttachments"}, {"noteId", "n"}, {"insertId", insertId}};
    auto& items = object["items"] = nlohmann::json::array();
    for (auto size : sizes) {
      // Not base64 at all: the decoder must not look inside.
      nlohmann::json item = {{"filename", "f"}};
      item["dataBase64"] = std::string(size, '!');
      items.push_back(std::move(item));
    }
    return object;
  };
  // True only for a refusal. The text and key are checked here too, so a refusal for some other
  // reason still fails the test.
  auto refused = [](const nlohmann::json& object) {
    try {
      Message::fromJson(object);
      return false;
    } catch (const EditorDecodingError& e) {
      EXPECT_STREQ(e.what(), "no items, unnamed or too large");
      EXPECT_EQ(e.key(), "items");
      return true;
    }
  };
  // The large texts are built once and grown in place: memory is the cost of this test.
  auto object = drop({kMaxItem});
  // An item exactly at the limit is accepted, and the next check shows that its text arrives
  // uncut.
  auto one = Message::fromJson(object);
  EXPECT_EQ(std::get<Message::InsertAttachments>(one.payload).items.at(0).dataBase64.size(),
            kMaxItem);
  // A reference into the object itself, so growing the text by one character needs no second copy.
  // It must not be used once the items array grows below, since that may move the elements and
  // leave it dangling.
  auto& first = object["items"][0]["dataBase64"].get_ref<std::string&>();
  first.push_back('!');
  EXPECT_TRUE(refused(object));
  // Back to the limit, so that the copy made next is also of an allowed size.
  first.pop_back();
  object["items"].push_back(object["items"][0]);
  // Two items at the limit reach the total for a drop exactly, and that is still accepted.
  EXPECT_FALSE(refused(object));
  // Four more characters bring the total to 139,810,140. Each item is within its own limit, so
  // only the sum can cause this refusal.
  object["items"].push_back({{"filename", "g"}, {"dataBase64", "AAAA"}});
  EXPECT_TRUE(refused(object));
  // The size is harmless here; the empty insertId alone causes the refusal, with the same text and
  // key as the size checks.
  EXPECT_TRUE(refused(drop({4}, "")));
}
