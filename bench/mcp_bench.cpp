// search_notes round trips to a running kivonotes mcp-server over its pipes, on the generated
// 100,000-note library, timed alternately with the same call through MCPTools in process on
// the same file: the ratio is what the transport and the JSON-RPC frame cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "automation/base/library_provider.h"
#include "automation/mcp/json_rpc.h"
#include "automation/mcp/line_reader.h"
#include "automation/mcp/mcp_tools.h"
#include "foundation/durable_file.h"
#include "large_library.h"
#include "paired_samples.h"
#include "tool_library.h"

extern char** environ;

namespace kivo::bench {
namespace {

constexpr const char* kArguments = R"({"query":"invoice","limit":50})";
constexpr int kCallsPerSample = 10;

// kivonotes mcp-server on the tool library, talked to one line at a time.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& root) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> store{KIVONOTES_EXECUTABLE, "mcp-server", "--data-dir", root};
    std::vector<char*> argv;
    for (std::string& argument : store) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&child_, KIVONOTES_EXECUTABLE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toServer_ = in[1];
    fromServer_ = out[0];
    if (spawned != 0) child_ = 0;
    reader_.emplace(LineReader::descriptorChunks(fromServer_));
  }
  ~ServerProcess() {
    ::close(toServer_);
    if (child_) ::waitpid(child_, nullptr, 0);
    ::close(fromServer_);
  }
  bool running() const { return child_ != 0; }
  // Sends one line and waits for the reply line.
  std::optional<std::string> roundTrip(const std::string& line) {
    writeAllBytes(toServer_, line, "server input");
    return reader_->nextLine();
  }

 private:
  pid_t child_ = 0;
  int toServer_ = -1;
  int fromServer_ = -1;
  std::optional<LineReader> reader_;
};

void BM_MCPSearchOverPipe(benchmark::State& state) {
  const ToolLibrary& library = ToolLibrary::shared();
  ServerProcess server(library.root().string());
  if (!server.running()) {
    state.SkipWithError("kivonotes did not start");
    return;
  }
  server.roundTrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                   "\n");
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_notes","arguments":)" +
      std::string(kArguments) + "}}\n";

  // A context that knows nothing of the user's, so the folder opens as a named library.
  const AutomationContext context = AutomationContext::isolated(LargeLibrary::now);
  MCPTools tools(LibraryProvider::forDataDirectory(library.root(), context), context, NoteScope{});
  const JSONValue arguments = JSONValue::parse(kArguments);
  // Both paths once before timing, so that neither pays for opening the library.
  std::size_t hits = 0;
  if (auto reply = server.roundTrip(request);
      !reply || reply->find("\"isError\"") != std::string::npos) {
    state.SkipWithError("the server's search failed");
    return;
  }
  const MCPToolOutcome first = tools.callTool("search_notes", arguments);
  if (const auto* error = std::get_if<AutomationError>(&first)) {
    state.SkipWithError(error->what());
    return;
  }
  hits = std::get<JSONValue>(first).member("results")->arrayValue()->size();

  for (auto _ : state) {
    std::vector<double> pipe, inProcess;
    for (int i = 0; i < sampleCount(); ++i) {
      pipe.push_back(millisecondsOf([&] {
                       for (int call = 0; call < kCallsPerSample; ++call)
                         benchmark::DoNotOptimize(server.roundTrip(request));
                     }) /
                     kCallsPerSample);
      inProcess.push_back(millisecondsOf([&] {
                            for (int call = 0; call < kCallsPerSample; ++call)
                              benchmark::DoNotOptimize(tools.callTool("search_notes", arguments));
                          }) /
                          kCallsPerSample);
    }
    report(state, pipe, inProcess, hits);
  }
}

BENCHMARK(BM_MCPSearchOverPipe)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kivo::bench
