// Two computers kept in step through the real sync server as a person sets it up: the server
// runs on a private database of its own, each application (offscreen, with its own home,
// session bus and keyring) is given the server's address and certificate in its Sync tab, the
// first signs in through Chromium with a virtual authenticator, the second with the same
// passkey, and the six words in the first's window pair them. Then what one computer writes,
// typed into the application's editor or with the kivonotes tool, reaches the other,
// attachments byte for byte and locked notes locked.
#include "own_server_apps.h"

#include <gtest/gtest.h>

namespace kivo::test {
namespace {

TEST_F(OwnServerAppsTest, TwoComputersSetUpTheirOwnServerSignInPairAndStayInStep) {
  const OwnServer server(temp_.path() / "server");
  ASSERT_TRUE(server.started()) << server.output();
  TwoComputers computers(server, temp_.path());
  PairedApp& desk = computers.desk;
  PairedApp& laptop = computers.laptop;
  ASSERT_NO_FATAL_FAILURE(signInBoth(computers, server));
  // The six words in the desk's window are the laptop's.
  ASSERT_NO_FATAL_FAILURE(pairBySixWords(desk, laptop));
  for (const char* mode : {"light", "dark"}) {
    ASSERT_TRUE(laptop.send(json{{"do", "appearance"}, {"mode", mode}}).value("ok", false));
    laptop.screenshot(std::string("own-laptop-paired-") + mode);
  }
  closePairing(desk);

  const auto holds = [](const json& rows, const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  };

  // A note typed in the laptop's editor reaches the desk: the note opened there as another
  // program asks the application to, and the keys typed into its page.
  const std::string typed =
      change(laptop, {{"op", "create"}, {"text", "# Typed on the laptop\n\n"}})["id"];
  ASSERT_TRUE(eventually([&] {
    return toolRuns(laptop, {"app", "open", typed, "--edit"});
  })) << laptop.errors();
  const json shown = laptop.until(json{{"do", "editor"}}, [&](const json& e) {
    return e.value("note", "") == typed && e.value("ready", false);
  });
  ASSERT_TRUE(shown.value("ready", false)) << shown.dump() << laptop.errors();
  const json keys = laptop.send(json{{"do", "keys"}, {"keys", "Milk and bread"}});
  ASSERT_TRUE(keys.value("ok", false)) << keys.dump() << laptop.errors();
  const json edited = laptop.until(json{{"do", "editor"}}, [](const json& e) {
    return e.value("text", "").find("Milk and bread") != std::string::npos &&
           e.value("ready", false);
  });
  const std::string typedText = edited.value("text", "");
  ASSERT_NE(typedText.find("Milk and bread"), std::string::npos) << edited.dump();
  // Saved in the laptop's library, sent, and received by the desk.
  const std::string row = typed + "|" + typedText + "|notes|0";
  const auto savedNotes = [](const json& a) {
    return a.value("value", json::object()).value("notes", json::array());
  };
  ASSERT_TRUE(
      holds(savedNotes(laptop.until(json{{"do", "content"}},
                                    [&](const json& a) { return holds(savedNotes(a), row); })),
            row))
      << notesOf(laptop).dump();
  ASSERT_EQ(syncedUp(laptop), kUpToDate) << laptop.ask("state").dump();
  const json onDesk =
      desk.until(json{{"do", "sync"}}, [&](const json&) { return holds(notesOf(desk), row); });
  EXPECT_TRUE(holds(notesOf(desk), row))
      << onDesk.dump() << notesOf(desk).dump() << laptop.errors();

  // A note the kivonotes tool writes into the desk's library is sent by the desk's running
  // application by itself: the laptop's passes find it without the desk being asked to sync.
  const std::string created = tool(desk, {"create", "From the tool", "--content",
                                          "Written by another program", "--format", "json"});
  const std::string toolId = json::parse(created).at("id");
  const json arrived = laptop.until(json{{"do", "sync"}}, [&](const json&) {
    for (const json& row : notesOf(laptop))
      if (row.get<std::string>().starts_with(toolId + "|")) return true;
    return false;
  });
  const json laptopNotes = notesOf(laptop);
  const auto toolRow = std::find_if(laptopNotes.begin(), laptopNotes.end(), [&](const json& row) {
    return row.get<std::string>().starts_with(toolId + "|");
  });
  ASSERT_NE(toolRow, laptopNotes.end()) << arrived.dump() << desk.errors();
  EXPECT_NE(toolRow->get<std::string>().find("Written by another program"), std::string::npos);

  // An attachment and a locked note, from the desk.
  const std::string withFile =
      change(desk, {{"op", "create"}, {"text", "# Scan\n\nThe receipt"}})["id"];
  const std::string name = change(
      desk,
      {{"op", "attach"}, {"id", withFile}, {"name", "receipt.bin"}, {"size", 5 << 20}})["name"];
  const std::string secret =
      change(desk, {{"op", "create"}, {"text", "# Secret\n\nThe code"}})["id"];
  change(desk, {{"op", "lock"}, {"id", secret}, {"password", "desk password"}});
  ASSERT_EQ(syncedUp(desk), kUpToDate) << desk.ask("state").dump() << server.output();
  ASSERT_EQ(syncedUp(laptop), kUpToDate) << laptop.ask("state").dump() << laptop.errors();
  const json ours = desk.ask("content").value("value", json());
  const json theirs = laptop.ask("content").value("value", json());
  EXPECT_EQ(ours.at("notes"), theirs.at("notes"));
  EXPECT_EQ(ours.at("attachments"), theirs.at("attachments")) << "with the files' SHA-256";
  const fs::path file = fs::path("Attachments") / withFile / name;
  ASSERT_TRUE(fs::exists(laptop.library() / file)) << theirs.dump();
  EXPECT_TRUE(bytesOf(laptop.library() / file) == bytesOf(desk.library() / file))
      << "byte for byte";
  EXPECT_TRUE(holds(theirs.at("notes"), secret + "||notes|1")) << "locked, its text sealed";
  const auto unlocks = [&](const std::string& password) {
    return laptop.send(json{{"do", "library"}, {"op", "unlock"}, {"password", password}})
        .value("ok", false);
  };
  EXPECT_FALSE(unlocks("another password"));
  EXPECT_TRUE(unlocks("desk password"));
  desk.screenshot("own-desk-synced");

  EXPECT_EQ(laptop.quit(), 0) << laptop.errors();
  EXPECT_EQ(desk.quit(), 0) << desk.errors();
}

// A computer the account removed reconnects with its passkey as a new computer of the account,
// is paired by the six words in the other's window, and its library converges: what it wrote
// while removed leaves, and what the other wrote meanwhile arrives.
TEST_F(OwnServerAppsTest, AComputerTheAccountRemovedReconnectsAndIsPairedByTheSixWords) {
  const OwnServer server(temp_.path() / "server");
  ASSERT_TRUE(server.started()) << server.output();
  TwoComputers computers(server, temp_.path());
  PairedApp& desk = computers.desk;
  PairedApp& laptop = computers.laptop;
  ASSERT_NO_FATAL_FAILURE(signInBoth(computers, server));
  // Paired in Settings ▸ Sync, whose finished comparison stays there: "Done Comparing" is not
  // pressed.
  ASSERT_NO_FATAL_FAILURE(pairBySixWords(desk, laptop, Where::panel));
  // The desk's Sync tab in front keeps its requests current: the finished one goes, a new one
  // comes.
  const auto requestsShown = [&](std::size_t count) {
    return desk.until(json{{"do", "state"}},
                      [&](const json& a) {
                        return a.value("requests", count + 1) == count &&
                               !a.value("refreshing", true);
                      })
               .value("requests", count + 1) == count;
  };
  ASSERT_TRUE(desk.front());
  ASSERT_TRUE(requestsShown(0)) << desk.ask("state").dump();
  const std::string shared =
      change(desk, {{"op", "create"}, {"text", "# Shared groceries\n\nMilk"}})["id"];
  ASSERT_EQ(syncedUp(desk), kUpToDate) << desk.ask("state").dump();
  ASSERT_EQ(syncedUp(laptop), kUpToDate) << laptop.ask("state").dump();
  ASSERT_EQ(notesOf(desk), notesOf(laptop));

  // The desk removes the laptop's access; the laptop is told at its next pass.
  const json nameField = laptop.ask("field", "field", st::kDeviceName).value("value", json());
  const std::string laptopName = nameField.is_string() ? nameField.get<std::string>() : "";
  ASSERT_FALSE(laptopName.empty()) << laptop.ask("state").dump();
  ASSERT_TRUE(desk.front());
  ASSERT_TRUE(desk.press(st::kRemoveAccess).value("ok", false));
  ASSERT_TRUE(desk.press(st::kRemovePrefix + laptopName).value("ok", false))
      << desk.ask("state").dump();
  EXPECT_EQ(desk.idle().value("error", "?"), "");
  // Its own automatic pass may come first; a pass asked for after it clears the message and
  // does nothing more, so the message is looked for among every error the laptop showed.
  const auto told = [](const json& a) {
    const json errors = a.value("errors", json::array());
    return !a.value("busy", true) &&
           std::find(errors.begin(), errors.end(), sync_settings_texts::kRemovedFromAccount) !=
               errors.end();
  };
  const json removed = laptop.until(json{{"do", "sync"}}, told);
  ASSERT_TRUE(told(removed)) << removed.dump();
  EXPECT_FALSE(removed.value("ready", true)) << removed.dump();
  laptop.screenshot("own-laptop-removed");

  // Written on both while the laptop is away from the account.
  const std::string packing =
      change(laptop, {{"op", "create"}, {"text", "# Packing list\n\nWritten while removed"}})["id"];
  change(desk, {{"op", "edit"}, {"id", shared}, {"text", "# Shared groceries\n\nMilk\nBread"}});
  ASSERT_EQ(syncedUp(desk), kUpToDate) << desk.ask("state").dump();

  // Its passkey signs it in again as a new computer, which the six words pair.
  ASSERT_TRUE(laptop.front());
  ASSERT_TRUE(laptop.press(st::kReconnect).value("ok", false)) << laptop.ask("state").dump();
  ASSERT_TRUE(laptop.showsSoon(texts::kWaitingForApproval))
      << laptop.ask("state").dump() << laptop.errors()
      << bytesOf(temp_.path() / "laptop-browser.log");
  laptop.screenshot("own-laptop-reconnecting");
  ASSERT_TRUE(desk.front());
  ASSERT_TRUE(requestsShown(1)) << desk.ask("state").dump();
  // The finished comparison gives way in the panel to the new request: it hid it until "Done
  // Comparing".
  ASSERT_TRUE(desk.showsSoon(texts::kNewDeviceAsking)) << desk.ask("state").dump();
  EXPECT_FALSE(desk.shows(texts::kNewDeviceFinished));
  desk.screenshot("own-desk-next-request");
  ASSERT_NO_FATAL_FAILURE(pairBySixWords(desk, laptop, Where::panel));
  closePairing(desk);
  EXPECT_EQ(laptop.ask("state").value("error", "?"), "");
  // Listed under the name its field shows, from the pass the pairing ended with.
  const json fieldAgain = laptop.ask("field", "field", st::kDeviceName).value("value", json());
  const std::string nameAgain = fieldAgain.is_string() ? fieldAgain.get<std::string>() : "";
  ASSERT_FALSE(nameAgain.empty()) << laptop.ask("state").dump();
  EXPECT_TRUE(laptop.shows(nameAgain)) << nameAgain;
  EXPECT_FALSE(laptop.shows(sync_settings_texts::kUnnamedDevice));
  laptop.screenshot("own-laptop-paired-again");

  ASSERT_EQ(syncedUp(laptop), kUpToDate) << laptop.ask("state").dump() << laptop.errors();
  ASSERT_EQ(syncedUp(desk), kUpToDate) << desk.ask("state").dump();
  ASSERT_TRUE(desk.front());
  EXPECT_TRUE(desk.showsSoon(nameAgain)) << "the other computer lists it by that name too";
  EXPECT_FALSE(desk.shows(sync_settings_texts::kUnnamedDevice));
  const json onDesk = notesOf(desk);
  EXPECT_EQ(onDesk, notesOf(laptop));
  const auto holdsNote = [](const json& rows, const std::string& id, const std::string& text) {
    return std::any_of(rows.begin(), rows.end(), [&](const json& row) {
      const std::string r = row.get<std::string>();
      return r.starts_with(id + "|") && r.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(holdsNote(onDesk, packing, "Written while removed")) << onDesk.dump();
  EXPECT_TRUE(holdsNote(notesOf(laptop), shared, "Bread")) << notesOf(laptop).dump();

  EXPECT_EQ(laptop.quit(), 0) << laptop.errors();
  EXPECT_EQ(desk.quit(), 0) << desk.errors();
}

}  // namespace
}  // namespace kivo::test
