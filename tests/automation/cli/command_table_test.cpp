#include "automation/cli/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "automation/base/automation_error.h"
#include "automation/service/note_record.h"

namespace kivo {
namespace {

using Strings = std::vector<std::string>;

Strings optionNames(const CommandSpec& spec) {
  Strings names;
  for (const OptionSpec& option : spec.options) names.push_back(option.longName);
  return names;
}

const CommandSpec& specAt(const Strings& path) { return CommandTable::specsByPath().at(path); }

TEST(OptionSpec, IntegerAndFreeTextFollowFromTheLongName) {
  struct Case {
    OptionSpec option;
    bool integer;
    bool freeText;
  };
  const std::vector<Case> cases = {
      {OptionSpec("--limit", 'n', {}, "limit"), true, false},
      {OptionSpec("--selection-length", {}, {}, "n", {}, false, true), true, false},
      {OptionSpec("--section", {}, {}, "section", {}, true), false, false},
      {OptionSpec("--content", 'c', {}, "content", {}, true), false, true},
      {OptionSpec("--find", {}, {}, "find", {}, true, true), false, true},
      {OptionSpec("--header", {}, {}, "header"), false, true},
      {OptionSpec("--query", 'q', {}, "query"), false, true},
      {OptionSpec("--title", 't', {}, "title"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.option.integer, c.integer) << c.option.longName;
    EXPECT_EQ(c.option.freeText, c.freeText) << c.option.longName;
  }
}

TEST(CommandSpec, LooksOptionsUpByNameAliasAndShortForm) {
  const CommandSpec& searchIn = specAt({"search-in"});
  ASSERT_NE(searchIn.option("--find"), nullptr);
  EXPECT_EQ(searchIn.option("--find")->longName, "--string");
  EXPECT_EQ(searchIn.option("--string"), searchIn.option("--find"));
  EXPECT_EQ(searchIn.option('s'), searchIn.option("--string"));
  EXPECT_EQ(searchIn.option("--bogus"), nullptr);
  EXPECT_EQ(searchIn.option('z'), nullptr);

  const CommandSpec& edit = specAt({"edit"});
  EXPECT_EQ(edit.option("--find")->longName, "--find");
  EXPECT_TRUE(edit.option("--find")->repeatable);
  EXPECT_FALSE(edit.option("--find")->shortName);
  EXPECT_EQ(specAt({"list"}).option('s')->longName, "--sort");

  // The first of two options that share a short name wins; options without one are skipped.
  CommandSpec shared;
  shared.options = {OptionSpec("--count"), OptionSpec("--first", 'x', {}, "a"),
                    OptionSpec("--second", 'x', {}, "b")};
  EXPECT_EQ(shared.option('x')->longName, "--first");

  // Order is part of a command's identity.
  CommandSpec reordered = shared;
  std::swap(reordered.options[1], reordered.options[2]);
  EXPECT_NE(reordered, shared);
}

TEST(CommandTable, HoldsTheCommandsWithDataDirLast) {
  const auto& specs = CommandTable::specs();
  ASSERT_EQ(specs.size(), 29u);
  ASSERT_EQ(CommandTable::baseSpecs().size(), 29u);
  std::set<Strings> paths;
  for (const CommandSpec& spec : specs) {
    paths.insert(spec.path);
    ASSERT_FALSE(spec.options.empty());
    EXPECT_EQ(spec.options.back().longName, "--data-dir") << spec.pathText();
    EXPECT_EQ(spec.options.back().valueName, "path");
    EXPECT_EQ(std::count_if(spec.options.begin(), spec.options.end(),
                            [](const OptionSpec& o) { return o.longName == "--data-dir"; }),
              1);
    // Only a last argument may take many positionals.
    for (std::size_t i = 0; i + 1 < spec.arguments.size(); ++i)
      EXPECT_FALSE(spec.arguments[i].variadic) << spec.pathText();
    EXPECT_EQ(spec.acceptsFormat, spec.option("--format") != nullptr) << spec.pathText();
  }
  EXPECT_EQ(paths.size(), 29u);
  EXPECT_EQ(optionNames(specAt({"create"})),
            (Strings{"--content", "--tags", "--template", "--if-not-exists", "--format", "--fields",
                     "--data-dir"}));
  EXPECT_EQ(optionNames(specAt({"edit"})),
            (Strings{"--title", "--section", "--find", "--replace", "--insert-after",
                     "--insert-before", "--delete", "--all", "--ignore-case", "--word",
                     "--no-update-modified", "--force", "--data-dir"}));
  EXPECT_EQ(specAt({"cat"}).option("--offset")->defaultValue, std::nullopt);
  EXPECT_EQ(specAt({"list"}).option("--offset")->defaultValue, "0");
  EXPECT_TRUE(specAt({"tags", "add"}).arguments.back().variadic);
  EXPECT_TRUE(specAt({"pin", "remove"}).arguments.back().variadic);
  EXPECT_EQ(specAt({"attachments", "list"}),
            CommandTable::addingGlobalOptions(
                CommandTable::noteListSpec({"attachments", "list"}, {"filename", "size"}, {})));
}

TEST(CommandTable, IndexesNamesGroupsAndDefaults) {
  EXPECT_EQ(CommandTable::topLevelNames(),
            (Strings{"list", "search", "cat", "show", "outline", "search-in", "create", "append",
                     "edit", "overwrite", "tags", "attachments", "pin", "trash", "archive",
                     "restore", "app", "mcp-server"}));
  const auto& groups = CommandTable::subcommands();
  EXPECT_EQ(groups.size(), 4u);
  EXPECT_FALSE(groups.contains("list"));
  EXPECT_EQ(groups.at("tags"), (Strings{"list", "add", "remove", "rename", "delete"}));
  EXPECT_EQ(groups.at("attachments"), (Strings{"list", "add", "add-url", "delete", "save"}));
  EXPECT_EQ(groups.at("app"), (Strings{"open", "get-selection"}));
  EXPECT_EQ(CommandTable::defaultSubcommands().at("tags"), "list");
  EXPECT_FALSE(CommandTable::defaultSubcommands().contains("app"));
}

TEST(CommandTable, FirstUseFromManyThreadsBuildsOneTable) {
  std::vector<const CommandSpec*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &CommandTable::specsByPath().begin()->second; });
  for (std::thread& thread : threads) thread.join();
  for (const CommandSpec* spec : seen) EXPECT_EQ(spec, seen.front());
}

TEST(NoteRecordFields, SelectsFieldsOfTheCommand) {
  const CommandSpec& show = specAt({"show"});
  const Strings& note = CommandTable::noteFields();
  Strings allAndContent = note;
  allAndContent.push_back("content");
  struct Case {
    std::optional<std::string> text;
    Strings fields;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"id", "title", "tags"}},
      {" , ,\t", {"id", "title", "tags"}},
      {"title,title", {"title"}},
      {" length ,\tid", {"length", "id"}},
      {"all", note},
      {"all,content", allAndContent},
      {"content,id,all",
       [&] {
         Strings fields = {"content", "id"};
         for (const std::string& f : note)
           if (f != "id") fields.push_back(f);
         return fields;
       }()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NoteRecord::parseFields(c.text, show), c.fields) << c.text.value_or("(absent)");

  for (const std::string bad : {"bogus", "id,Title", "id\n"}) {
    try {
      NoteRecord::parseFields(bad, specAt({"attachments", "list"}));
      ADD_FAILURE() << bad;
    } catch (const AutomationError& error) {
      EXPECT_EQ(error.code(), ErrorCode::usage);
      EXPECT_EQ(std::string(error.what()).find("Unknown field: "), 0u);
      EXPECT_TRUE(std::string(error.what()).ends_with(" (valid: filename, size)")) << error.what();
    }
  }
  // The extra field is accepted but not advertised.
  try {
    NoteRecord::parseFields("nope", show);
    ADD_FAILURE();
  } catch (const AutomationError& error) {
    EXPECT_STREQ(error.what(),
                 "Unknown field: nope (valid: id, title, locked, tags, length, created, modified, "
                 "pins, location, todos, done, attachments)");
  }
}

}  // namespace
}  // namespace kivo
