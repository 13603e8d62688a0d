#pragma once

// How the computers of a history played through the running applications come into the account
// and leave it, as a person does it in their Sync tabs: another computer removes one, whose
// runs are then refused; the removed one reconnects with its passkey and is approved by the six
// words; a computer signs out and signs in again by the account's 24 recovery words under a new
// identity, its library as it was. What each means is checked as it happens: nothing the removed
// computer writes reaches the others while it is removed, and what a computer had not sent
// before it joined again is still in its library and reaches the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_history_world.h"
#include "syncengine/random_history_compare.h"
#include "syncengine/random_history_intent.h"

namespace kivo::test::app_history {

class AppHistoryMembership : public OwnServerAppsTest {
 protected:
  // Whether `step`, which asserts as it goes, went through; the history reports it otherwise.
  static bool wentThrough(const std::function<void()>& step) {
    const ::testing::TestResult& result =
        *::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int before = result.total_part_count();
    step();
    for (int part = before; part < result.total_part_count(); ++part)
      if (result.GetTestPartResult(part).fatally_failed()) return false;
    return true;
  }

  static std::string index(const World& world, const Computer& computer) {
    for (std::size_t d = 0; d < world.computers.size(); ++d)
      if (world.computers[d].get() == &computer) return std::to_string(d);
    return "?";
  }
  // The person goes to the computer: its application runs and its address answers.
  static std::optional<std::string> bringBack(Computer& computer) {
    computer.away = 0;
    computer.relay.refuse(false);
    if (computer.closed > 0 && !computer.app.relaunch())
      return "an application did not start again";
    computer.closed = 0;
    return std::nullopt;
  }
  // A computer of the account other than `besides`, one running and reachable first.
  static Computer* another(World& world, const Computer* besides) {
    Computer* found = nullptr;
    for (auto& computer : world.computers) {
      if (computer.get() == besides || computer->removed) continue;
      if (computer->closed == 0 && computer->away == 0) return computer.get();
      if (!found) found = computer.get();
    }
    return found;
  }
  // The others that can sync now: running, reachable and in the account.
  static std::vector<Computer*> syncingOthers(World& world, const Computer& computer) {
    std::vector<Computer*> others;
    for (auto& other : world.computers)
      if (other.get() != &computer && !other->removed && other->closed == 0 && other->away == 0)
        others.push_back(other.get());
    return others;
  }
  static void showSyncTab(PairedApp& app) {
    (void)app.send(json{{"do", "show"}, {"view", "settings"}});
    (void)app.ask("tab", "text", st::kSyncHeader);
  }
  static std::string nameOf(PairedApp& app) {
    const json field = app.ask("field", "field", st::kDeviceName).value("value", json());
    return field.is_string() ? field.get<std::string>() : "";
  }
  // The name its Sync tab shows now, where it shows one.
  static void rememberName(Computer& computer) {
    if (const std::string name = nameOf(computer.app); !name.empty()) computer.name = name;
  }
  static bool holds(LibraryView& view, const std::string& marker) {
    for (const auto& [id, text] : history::textsOf(view))
      if (history::HistoryIntents::marks(text, marker)) return true;
    return false;
  }
  // Whether any status it showed since it started asks for a notes password: no computer here
  // ever had one.
  static bool asksForPassword(PairedApp& app) {
    for (const json& status : app.ask("state").value("statuses", json::array()))
      if (status.is_string() &&
          status.get<std::string>().find("note password") != std::string::npos)
        return true;
    return false;
  }

  // `joining` asks to join by `ask`, and a computer of the account approves it by the six words
  // in its Sync tab, which lets go of the request it approved before and then lists the new one.
  std::optional<std::string> approveBySixWords(World& world, Computer* besides, PairedApp& joining,
                                               const std::function<bool()>& ask,
                                               const std::string& who, std::string& played) {
    Computer* found = another(world, besides);
    if (!found) return "no computer of the account is left to approve " + who;
    Computer& approver = *found;
    if (std::optional<std::string> failure = bringBack(approver)) return failure;
    played += " (by the six words of device " + index(world, approver) + ")";
    showSyncTab(approver.app);
    const auto lists = [&](std::size_t requests) {
      const auto listed = [requests](const json& a) {
        return a.value("requests", requests + 1) == requests && !a.value("refreshing", true);
      };
      return approver.app.front() && listed(approver.app.until(json{{"do", "state"}}, listed));
    };
    if (!lists(0))
      return "the approving computer still lists a request\n" + approver.app.ask("state").dump();
    if (!ask()) return who + " could not sign in\n" + joining.ask("state").dump();
    if (!lists(1)) return who + "'s request did not show\n" + approver.app.ask("state").dump();
    approver.app.screenshot("history-" + who + "-request");
    if (!wentThrough([&] { pairBySixWords(approver.app, joining, Where::panel); })) {
      approver.app.screenshot("history-" + who + "-not-paired");
      return who + " could not be paired\n" + approver.app.ask("state").dump() + "\n" +
             approver.app.errors() + "\n" + joining.ask("state").dump();
    }
    joining.screenshot("history-" + who + "-paired");
    closePairing(approver.app);
    return std::nullopt;
  }

  // In its Sync tab, by the account's 24 recovery words; the server's address is typed first
  // where the tab asks for it.
  static std::optional<std::string> recoverByWords(World& world, PairedApp& app,
                                                   const std::string& who) {
    showSyncTab(app);
    if (!app.front() || (!app.showsSoon(st::kRecoverAccount) && !setServer(app, *world.server)))
      return who + " offers no recovery\n" + app.ask("state").dump();
    // Its words' field stays open from a recovery before.
    const json field{{"do", "field"}, {"field", "sync-recovery-words"}};
    if ((app.send(field).value("value", json()).is_null() &&
         !app.press(st::kRecoverAccount).value("ok", false)) ||
        !app.send(json{{"do", "type"}, {"field", "sync-recovery-words"}, {"text", world.words}})
             .value("ok", false) ||
        !app.press(st::kUnlock).value("ok", false) ||
        !app.until(json{{"do", "state"}}, readyAndIdle).value("ready", false))
      return who + " did not recover the account by its words\n" + app.ask("state").dump();
    return std::nullopt;
  }

  // Another computer of the account removes it: "Remove Access" in the row of its name, and the
  // confirmation that names it.
  std::optional<std::string> removeComputer(World& world, std::size_t d, std::string& played) {
    Computer& target = *world.computers[d];
    Computer* found = another(world, &target);
    if (target.removed || !found) {
      played += " (left out: no other computer of the account can remove it)";
      return std::nullopt;
    }
    Computer& remover = *found;
    if (std::optional<std::string> failure = bringBack(remover)) return failure;
    if (target.closed == 0) rememberName(target);
    played += " (\"" + target.name + "\", in the Sync tab of device " + index(world, remover) + ")";
    showSyncTab(remover.app);
    const auto ok = [](const json& a) { return a.value("ok", false); };
    if (!remover.app.front() ||
        !ok(remover.app.until(
            json{{"do", "click"}, {"text", st::kRemoveAccess}, {"row", target.name}}, ok)))
      return "device " + index(world, remover) + " offers no \"" + st::kRemoveAccess + "\" for \"" +
             target.name + "\"\n" + remover.app.ask("state").dump();
    if (!remover.app.press(st::kRemovePrefix + target.name).value("ok", false))
      return "the confirmation does not name \"" + target.name + "\"\n" +
             remover.app.ask("state").dump();
    const json done = remover.app.idle();
    if (done.value("error", "?") != "") return "the removal failed\n" + done.dump();
    remover.app.screenshot("history-removed");
    target.removed = true;
    target.removedAt = target.wrote.size();
    return std::nullopt;
  }

  // A removed computer's run, asked for where its address answers, is refused and says why.
  static std::optional<std::string> refused(Computer& computer, std::size_t d) {
    const auto told = [](const json& a) {
      const json errors = a.value("errors", json::array());
      return !a.value("busy", true) && !a.value("ready", true) &&
             std::find(errors.begin(), errors.end(), st::kRemovedFromAccount) != errors.end();
    };
    const json answer = computer.app.until(json{{"do", "sync"}}, told);
    if (!told(answer))
      return "device " + std::to_string(d) +
             "'s run was not refused though the account removed it\n" + answer.dump();
    return std::nullopt;
  }

  // Each computer that runs, reaches the server and is in the account may have sent by now all
  // it wrote so far.
  static void mayHaveSent(World& world) {
    for (auto& computer : world.computers)
      if (computer->closed == 0 && computer->away == 0 && !computer->removed)
        computer->sendable = computer->wrote.size();
  }

  // Before the computer joins again: the others that can sync take what the server holds, and
  // no other library may hold a line it wrote while removed. Answers in `unsent` the lines it
  // wrote since it last could send, which no other library holds, in notes here that still wait
  // to go: no other computer saw them, so none can have rewritten them since.
  std::optional<std::string> beforeJoining(World& world, std::size_t d,
                                           std::vector<std::string>& unsent) {
    Computer& computer = *world.computers[d];
    for (Computer* other : syncingOthers(world, computer))
      (void)other->app.send(json{{"do", "sync"}});
    std::set<std::string> waiting;
    for (const char* table : {"sync_outbox", "sync_dirty"})
      for (const std::string& id :
           history::rows(computer.view->db(),
                         std::string("SELECT localId FROM ") + table + " WHERE entityType='note'"))
        waiting.insert(id);
    const std::map<std::string, std::string> texts = history::textsOf(*computer.view);
    for (std::size_t n = 0; n < computer.wrote.size(); ++n) {
      const std::string& marker = computer.wrote[n];
      bool elsewhere = false;
      for (auto& other : world.computers) {
        if (other.get() == &computer || !holds(*other->view, marker)) continue;
        if (computer.removed && n >= computer.removedAt)
          return "device " + index(world, *other) + " holds \"" + marker +
                 "\", written on device " + std::to_string(d) + " while the account had removed it";
        elsewhere = true;
      }
      if (!elsewhere && n >= computer.sendable &&
          std::any_of(texts.begin(), texts.end(), [&](const auto& note) {
            return waiting.contains(note.first) &&
                   history::HistoryIntents::marks(note.second, marker);
          }))
        unsent.push_back(marker);
    }
    return std::nullopt;
  }
  // Once it joined again: what it had not sent is still in its library, reaches every other
  // computer that can sync, and nothing asks for a notes password.
  std::optional<std::string> afterJoining(World& world, std::size_t d,
                                          const std::vector<std::string>& unsent) {
    Computer& computer = *world.computers[d];
    const std::string device = "device " + std::to_string(d);
    for (const std::string& marker : unsent)
      if (!holds(*computer.view, marker))
        return device + " lost \"" + marker + "\", which it had not sent, as it joined again";
    (void)computer.app.send(json{{"do", "sync"}});
    for (Computer* other : syncingOthers(world, computer)) {
      const auto arrived = [&](const json&) {
        return std::all_of(unsent.begin(), unsent.end(),
                           [&](const std::string& marker) { return holds(*other->view, marker); });
      };
      if (!arrived(other->app.until(json{{"do", "sync"}}, arrived)))
        for (const std::string& marker : unsent)
          if (!holds(*other->view, marker))
            return "\"" + marker + "\", written on " + device +
                   " before it joined again, never reached device " + index(world, *other);
    }
    if (asksForPassword(computer.app))
      return device + " asks for a notes password nobody set once it joined again\n" +
             computer.app.ask("state").dump();
    rememberName(computer);
    return std::nullopt;
  }

  // The removed computer reconnects with its passkey in its Sync tab and is approved by the six
  // words of another.
  std::optional<std::string> rejoin(World& world, std::size_t d, std::string& played) {
    Computer& computer = *world.computers[d];
    if (!computer.removed) {
      played += " (left out: it was not removed)";
      return std::nullopt;
    }
    if (std::optional<std::string> failure = bringBack(computer)) return failure;
    std::vector<std::string> unsent;
    if (std::optional<std::string> failure = beforeJoining(world, d, unsent)) return failure;
    PairedApp& app = computer.app;
    showSyncTab(app);
    const auto reconnect = [&] {
      return app.front() && app.press(st::kReconnect).value("ok", false) &&
             app.showsSoon(texts::kWaitingForApproval);
    };
    if (std::optional<std::string> failure =
            approveBySixWords(world, &computer, app, reconnect, "rejoining", played))
      return failure;
    computer.removed = false;
    return afterJoining(world, d, unsent);
  }

  // The computer signs out in its Sync tab and signs in again by the recovery words, as a new
  // identity of the account: every note it had stays.
  std::optional<std::string> recover(World& world, std::size_t d, std::string& played) {
    Computer& computer = *world.computers[d];
    if (std::optional<std::string> failure = bringBack(computer)) return failure;
    std::vector<std::string> unsent;
    if (std::optional<std::string> failure = beforeJoining(world, d, unsent)) return failure;
    const std::vector<std::string> notes =
        history::rows(computer.view->db(), "SELECT id FROM note");
    PairedApp& app = computer.app;
    showSyncTab(app);
    if (!app.front() || !app.press(st::kSignOut).value("ok", false) ||
        !app.showsSoon(st::kSignOutTitle) || !app.press(st::kSignOut).value("ok", false))
      return "device " + std::to_string(d) + " could not sign out\n" + app.ask("state").dump();
    (void)app.idle();
    app.screenshot("history-signed-out");
    if (std::optional<std::string> failure =
            recoverByWords(world, app, "device " + std::to_string(d)))
      return failure;
    computer.removed = false;
    const std::vector<std::string> after =
        history::rows(computer.view->db(), "SELECT id FROM note");
    const std::set<std::string> kept(after.begin(), after.end());
    for (const std::string& id : notes)
      if (!kept.contains(id))
        return "device " + std::to_string(d) + " lost note " + id +
               " as it signed in again by the recovery words";
    if (std::optional<std::string> failure = afterJoining(world, d, unsent)) return failure;
    played += " (listed again as \"" + computer.name + "\")";
    return std::nullopt;
  }
};

}  // namespace kivo::test::app_history
