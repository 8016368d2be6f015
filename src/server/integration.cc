#include "server/integration.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/text.h"
#include "contract/json.h"

namespace halvex::server::integration {

namespace fsys = std::filesystem;

std::string toml_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Status write_new(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return err("refusing to overwrite " + path + ": " + base::os_error_text(errno));
  if (int e = base::write_all(fd, bytes); e != 0) {
    ::close(fd);
    return err("write " + path + ": " + base::os_error_text(e));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return err("write " + path + ": " + base::os_error_text(e));
  }
  ::close(fd);
  return {};
}

Status run(const Args& args) {
  if (args.empty()) return err("missing integration host (claude-code or codex)");
  HALVEX_TRY(IdentityConfig identity, IdentityConfig::parse(args));
  auto dir = option_value(args, "--dir");
  if (!dir) return err("missing required --dir");
  std::error_code ec;
  fsys::path exe = fsys::read_symlink("/proc/self/exe", ec);
  if (ec) return err("locate halvex binary: " + base::os_error_text(ec.value()));
  fsys::create_directories(*dir, ec);
  if (ec) return err("create " + *dir + ": " + base::os_error_text(ec.value()));

  std::vector<std::string> launch = {"mcp", "--data-dir", identity.data_dir, "--app-id", identity.partition.app_id,
                                     "--principal-id", identity.partition.principal_id};
  if (identity.partition.workspace_id) {
    launch.push_back("--workspace-id");
    launch.push_back(*identity.partition.workspace_id);
  }
  // Paths that are not UTF-8 are written with their bad bytes replaced.
  const std::string command = base::from_utf8_lossy(exe.string());
  for (auto& a : launch) a = base::from_utf8_lossy(a);

  const std::string& host = args[0];
  if (host == "claude-code") {
    contract::Value::Array list;
    for (const auto& a : launch) list.emplace_back(a);
    contract::Value doc = contract::Value::object(
        {{"mcpServers",
          contract::Value::object({{"halvex", contract::Value::object({{"args", contract::Value(std::move(list))},
                                                                       {"command", command}})}})}});
    return write_new((fsys::path(*dir) / ".mcp.json").string(), contract::to_json_pretty(doc));
  }
  if (host == "codex") {
    std::string joined;
    for (size_t i = 0; i < launch.size(); ++i) joined += (i ? ", " : "") + toml_quote(launch[i]);
    std::string text = "[mcp_servers.halvex]\ncommand = " + toml_quote(command) + "\nargs = [" + joined + "]\n";
    return write_new((fsys::path(*dir) / "halvex.config.toml").string(), text);
  }
  return err("unsupported integration host " + base::debug_quote(base::from_utf8_lossy(host)));
}

}  // namespace halvex::server::integration
