#include "server/cli.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "base/text.h"
#include "contract/json.h"
#include "runtime/runtime.h"
#include "server/integration.h"
#include "server/mcp.h"

namespace halvex::server {

namespace {

// Each command's first line is its short form; the indented lines under it
// add the options it also takes.
constexpr const char* kHelp =
    "usage: halvex <command> [options]\n"
    "commands:\n"
    "  serve --app-id ID --principal-id ID [--workspace-id ID] [--data-dir DIR]\n"
    "    [--port N] [--bind ADDR:PORT] [--ready-file PATH] [--remote --tls-terminated]\n"
    "    [--test-provider deterministic] [--require-inference]\n"
    "  mcp --app-id ID --principal-id ID [--workspace-id ID] [--data-dir DIR]\n"
    "    [--test-provider deterministic] [--require-inference]\n"
    "  doctor --app-id ID --principal-id ID [--workspace-id ID] [--data-dir DIR]\n"
    "    [--test-provider deterministic] [--require-inference]\n"
    "  integrate <claude-code|codex> --dir DIR --app-id ID --principal-id ID\n"
    "    [--workspace-id ID] [--data-dir DIR]\n";

// The options whose value is the next word, whatever it is: a "-h" there is
// an app id or a path, not a request for help.
constexpr std::array<std::string_view, 9> kValueOptions = {
    "--app-id", "--principal-id", "--workspace-id", "--data-dir", "--test-provider",
    "--port",   "--bind",         "--ready-file",   "--dir"};

bool is_help_word(std::string_view word) { return word == "-h" || word == "--help"; }

// `halvex serve --help` and the like: a help word among a command's own words.
bool asks_for_help(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::find(kValueOptions.begin(), kValueOptions.end(), args[i]) != kValueOptions.end()) {
      ++i;
    } else if (is_help_word(args[i])) {
      return true;
    }
  }
  return false;
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<std::shared_ptr<ContextRuntime>> start_runtime(const IdentityConfig& identity) {
  ContextRuntime::PendingCheck pending;
  HALVEX_TRY(Store store, open_store(identity, pending.beside()));
  auto rt = ContextRuntime::initialize(std::move(store), base::system_clock(), std::move(pending.found));
  if (!rt.ok()) return err(rt.error().message);
  return std::move(rt).value();
}

Status doctor(const Args& args) {
  HALVEX_TRY(IdentityConfig identity, IdentityConfig::parse(args));
  HALVEX_TRY(auto runtime, start_runtime(identity));
  print(contract::to_json_pretty(runtime->capabilities()) + "\n");
  return {};
}

}  // namespace

Result<Store> open_store(const IdentityConfig& identity, const Store::Beside& beside) {
  if (identity.test_provider) {
    return Store::open_partition_with_providers(identity.data_dir, identity.partition, ProviderBundle::deterministic(),
                                                beside);
  }
  return Store::open_partition_with_bundle(identity.data_dir, identity.partition, std::nullopt,
                                           identity.require_inference, beside);
}

namespace {

Status run_command(const std::vector<std::string>& args) {
  const std::string command = args.size() < 2 ? "help" : args[1];
  const Args rest(args.size() > 2 ? args.begin() + 2 : args.end(), args.end());
  if (command == "version" || command == "-V" || command == "--version") {
    print(std::string("halvex ") + kVersion + "\n");
    return {};
  }
  const bool command_word = command == "serve" || command == "doctor" || command == "integrate" || command == "mcp";
  if (command == "help" || is_help_word(command) || (command_word && asks_for_help(rest))) {
    print(kHelp);
    return {};
  }
  if (command == "serve") {
    HALVEX_TRY(ServeConfig config, ServeConfig::parse(rest));
    return serve(config);
  }
  if (command == "doctor") return doctor(rest);
  if (command == "integrate") return integration::run(rest);
  if (command == "mcp") {
    HALVEX_TRY(IdentityConfig identity, IdentityConfig::parse(rest));
    contract::PartitionKey partition = identity.partition;
    HALVEX_TRY(auto runtime, start_runtime(identity));
    return mcp::serve(runtime, partition);
  }
  // A word that is not UTF-8 is shown with its bad bytes replaced.
  return err("unknown command " + base::debug_quote(base::from_utf8_lossy(command)) + "; run halvex help");
}

}  // namespace

Status run(const std::vector<std::string>& args) {
  // A throw (no memory, a thread that cannot start) ends the command as any
  // failure does, never the process through std::terminate.
  try {
    return run_command(args);
  } catch (...) {
    return err(std::string(runtime::kInternalErrorPrefix) + runtime::thrown_text(std::current_exception()));
  }
}

void exit_failed(const std::string& why) {
  std::fflush(stdout);
  std::string line = "halvex: " + why + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  // Ends at once: whatever the command still holds is not wound down.
  ::_exit(1);
}

}  // namespace halvex::server
