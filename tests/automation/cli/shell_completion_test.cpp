#include "automation/cli/shell_completion.h"

#include <gtest/gtest.h>

#include "automation/cli/command_table.h"
#include "foundation/durable_file.h"
#include "test_support/run_process.h"
#include "test_support/temp_dir.h"

namespace kivo {
namespace {

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class ShellCompletionTest : public ::testing::Test {
 protected:
  std::string saved(const std::string& name, const std::string& script) {
    const auto file = temp_.path() / name;
    writeFileDurably(file, script);
    return file.string();
  }
  test::ProcessOptions options() const {
    return {"", {{"HOME", temp_.path().string()}, {"PATH", "/usr/bin:/bin"}}, false};
  }
  test::TempDir temp_;
};

TEST_F(ShellCompletionTest, EveryScriptPassesItsShellsSyntaxCheck) {
  struct Case {
    std::string shell;
    std::string script;
  };
  const std::vector<Case> cases = {{KIVO_BASH, ShellCompletion::bash()},
                                   {KIVO_ZSH, ShellCompletion::zsh()},
                                   {KIVO_FISH, ShellCompletion::fish()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    const auto result = test::runProcess(c.shell, {"-n", saved("script", c.script)}, options());
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(ShellCompletionTest, ScriptsBeginAndEndAsTheirShellsExpect) {
  const std::string zsh = ShellCompletion::zsh();
  EXPECT_EQ(zsh.rfind("#compdef kivonotes\n", 0), 0u);
  EXPECT_TRUE(endsWith(zsh, "}\n\n_kivonotes \"$@\"\n"));
  EXPECT_EQ(ShellCompletion::bash().rfind("# bash completion for kivonotes\n", 0), 0u);
  EXPECT_TRUE(endsWith(ShellCompletion::bash(), "}\n\ncomplete -F _kivonotes kivonotes\n"));
  // The last line is the last option of the last command: mcp-server's --data-dir.
  EXPECT_TRUE(endsWith(ShellCompletion::fish(),
                       "\ncomplete -c kivonotes -n '__fish_seen_subcommand_from mcp-server; and "
                       "not __fish_seen_subcommand_from app attachments pin tags' -l data-dir -r "
                       "-F\n"));
}

TEST_F(ShellCompletionTest, ZshHasABlockPerGroupAndAWordPerOptionName) {
  const std::string zsh = ShellCompletion::zsh();
  for (const char* expected : {
           "        tags)\n          if (( CURRENT == 2 )); then\n            compadd -- list add "
           "remove rename delete\n            return\n          fi\n          case $words[2] in\n"
           "            list) _arguments ",
           "        app)\n          if (( CURRENT == 2 )); then\n            compadd -- open "
           "get-selection\n",
           // A value without known values ends with one space; an alias is one more name.
           "'--title=:title: '",
           "'-s=:string: ' '--string=:string: ' '--find=:string: '",
           "'--format=:format:(tsv csv json)'",
           "'--data-dir=:path:_files -/'",
       }) {
    EXPECT_NE(zsh.find(expected), std::string::npos) << expected;
  }
}

TEST_F(ShellCompletionTest, BashOffersTheRightWordsForWhatIsTyped) {
  const std::string bash = ShellCompletion::bash();
  EXPECT_NE(
      bash.find("fish\" -- \"$cur\")); return ;;\n"
                "    --format) COMPREPLY=($(compgen -W \"tsv csv json\" -- \"$cur\")); return ;;\n"
                "    --location) COMPREPLY=($(compgen -W \"notes trash archive all\" -- "
                "\"$cur\")); return ;;\n"
                "    --position) COMPREPLY=($(compgen -W \"beginning end\" -- \"$cur\")); "
                "return ;;\n  esac\n"),
      std::string::npos);
  const std::string script = saved("kivonotes.bash", bash);
  struct Case {
    std::string line;  // the words before the cursor, then the one being typed
    std::string offered;
  };
  const std::vector<Case> cases = {
      {"kivonotes tags a", "add\n"},
      {"kivonotes tags ", "list\nadd\nremove\nrename\ndelete\n--help\n"},
      {"kivonotes --data-dir /x pin remove n1 --ti", "--title\n"},
      {"kivonotes list --format j", "json\n"},
      {"kivonotes search --title x --li", "--limit\n"},
      {"kivonotes help ta", "tags\n"},
      {"kivonotes --gen", "--generate-completion-script\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string program =
        "source \"$0\"; read -ra COMP_WORDS <<< \"$1\"; "
        "[[ $1 == *' ' ]] && COMP_WORDS+=(''); "
        "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _kivonotes; "
        "for w in \"${COMPREPLY[@]}\"; do echo \"$w\"; done";
    const auto result = test::runProcess(KIVO_BASH, {"-c", program, script, c.line}, options());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.offered);
  }
}

TEST_F(ShellCompletionTest, FishOffersTheRightWordsForWhatIsTyped) {
  const std::string script = saved("kivonotes.fish", ShellCompletion::fish());
  struct Case {
    std::string line;
    std::string offered;  // fish sorts what it offers
  };
  const std::vector<Case> cases = {
      {"kivonotes pin ", "add\nlist\nremove\n"},
      {"kivonotes list --format=", "--format=csv\n--format=json\n--format=tsv\n"},
      // One-word commands' options are not offered once a group word stands on the line.
      {"kivonotes tags add n1 --lo", ""},
      {"kivonotes list --lo", "--location\n"},
      {"kivonotes edit n1 --fi", "--find\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto result = test::runProcess(
        KIVO_FISH, {"-c", "source $argv[1]; complete -C $argv[2]", script, c.line}, options());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Each offer is a word, then a tab and its description when it has one.
    std::string offered;
    for (std::size_t start = 0; start < result.out.size();) {
      const std::size_t end = result.out.find('\n', start);
      const std::string line = result.out.substr(start, end - start);
      offered += line.substr(0, line.find('\t')) + "\n";
      start = end == std::string::npos ? result.out.size() : end + 1;
    }
    EXPECT_EQ(offered, c.offered);
  }
}

}  // namespace
}  // namespace kivo
