// Seeded random histories played through the running applications on the real sync server: two
// or three computers of one account, each its own application (its sync controller and
// scheduler) behind an address of its own that can refuse for a while. `kivonotes` writes to
// their libraries while they run (and while one is closed), Sync Now is pressed or the scheduler
// runs by itself, and the applications and the server are killed and started again. Then every
// computer settles: the libraries must agree and hold what each action meant, as the engine's
// histories check them, no tab may say all is up to date while rows wait, and once quiet no
// application keeps talking to the server. Computers also leave the account and come back
// midway as a person makes them in the Sync tabs (app_history_membership.h). A failing seed is
// printed with its history; the run goes on and lists them all.
//
// KIVO_APP_HISTORIES, KIVO_APP_HISTORY_LENGTH, KIVO_APP_HISTORY_SEED and
// KIVO_APP_HISTORY_DEVICES make a longer run (bench/sync_histories.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_history_membership.h"
#include "app_history_world.h"
#include "gettingstarted/getting_started_notes.h"
#include "own_server_apps.h"
#include "syncengine/random_history_compare.h"
#include "syncengine/random_history_intent.h"
#include "syncengine/random_history_ops.h"
#include "syncui/sync_scheduler.h"

namespace kivo::test {
namespace {

using K = HistoryOp::Kind;
using app_history::Computer;
using app_history::LibraryView;
using app_history::World;

int fromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stoi(value) : fallback;
}

// What an action of the engine's histories becomes here. Those about locks, a notes password
// and a device's first sync (every library here begins with its starter notes) have no
// counterpart and are left out. Another computer removes one in its Sync tab; the removed one
// reconnects with its passkey and is approved by the six words; a recovery signs the computer
// out and in again by the recovery words. A new computer joins by the recovery words or by the
// six words, having rewritten some of its own starter notes first; the lock and unlock draws
// kill an application or the server instead, a cut of a run or of its transfers kills the
// application wherever it is, and a deletion for good (which no command makes) moves the note
// to the trash. A removal of pictures that takes their files goes while the application is
// closed, as a person who quit it uses the command-line tool; one that does not follows at once
// the next computer's edit of the note, its application running, so that the deletion and that
// edit meet amid the schedulers' passes.
std::string describe(const HistoryOp& op) {
  const std::string device = "device " + std::to_string(op.device) + " ";
  switch (op.kind) {
    case K::lock:
      return device + "application killed, started again after a few steps";
    case K::unlock:
      return device + "finds the server killed and started again";
    case K::stayAway:
      return device + "address refuses for " + std::to_string(op.other) + " steps";
    case K::sync:
      if (op.other > 0) return device + "application killed amid its pass";
      return device + (op.tag % 2 == 1 ? "Sync Now" : "its scheduler's own run");
    case K::cutBlobs:
      return device + "application killed amid its transfers";
    case K::writeDuring:
    case K::writeInApply:
      return device + "edit note " + std::to_string(op.note) + " tag " +
             HistoryOp::tagName(op.tag) + " while its scheduler runs";
    case K::deleteForever:
      return device + "trash note " + std::to_string(op.note);
    case K::detach:
      return device + "delete the pictures of note " + std::to_string(op.note) +
             (op.flag ? " while its application is closed"
                      : " right after the next computer edits the note");
    case K::editStarter:
      return device + "rewrites the " + (op.other == 0 ? "title" : "last line") +
             " of getting-started note " + std::to_string(op.note);
    case K::newcomer:
      return device + "is a new computer, its starter notes alone in it, that joins the account";
    case K::remove:
      return device + "is removed from the account by another computer";
    case K::rejoin:
      return device + "reconnects with its passkey and joins again by the six words";
    case K::recover:
      return device + "signs out and in again by the account's recovery words";
    case K::closeNotes:
    case K::ownPassword:
    case K::join:
    case K::starters:
      return device + "(left out) " + op.describe();
    default:
      return op.describe();
  }
}

class AppHistoryTest : public app_history::AppHistoryMembership {
 protected:
  void makeWorld(World& world, int devices) {
    world.server = std::make_unique<OwnServer>(world.folder / "server");
    ASSERT_TRUE(world.server->started()) << world.server->output();
    const std::string url = world.server->url();
    const std::size_t colon = url.rfind(':');
    world.host = url.substr(8, colon - 8);
    world.port = std::stoi(url.substr(colon + 1));
    for (int d = 0; d < devices; ++d) world.computers.push_back(world.newComputer());
    PairedApp& first = world.computers[0]->app;
    ASSERT_NO_FATAL_FAILURE(
        setUpFirst(first, *world.server, world.folder / "passkeys.json", &world.words));
    for (int d = 1; d < devices; ++d) {
      Computer& computer = *world.computers[static_cast<std::size_t>(d)];
      ASSERT_NO_FATAL_FAILURE(signIn(computer.app, *world.server));
      // In Settings ▸ Sync, whose finished comparison gives way there to the next request.
      ASSERT_NO_FATAL_FAILURE(pairBySixWords(first, computer.app, Where::panel));
    }
    closePairing(first);
    for (auto& computer : world.computers) {
      ASSERT_EQ(syncedUp(computer->app), kUpToDate) << computer->app.ask("state").dump();
      computer->view = std::make_unique<LibraryView>(computer->app.library());
      computer->name = nameOf(computer->app);
    }
  }

  // Plays one history; the first thing wrong, with what was played.
  std::optional<std::string> play(const std::vector<HistoryOp>& ops, const fs::path& folder,
                                  int devices, std::uint64_t seed, std::string& played) {
    World world;
    world.seed = seed;
    world.folder = folder;
    makeWorld(world, devices);
    if (world.computers.size() != static_cast<std::size_t>(devices) ||
        !world.computers.back()->view)
      return "the computers could not be set up";
    history::HistoryIntents meant;
    // Every library began with the getting-started notes, which pairing made one.
    for (const std::string& id : GettingStartedNotes::noteIds())
      if (const std::optional<Note> note = world.computers[0]->view->store().note(id))
        meant.starterTexts.emplace(id, note->text);
    if (meant.starterTexts.empty()) return "the first computer has no getting-started notes";
    std::vector<std::string> noteIds;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const bool here = static_cast<std::size_t>(ops[i].device) < world.computers.size() ||
                        (ops[i].kind == K::newcomer &&
                         static_cast<std::size_t>(ops[i].device) == world.computers.size());
      played += "\n  " + (here ? describe(ops[i]) : "(left out) " + ops[i].describe());
      if (std::optional<std::string> failure = apply(world, ops[i], i, meant, noteIds, played))
        return failure;
    }
    return settle(world, meant, played);
  }

  // `kivonotes` on the computer's library while its application runs; its output, or none when
  // it refused (the note went meanwhile, or changed since it was read).
  std::optional<std::string> write(Computer& computer, const std::vector<std::string>& args,
                                   std::string input, std::string& played) {
    const ProcessResult result = runTool(computer.app, args, std::move(input));
    if (result.exited && result.status == 0) return result.out;
    played += " (kivonotes refused: " + result.err.substr(0, result.err.find('\n')) + ")";
    return std::nullopt;
  }
  // Rewrites the note's text as `rewrite` makes it of what it holds now: read and written back
  // on that read's condition, again if the application changed it in between.
  bool rewrite(Computer& computer, const std::string& id,
               const std::function<std::optional<std::string>(const std::string&)>& rewrite,
               std::string& played) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::optional<std::string> read =
          write(computer, {"cat", id, "--format", "json"}, {}, played);
      if (!read) return false;
      const json note = json::parse(*read);
      const std::optional<std::string> text = rewrite(note.at("content").get<std::string>());
      if (!text) return false;
      if (write(computer, {"overwrite", id, "--base", note.at("hash").get<std::string>()}, *text,
                played))
        return true;
    }
    return false;
  }

  // The note's last line before its pictures rewritten by `kivonotes` on the computer.
  void editLastLine(Computer& computer, const std::string& id, const std::string& line,
                    const std::string& marker, history::HistoryIntents& meant,
                    std::string& played) {
    if (rewrite(
            computer, id,
            [&](const std::string& text) { return history::lastLineRewritten(text, line); },
            played)) {
      meant.lastMarker[id] = marker;
      computer.wrote.push_back(marker);
    }
  }
  // The next computer, its application running and the note there and open, rewrites the note's
  // last line.
  void editElsewhere(World& world, const HistoryOp& op, const std::string& id,
                     const std::string& line, const std::string& marker,
                     history::HistoryIntents& meant, std::string& played) {
    const auto next = (static_cast<std::size_t>(op.device) + 1) % world.computers.size();
    Computer& other = *world.computers[next];
    if (next == static_cast<std::size_t>(op.device) || other.closed > 0) return;
    // An idle application pulls only now and then: a note and its picture that the other
    // computer has not taken yet are sent over by Sync Now on both first.
    if (!other.view->store().note(id)) {
      Computer& own = *world.computers[static_cast<std::size_t>(op.device)];
      if (own.closed == 0) (void)own.app.send(json{{"do", "sync"}});
      (void)other.app.send(json{{"do", "sync"}});
    }
    const std::optional<Note> note = other.view->store().note(id);
    if (!note || note->isLocked) return;
    played += " (device " + std::to_string(next) + " edits it first)";
    const auto before = history::fieldsOf(*other.view, id);
    const auto textsBefore = history::textsOf(*other.view);
    editLastLine(other, id, line, marker, meant, played);
    HistoryOp edit = op;
    edit.kind = K::edit;
    edit.device = static_cast<int>(next);
    meant.recordEffects(*other.view, edit, id, before, textsBefore);
  }

  // The kinds played below on a note or a tag; the others are left out.
  static bool actsOnNotes(K kind) {
    constexpr K kActs[] = {K::edit,     K::writeDuring,  K::writeInApply, K::editLine,
                           K::trash,    K::restore,      K::archive,      K::pin,
                           K::pinInTag, K::renameTag,    K::deleteTag,    K::attach,
                           K::detach,   K::deleteForever};
    return std::find(std::begin(kActs), std::end(kActs), kind) != std::end(kActs);
  }

  // Whether the note, not on this computer yet, comes by its application's own sync: it runs and
  // reaches the server, and another computer has the note and sent it or is sending it.
  static bool comesBySync(World& world, Computer& computer, const std::string& id) {
    if (computer.closed > 0 || computer.away > 0 || computer.removed) return false;
    return std::any_of(world.computers.begin(), world.computers.end(), [&](const auto& other) {
      if (other.get() == &computer || !other->view->store().note(id)) return false;
      if (other->closed == 0 && other->away == 0 && !other->removed) return true;
      std::int64_t waiting = 0;
      for (const char* table : {"sync_outbox", "sync_dirty"})
        waiting += history::count(other->view->db(), std::string("SELECT COUNT(*) FROM ") + table +
                                                         " WHERE localId='" + id + "'");
      return waiting == 0;
    });
  }

  // The computer rewrites the title (`line` 0) or the last line of its getting-started note
  // `starter` with `kivonotes`.
  void editStarter(Computer& computer, int device, int starter, int line, const std::string& marker,
                   history::HistoryIntents& meant, std::string& played) {
    const std::string id = GettingStartedNotes::noteIds().at(static_cast<std::size_t>(starter));
    const std::optional<Note> note = computer.view->store().note(id);
    if (!note || note->isLocked) {
      played += " (left out: the note is not there)";
      return;
    }
    if (rewrite(
            computer, id,
            [&](const std::string& text) {
              return history::HistoryIntents::starterRewritten(text, line, marker);
            },
            played)) {
      meant.starterEdited(id, line, device, marker);
      computer.wrote.push_back(marker);
    }
  }

  // How a new computer joins (a newcomer's `other`): as the seed draws it, or as a history
  // written by hand says; such a history also says how many of its starter notes it rewrites
  // first (its `note`).
  enum Joining { drawn, byWords, bySixWords };

  // A computer that never had the library: its application starts on a new one, whose starter
  // notes it may rewrite first, and it joins the account by the recovery words or by the six
  // words that a computer of the account shows, its application running and reachable.
  std::optional<std::string> joinNewComputer(World& world, const HistoryOp& op, std::size_t i,
                                             history::HistoryIntents& meant, std::string& played) {
    std::mt19937_64 draw(world.seed * 1'000'003 + i);
    const auto below = [&](int n) {
      return static_cast<int>(draw() % static_cast<std::uint64_t>(n));
    };
    const bool byDraw = op.other == Joining::drawn;
    const int device = static_cast<int>(world.computers.size());
    std::unique_ptr<Computer> computer = world.newComputer();
    computer->view = std::make_unique<LibraryView>(computer->app.library());
    LibraryView& view = *computer->view;
    const std::vector<std::string> starters = GettingStartedNotes::noteIds();
    if (!eventually([&] { return view.store().note(starters.front()).has_value(); }))
      return "the new computer's library has no getting-started notes";
    const bool byWords = byDraw ? below(2) == 0 : op.other == Joining::byWords;
    const int edits = byDraw ? below(3) : op.note;
    for (int n = 0; n < edits; ++n) {
      const int starter = byDraw ? below(HistoryOp::kStarters) : n % HistoryOp::kStarters;
      const int line = byDraw ? below(2) : 1;
      played += " (first rewrites the " + std::string(line == 0 ? "title" : "last line") +
                " of its getting-started note " + std::to_string(starter) + ")";
      editStarter(*computer, device, starter, line,
                  "line " + std::to_string(i) + "." + std::to_string(n), meant, played);
    }
    PairedApp& app = computer->app;
    if (byWords) {
      played += " (by the recovery words)";
      if (!setServer(app, *world.server)) return "the new computer could not set the server";
      if (std::optional<std::string> failure = recoverByWords(world, app, "the new computer"))
        return failure;
    } else {
      const auto signsIn = [&] { return wentThrough([&] { signIn(app, *world.server); }); };
      if (std::optional<std::string> failure =
              approveBySixWords(world, nullptr, app, signsIn, "newcomer", played))
        return failure;
    }
    computer->name = nameOf(app);
    world.computers.push_back(std::move(computer));
    return std::nullopt;
  }

  std::optional<std::string> apply(World& world, const HistoryOp& op, std::size_t i,
                                   history::HistoryIntents& meant,
                                   std::vector<std::string>& noteIds, std::string& played) {
    if (op.kind == K::newcomer && static_cast<std::size_t>(op.device) == world.computers.size())
      return joinNewComputer(world, op, i, meant, played);
    // The actions of a computer that joins later have none here.
    if (static_cast<std::size_t>(op.device) >= world.computers.size()) return std::nullopt;
    Computer& computer = *world.computers[static_cast<std::size_t>(op.device)];
    LibraryView& view = *computer.view;
    const std::string marker = "line " + std::to_string(i);
    const std::string tag = HistoryOp::tagName(op.tag);
    for (auto& other : world.computers) {
      if (other->away > 0 && --other->away == 0) other->relay.refuse(false);
      if (other->closed > 0 && --other->closed == 0 && !other->app.relaunch())
        return "an application did not start again";
    }
    mayHaveSent(world);
    const bool syncs = op.kind == K::sync || op.kind == K::cutBlobs || op.kind == K::unlock;
    if (computer.closed > 0 && (syncs || op.kind == K::lock)) {
      computer.closed = 0;
      if (!computer.app.relaunch()) return "device's application did not start again";
    }
    switch (op.kind) {
      case K::lock:
        // Meanwhile kivonotes writes to its library as it does to a closed application's.
        computer.app.kill9();
        computer.closed = 1 + static_cast<int>(i % 3);
        return std::nullopt;
      case K::unlock:
        world.server->kill9();
        (void)computer.app.send(json{{"do", "sync"}});
        if (!world.server->restart()) return "the server did not start again";
        return std::nullopt;
      case K::stayAway:
        computer.away = op.other;
        computer.relay.refuse(true);
        return std::nullopt;
      case K::cutBlobs:
      case K::sync:
        if (op.other > 0 || op.kind == K::cutBlobs) {
          // Killed wherever it is, amid a pass its scheduler started after a write, or idle.
          computer.app.kill9();
          if (!computer.app.relaunch()) return "device's application did not start again";
        } else if (computer.removed && computer.away == 0) {
          played += " (refused)";
          return refused(computer, static_cast<std::size_t>(op.device));
        } else if (op.tag % 2 == 1) {
          // Otherwise its scheduler runs by itself.
          (void)computer.app.send(json{{"do", "sync"}});
        }
        return std::nullopt;
      case K::editStarter:
        editStarter(computer, op.device, op.note, op.other, marker, meant, played);
        return std::nullopt;
      case K::create: {
        std::string text = "# Note " + std::to_string(op.note) + "\n\n";
        for (int slot = 0; slot < HistoryOp::kSlots; ++slot)
          text += HistoryOp::slotLine(slot, "-") + "\n\n";
        const std::optional<std::string> made =
            write(computer, {"create", "--format", "json"}, text + marker + " #" + tag, played);
        if (!made) return "kivonotes could not create a note";
        const std::string id = json::parse(*made).at("id");
        noteIds.resize(std::max(noteIds.size(), static_cast<std::size_t>(op.note) + 1));
        noteIds[static_cast<std::size_t>(op.note)] = id;
        meant.lastMarker[id] = marker;
        computer.wrote.push_back(marker);
        return std::nullopt;
      }
      case K::remove:
        return removeComputer(world, static_cast<std::size_t>(op.device), played);
      case K::rejoin:
        return rejoin(world, static_cast<std::size_t>(op.device), played);
      case K::recover:
        return recover(world, static_cast<std::size_t>(op.device), played);
      default:
        break;
    }
    if (!actsOnNotes(op.kind)) return std::nullopt;
    const bool onTag = op.kind == K::renameTag || op.kind == K::deleteTag;
    std::string id;
    if (!onTag) {
      if (static_cast<std::size_t>(op.note) >= noteIds.size() ||
          noteIds[static_cast<std::size_t>(op.note)].empty())
        return std::nullopt;
      id = noteIds[static_cast<std::size_t>(op.note)];
      std::optional<Note> note = view.store().note(id);
      // A person who knows the note was written elsewhere waits for it to come through the
      // running application's own sync, and acts on it then.
      if (!note && comesBySync(world, computer, id)) {
        played += " (waits for the note to come)";
        if (!eventually([&] { return view.store().note(id).has_value(); }))
          played += " (it did not come in two minutes: left out)";
        note = view.store().note(id);
      } else if (!note) {
        played += " (left out: the note is not there)";
      }
      if (!note || note->isLocked) return std::nullopt;
    }
    const auto before =
        id.empty() ? std::map<std::string, std::string>{} : history::fieldsOf(view, id);
    const auto textsBefore = history::textsOf(view);
    switch (op.kind) {
      case K::edit:
      case K::writeDuring:
      case K::writeInApply:
        editLastLine(computer, id, marker + " #" + tag, marker, meant, played);
        break;
      case K::editLine: {
        const std::string prefix = HistoryOp::slotLine(op.other, "");
        const bool wrote = rewrite(
            computer, id,
            [&](const std::string& text) -> std::optional<std::string> {
              std::vector<std::string> lines = history::linesOf(text);
              const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.starts_with(prefix);
              });
              if (line == lines.end()) return std::nullopt;
              *line = HistoryOp::slotLine(op.other, marker);
              return history::joined(lines);
            },
            played);
        if (wrote) {
          history::HistoryIntents::Slot& slot = meant.slotMarkers[id][op.other];
          slot.marker = marker;
          slot.devices.insert(op.device);
          computer.wrote.push_back(marker);
        }
        break;
      }
      case K::trash:
      case K::deleteForever:
        (void)write(computer, {"trash", id}, {}, played);
        break;
      case K::restore:
        (void)write(computer, {"restore", id}, {}, played);
        break;
      case K::archive:
        (void)write(computer, {"archive", id}, {}, played);
        break;
      case K::pin:
        (void)write(computer, {"pin", op.flag ? "add" : "remove", id, "global"}, {}, played);
        break;
      case K::pinInTag:
        (void)write(computer, {"pin", op.flag ? "add" : "remove", id, tag}, {}, played);
        break;
      case K::renameTag: {
        const std::string target = HistoryOp::tagName(op.other);
        if (op.tag != op.other && !target.starts_with(tag + "/") &&
            view.store().tagNoteCount(tag) > 0)
          (void)write(computer, {"tags", "rename", tag, target, "--force"}, {}, played);
        break;
      }
      case K::deleteTag:
        if (view.store().tagNoteCount(tag) > 0)
          (void)write(computer, {"tags", "delete", tag}, {}, played);
        break;
      case K::attach: {
        (void)write(computer,
                    {"attachments", "add", id, "--filename", "pic" + std::to_string(i) + ".png"},
                    historyPicture(i, op.other), played);
        break;
      }
      case K::detach: {
        std::vector<std::string> names;
        for (const std::string& line : history::linesOf(view.store().note(id)->text))
          if (line.starts_with("![](") && line.ends_with(")"))
            names.push_back(line.substr(4, line.size() - 5));
        if (names.empty()) break;
        if (op.flag) {
          if (computer.closed == 0 && computer.app.quit() != 0)
            return "device " + std::to_string(op.device) + "'s application did not quit cleanly";
          computer.closed = std::max(computer.closed, 1);
        } else {
          editElsewhere(world, op, id, marker + " #" + tag, marker, meant, played);
        }
        // With its files and its links, as `kivonotes attachments delete` takes a picture.
        for (const std::string& name : names)
          (void)write(computer, {"attachments", "delete", id, "--filename", name}, {}, played);
        break;
      }
      default:
        return std::nullopt;
    }
    meant.recordEffects(view, op, id, before, textsBefore);
    return std::nullopt;
  }

  // Every address answers again, and each computer is synced until all agree; then each must
  // say it is up to date with nothing waiting, hold what was meant, and stay quiet.
  std::optional<std::string> settle(World& world, history::HistoryIntents& meant,
                                    std::string& played) {
    std::vector<std::unique_ptr<HistoryDevice>> views;
    for (auto& computer : world.computers) {
      computer->away = 0;
      computer->relay.refuse(false);
      if (computer->closed > 0 && !computer->app.relaunch())
        return "an application did not start again";
      computer->closed = 0;
    }
    // A computer still removed joins again, as in the engine's histories.
    for (std::size_t d = 0; d < world.computers.size(); ++d)
      if (world.computers[d]->removed) {
        played += "\n  device " + std::to_string(d) + " joins again to settle";
        if (std::optional<std::string> failure = rejoin(world, d, played)) return failure;
      }
    const std::vector<std::shared_ptr<LockedNoteAccess>> closed(world.computers.size());
    const auto state = [&](std::size_t d) {
      Computer& computer = *world.computers[d];
      // The statuses it showed since it started, its last few of them.
      json shown = computer.app.ask("state");
      json& statuses = shown["statuses"];
      if (statuses.is_array() && statuses.size() > 4)
        statuses.erase(statuses.begin(), statuses.end() - 4);
      std::string out = "device " + std::to_string(d) + ": " + shown.dump() + "\n";
      for (const char* table : {"sync_outbox", "sync_inbox", "sync_dirty"})
        out += std::string("  ") + table + " " +
               std::to_string(history::count(computer.view->db(),
                                             std::string("SELECT COUNT(*) FROM ") + table)) +
               "\n";
      return out;
    };
    std::vector<std::string> statuses(world.computers.size());
    const auto allSettled = [&] {
      std::vector<std::unique_ptr<HistoryDevice>> now;
      for (auto& computer : world.computers)
        now.push_back(std::make_unique<LibraryView>(computer->app.library()));
      return history::settled(now, closed);
    };
    bool agreed = false;
    // A computer that did not get up to date in two minutes of Sync Now, twice, will not.
    bool stuck = false;
    for (int round = 0; round < 5 && !agreed && !stuck; ++round) {
      for (std::size_t d = 0; d < world.computers.size(); ++d) {
        statuses[d] = syncedUp(world.computers[d]->app);
        stuck = stuck || (round >= 1 && statuses[d] != kUpToDate);
      }
      agreed = round >= 1 && allSettled();
    }
    for (auto& computer : world.computers)
      views.push_back(std::make_unique<LibraryView>(computer->app.library()));
    for (std::size_t d = 0; d < views.size(); ++d) {
      std::int64_t waiting = 0;
      for (const char* table : {"sync_outbox", "sync_inbox", "sync_dirty"})
        waiting += history::count(views[d]->db(), std::string("SELECT COUNT(*) FROM ") + table);
      if (statuses[d] != kUpToDate)
        return "device " + std::to_string(d) + " never said it was up to date\n" + state(d);
      if (waiting > 0)
        return "device " + std::to_string(d) + " says \"" + kUpToDate + "\" while rows wait\n" +
               state(d);
      if (asksForPassword(world.computers[d]->app))
        return "device " + std::to_string(d) + " asks for a notes password nobody set\n" + state(d);
    }
    if (std::optional<std::string> failure = history::differences(views, closed)) return failure;
    if (std::optional<std::string> failure = meant.check(views, closed)) return failure;
    if (std::optional<std::string> failure = quiet(world)) return failure;
    played += "\n  settled with " +
              std::to_string(history::count(views[0]->db(), "SELECT COUNT(*) FROM note")) +
              " notes and " +
              std::to_string(history::count(
                  views[0]->db(), "SELECT COUNT(*) FROM attachment WHERE deletedAt IS NULL")) +
              " files on each computer";
    return std::nullopt;
  }

  // Settled, no application keeps asking the server: over the scheduler's probe interval a
  // pass or two of each at most, where one that spins makes hundreds.
  static std::optional<std::string> quiet(World& world) {
    std::vector<std::int64_t> before;
    for (auto& computer : world.computers) before.push_back(computer->relay.exchanges());
    std::this_thread::sleep_for(std::chrono::duration<double>(SyncScheduler::kProbeSeconds));
    for (std::size_t d = 0; d < world.computers.size(); ++d) {
      const std::int64_t made = world.computers[d]->relay.exchanges() - before[d];
      if (made > kQuietExchanges)
        return "device " + std::to_string(d) + " made " + std::to_string(made) +
               " exchanges with the server in " + std::to_string(SyncScheduler::kProbeSeconds) +
               " s once all was settled";
    }
    return std::nullopt;
  }
  // Two passes of a few requests each, and the handshakes of their connections.
  static constexpr std::int64_t kQuietExchanges = 30;
};

TEST_F(AppHistoryTest, SeededHistoriesThroughRunningApplicationsConvergeAsMeant) {
  const int histories = fromEnvironment("KIVO_APP_HISTORIES", 2);
  const int length = fromEnvironment("KIVO_APP_HISTORY_LENGTH", 25);
  const auto firstSeed = static_cast<std::uint64_t>(fromEnvironment("KIVO_APP_HISTORY_SEED", 1));
  const int devices = fromEnvironment("KIVO_APP_HISTORY_DEVICES", 2);
  std::vector<std::uint64_t> failing;
  for (std::uint64_t seed = firstSeed; seed < firstSeed + static_cast<std::uint64_t>(histories);
       ++seed) {
    const std::vector<HistoryOp> ops = randomHistory(seed, devices, length);
    std::string played;
    const std::optional<std::string> failure =
        play(ops, temp_.path() / ("seed-" + std::to_string(seed)), devices, seed, played);
    if (!failure) {
      std::cout << "seed " << seed << " settled as meant:" << played << std::endl;
      continue;
    }
    ADD_FAILURE() << "seed " << seed << ": " << *failure << "\nhistory (" << ops.size()
                  << " operations):" << played;
    failing.push_back(seed);
  }
  if (failing.empty()) return;
  std::string seeds;
  for (const std::uint64_t seed : failing) seeds += " " + std::to_string(seed);
  ADD_FAILURE() << failing.size() << " of " << histories << " histories failed, seeds:" << seeds;
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// Hand-cut histories of what ordinary use did wrong through the running applications: a picture
// removed with its files while its application is closed, or while the other computer, apart,
// edits its note.
TEST_F(AppHistoryTest, FoundHistoriesSettleAsMeant) {
  constexpr int kBig = HistoryOp::kLargeKiB;
  const HistoryOp made{K::create, 0, 0, 0};
  const HistoryOp pictured{K::attach, 0, 0, 0, kBig};
  const HistoryOp removed{K::detach, 0, 0, 0, 0, true};
  const HistoryOp edited{K::edit, 1, 0, 2};
  const HistoryOp sync0{K::sync, 0, 0, 1};
  const HistoryOp sync1{K::sync, 1, 0, 1};
  const std::vector<std::vector<HistoryOp>> found = {
      {made, pictured, sync0, sync1, {K::lock, 0}, removed, edited, sync1, sync0},
      {made,
       pictured,
       sync0,
       sync1,
       {K::stayAway, 0, 0, 0, 4},
       {K::stayAway, 1, 0, 0, 4},
       removed,
       edited,
       sync0,
       sync1},
  };
  for (std::size_t n = 0; n < found.size(); ++n) {
    std::string played;
    const std::optional<std::string> failure =
        play(found[n], temp_.path() / ("found-" + std::to_string(n)), 2, n, played);
    EXPECT_FALSE(failure) << "found history " << n << ": " << failure.value_or("") << played;
  }
}

// A new computer comes midway, by the recovery words or by the six words, having rewritten one
// of its starter notes; the account's computers had rewritten two
// others, and each rewrites one more after it came. Every starter note ends with every line
// rewritten and no copy, none rewritten ends as seeded, and nothing asks for a notes password.
TEST_F(AppHistoryTest, NewComputersJoinMidHistoryAndTheirStarterNotesMeanWhatWasWritten) {
  const HistoryOp nowSynced{K::sync, 0, 0, 1};
  for (const Joining joining : {Joining::byWords, Joining::bySixWords}) {
    const std::vector<HistoryOp> ops = {
        {K::editStarter, 0, 0, 0, 0},
        {K::editStarter, 1, 1, 0, 0},
        {K::create, 0, 0, 1},
        nowSynced,
        {K::sync, 1, 0, 1},
        {K::newcomer, 2, 1, 0, joining},
        {K::sync, 2, 0, 1},
        {K::editStarter, 2, 1, 0, 1},
        {K::edit, 2, 0, 2},
        {K::editStarter, 0, 2, 0, 0},
        nowSynced,
    };
    std::string played;
    const std::optional<std::string> failure =
        play(ops, temp_.path() / ("newcomer-" + std::to_string(joining)), 2, 0, played);
    EXPECT_FALSE(failure) << (joining == Joining::byWords ? "by the recovery words: "
                                                          : "by the six words: ")
                          << failure.value_or("") << played;
  }
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

// A computer removed midway in the other's Sync tab: its runs are refused, and what it writes
// meanwhile reaches the other only once it reconnected with its passkey and was approved by the
// six words. A computer that signs out and in again by the recovery words, first while its
// address refused, then after the account had removed it, keeps its library, and what it had
// not sent reaches the other. Nothing is doubled and nothing asks for a notes password.
TEST_F(AppHistoryTest, ComputersRemovedRejoinedAndRecoveredMidHistoryKeepWhatWasWritten) {
  const HistoryOp made{K::create, 0, 0, 0};
  const HistoryOp sync0{K::sync, 0, 0, 1};
  const HistoryOp sync1{K::sync, 1, 0, 1};
  const std::vector<std::pair<const char*, std::vector<HistoryOp>>> histories = {
      {"rejoined",
       {made,
        sync0,
        sync1,
        {K::remove, 1},
        {K::editLine, 1, 0, 0, 1},
        {K::create, 1, 1, 0},
        sync1,
        {K::editLine, 0, 0, 0, 0},
        sync0,
        {K::rejoin, 1},
        sync1,
        sync0}},
      {"recovered",
       {made,
        sync0,
        sync1,
        {K::stayAway, 1, 0, 0, 4},
        {K::editLine, 1, 0, 0, 2},
        {K::create, 1, 1, 0},
        {K::recover, 1},
        {K::editLine, 0, 0, 0, 0},
        {K::remove, 1},
        {K::edit, 1, 1, 2},
        sync1,
        {K::recover, 1},
        sync1,
        sync0}},
  };
  for (const auto& [name, ops] : histories) {
    std::string played;
    const std::optional<std::string> failure = play(ops, temp_.path() / name, 2, 0, played);
    EXPECT_FALSE(failure) << name << ": " << failure.value_or("") << played;
  }
}

}  // namespace
}  // namespace kivo::test
