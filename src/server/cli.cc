#include "server/cli.h"

#include <cstdio>

#include "base/text.h"
#include "contract/json.h"
#include "runtime/runtime.h"
#include "server/integration.h"
#include "server/mcp.h"

namespace halvex::server {

namespace {

constexpr const char* kHelp =
    "usage: halvex <command> [options]\n"
    "commands:\n"
    "  serve --app-id ID --principal-id ID [--workspace-id ID] [--data-dir DIR]\n"
    "  mcp --app-id ID --principal-id ID [--workspace-id ID] [--data-dir DIR]\n"
    "  doctor --app-id ID --principal-id ID [--workspace-id ID] [--data-dir DIR]\n"
    "  integrate <claude-code|codex> --dir DIR --app-id ID --principal-id ID\n";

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

Status run(const std::vector<std::string>& args) {
  const std::string command = args.size() < 2 ? "help" : args[1];
  const Args rest(args.size() > 2 ? args.begin() + 2 : args.end(), args.end());
  if (command == "help" || command == "-h" || command == "--help") {
    print(kHelp);
    return {};
  }
  if (command == "version" || command == "-V" || command == "--version") {
    print(std::string("halvex ") + kVersion + "\n");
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

}  // namespace halvex::server
