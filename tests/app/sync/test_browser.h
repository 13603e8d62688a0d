#pragma once

// A test home whose default browser is a script: it notes the page it was given, waits until
// the test lets it go on, fetches the page trusting the test CA (or follows it as `follow`
// says) and opens its "Continue" link with xdg-open, which launches the built application
// through its desktop entry. A test run
// never opens the default library, so that entry names the test's library as the application
// under test does; the launch then hands the link to the running application.

#include <filesystem>
#include <fstream>
#include <string>

namespace kivo::test {

inline void writeTestFile(const std::filesystem::path& path, const std::string& text,
                          std::filesystem::perms mode = std::filesystem::perms(0600)) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  std::filesystem::permissions(path, mode);
}

struct TestBrowser {
  // xdg-open hands links to desktop entries only where it sees a display; nothing here draws
  // on one. The application's environment needs it as WAYLAND_DISPLAY.
  static constexpr const char* kNoDisplay = "kivo-test-no-display";

  std::filesystem::path folder;
  std::filesystem::path opened() const { return folder / "opened"; }
  std::filesystem::path followed() const { return folder / "followed"; }
  void letGo() const { writeTestFile(folder / "go", ""); }

  // Shell lines that set `link` to the "Continue" link of the page "$1", fetched trusting
  // `caFile`.
  static std::string continueLinkOf(const std::string& caFile) {
    return "page=$(curl -sS --fail --cacert '" + caFile +
           "' \"$1\") || exit 1\n"
           "link=$(printf '%s\\n' \"$page\" | sed -n 's/.*<a id=\"continue\" "
           "href=\"\\([^\"]*\\)\".*/\\1/p' | sed 's/&amp;/\\&/g')\n";
  }

  // The entries go to `dataHome`/applications and `configHome`/mimeapps.list, the folders
  // XDG_DATA_HOME and XDG_CONFIG_HOME name for the application.
  TestBrowser(const std::filesystem::path& place, const std::string& caFile,
              const std::filesystem::path& library, const std::string& appBinary,
              const std::filesystem::path& dataHome, const std::filesystem::path& configHome)
      : TestBrowser(place, library, appBinary, dataHome, configHome,
                    Following{continueLinkOf(caFile)}) {}
  // Shell lines that set `link` from the page "$1".
  struct Following {
    std::string lines;
  };
  TestBrowser(const std::filesystem::path& place, const std::filesystem::path& library,
              const std::string& appBinary, const std::filesystem::path& dataHome,
              const std::filesystem::path& configHome, const Following& follow)
      : folder(place / "browser") {
    const std::filesystem::path script = folder / "browser.sh";
    writeTestFile(script,
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$1\" >> '" +
                      opened().string() +
                      "'\n"
                      "i=0\n"
                      "while [ ! -e '" +
                      (folder / "go").string() +
                      "' ]; do\n"
                      "  sleep 0.05; i=$((i+1)); [ $i -gt 2400 ] && exit 1\n"
                      "done\n" +
                      follow.lines + "printf '%s\\n' \"$link\" > '" + followed().string() +
                      "'\n"
                      "exec xdg-open \"$link\"\n",
                  std::filesystem::perms(0700));
    const std::filesystem::path applications = dataHome / "applications";
    writeTestFile(applications / "kivotestbrowser.desktop",
                  "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + script.string() +
                      " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
    writeTestFile(applications / "kivotestnotes.desktop",
                  "[Desktop Entry]\nType=Application\nName=Kivo Notes\nExec=" + appBinary +
                      " --data-dir " + library.string() +
                      " %U\nMimeType=x-scheme-handler/morvelin;x-scheme-handler/kivonotes;\n"
                      "NoDisplay=true\n");
    writeTestFile(configHome / "mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/https=kivotestbrowser.desktop\n"
                  "x-scheme-handler/morvelin=kivotestnotes.desktop\n");
  }
};

}  // namespace kivo::test
