// Lines from an MCP client: the server loop fed any bytes over a small library answers each
// line at most once, every reply one line of valid JSON, and never stops early.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "automation/base/library_provider.h"
#include "automation/mcp/line_reader.h"
#include "automation/mcp/mcp_tools.h"
#include "automation/net/https_fetcher.h"
#include "db/change_notifier.h"
#include "fuzz_check.h"
#include "fuzz_library.h"
#include "store/note_rows.h"
#include "tests/test_support/stub_network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::Library& library = fuzz::library("mcp-server-fuzz", [](Connection& c) {
    const Timestamp when{};
    NoteRows::insertNote(c, "plan", "# Plan\n## Steps\none\n#work", when);
    NoteRows::insertNote(c, "ideas", "# Ideas\nsome text\n", when);
    NoteRows::insertNote(c, "vault", "# Vault\nsecret\n", when);
    c.execute("UPDATE note SET isLocked = 1 WHERE id = 'vault'");
  });
  static NoteStore store(library.db,
                         std::make_shared<ChangeNotifier>("db-changed", library.root / "notify"),
                         library.paths);
  auto provider = std::make_shared<LibraryProvider>([&] {
    return AutomationLibrary{library.paths, library.db, store};
  });
  // Downloads run the real checks over a table of names and a scripted exchange, and there is
  // no application: nothing leaves the process, and every run goes the same way.
  auto fetcher = std::make_shared<HTTPSFetcher>();
  fetcher->transport = std::make_shared<test::ScriptedTransport>([](const FetchTransport::Request&,
                                                                    FetchTransport::Receiver&
                                                                        receiver) {
    if (receiver.head({200, 4, std::nullopt, std::nullopt})) receiver.data("data");
    return FetchTransport::Outcome{FetchTransport::Outcome::Kind::completed, "", "93.184.216.34"};
  });
  fetcher->lookup = HostLookup{
      std::make_shared<test::TableResolver>(std::map<std::string, std::vector<HostAddress>>{
          {"files.example.com", {{93, 184, 216, 34}}}}),
      std::make_shared<LookupGate>(4),
      OffPoolExecutor::sharedScheduler(),
      {}};
  AutomationContext context = AutomationContext::isolated(Timestamp{});
  context.fetcher = fetcher;
  MCPTools tools(provider, std::move(context), NoteScope{});

  std::size_t lines = 0;
  for (char c : input) lines += c == '\n';
  ++lines;  // the last line, ended or not
  bool given = false;
  LineReader reader([&]() -> std::optional<std::string> {
    if (given) return std::nullopt;
    given = true;
    return std::string(input);
  });
  std::size_t replies = 0;
  MCPServer server(
      tools, [&] { return reader.nextLine(); },
      [&](std::string_view reply) {
        ++replies;
        fuzz::check(!reply.empty() && reply.back() == '\n');
        fuzz::check(reply.find('\n') == reply.size() - 1);
        const JSONValue parsed = JSONValue::parse(reply.substr(0, reply.size() - 1));
        fuzz::check(parsed.objectValue() && parsed.member("jsonrpc"));
      });
  server.run();
  fuzz::check(replies <= lines);
  return 0;
}
