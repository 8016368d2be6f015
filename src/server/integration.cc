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

namespace {

constexpr std::string_view kClaudeCode = "claude-code";
constexpr std::string_view kCodex = "codex";
constexpr std::string_view kMissingHost = "missing integration host";
constexpr std::string_view kUnsupportedHost = "unsupported integration host ";
constexpr std::string_view kMustBe = "; it must be ";

enum class Host { kClaudeCode, kCodex };

constexpr std::string_view kCreatedDirectory = "created directory ";
constexpr std::string_view kWrote = "wrote ";
constexpr std::string_view kDataDirectory = "data directory: ";
constexpr std::string_view kRelativeToHost = " (relative to the working directory the agent host starts halvex in)";

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The value of `option`, made absolute against the working directory, its
// "." parts and a trailing slash dropped; ".." stays, as a link may stand
// before it.
Result<std::string> absolute_path(std::string_view option, const std::string& path) {
  std::error_code ec;
  const fsys::path whole = fsys::absolute(path, ec);
  if (ec) {
    return err("resolve " + std::string(option) + " " + base::debug_quote(base::from_utf8_lossy(path)) + ": " +
               base::os_error_text(ec.value()));
  }
  fsys::path out;
  for (const fsys::path& part : whole) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out.string();
}

// The data directory the host's halvex is given. One the user named is made
// absolute, so the host finds it whatever directory it starts in; the
// default stays relative to the host's working directory.
Result<std::string> launch_data_dir(const Args& args, const IdentityConfig& identity) {
  if (!option_value(args, "--data-dir")) return identity.data_dir;
  return absolute_path("--data-dir", identity.data_dir);
}

// What `mcp` is launched with; paths that are not UTF-8 are written with
// their bad bytes replaced.
std::vector<std::string> launch_arguments(const IdentityConfig& identity, const std::string& data_dir) {
  std::vector<std::string> launch = {"mcp", "--data-dir", data_dir, "--app-id", identity.partition.app_id,
                                     "--principal-id", identity.partition.principal_id};
  if (identity.partition.workspace_id) {
    launch.push_back("--workspace-id");
    launch.push_back(*identity.partition.workspace_id);
  }
  for (auto& a : launch) a = base::from_utf8_lossy(a);
  return launch;
}

std::string host_choices() { return std::string(kClaudeCode) + " or " + std::string(kCodex); }

// The host the first word names, checked before anything is made: a wrong
// word must not leave a new directory behind.
Result<Host> parse_host(const Args& args) {
  if (args.empty()) return err(std::string(kMissingHost) + " (" + host_choices() + ")");
  if (args[0] == kClaudeCode) return Host::kClaudeCode;
  if (args[0] == kCodex) return Host::kCodex;
  return err(std::string(kUnsupportedHost) + base::debug_quote(base::from_utf8_lossy(args[0])) +
             std::string(kMustBe) + host_choices());
}

// The host's file: its name in the directory and its bytes.
std::pair<std::string, std::string> host_file(Host host, const std::string& command,
                                              const std::vector<std::string>& launch) {
  if (host == Host::kClaudeCode) {
    contract::Value::Array list;
    for (const auto& a : launch) list.emplace_back(a);
    contract::Value doc = contract::Value::object(
        {{"mcpServers",
          contract::Value::object({{"halvex", contract::Value::object({{"args", contract::Value(std::move(list))},
                                                                       {"command", command}})}})}});
    return {".mcp.json", contract::to_json_pretty(doc)};
  }
  std::string joined;
  for (size_t i = 0; i < launch.size(); ++i) joined += (i ? ", " : "") + toml_quote(launch[i]);
  return {"halvex.config.toml", "[mcp_servers.halvex]\ncommand = " + toml_quote(command) + "\nargs = [" + joined + "]\n"};
}

}  // namespace

Status run(const Args& args) {
  HALVEX_TRY(const Host host, parse_host(args));
  HALVEX_TRY(IdentityConfig identity, IdentityConfig::parse(args));
  auto dir = option_value(args, "--dir");
  if (!dir) return err("missing required --dir");
  std::error_code ec;
  fsys::path exe = fsys::read_symlink("/proc/self/exe", ec);
  if (ec) return err("locate halvex binary: " + base::os_error_text(ec.value()));
  HALVEX_TRY(const std::string data_dir, launch_data_dir(args, identity));
  HALVEX_TRY(const std::string shown_dir, absolute_path("--dir", *dir));
  // A missing directory is made, and said so: the user may have mistyped it.
  const bool created = fsys::create_directories(*dir, ec);
  if (ec) return err("create " + *dir + ": " + base::os_error_text(ec.value()));
  if (created) print(std::string(kCreatedDirectory) + shown_dir + "\n");

  const auto file = host_file(host, base::from_utf8_lossy(exe.string()), launch_arguments(identity, data_dir));
  HALVEX_TRY_VOID(write_new((fsys::path(*dir) / file.first).string(), file.second));
  print(std::string(kWrote) + (fsys::path(shown_dir) / file.first).string() + "\n" + std::string(kDataDirectory) +
        data_dir + (fsys::path(data_dir).is_relative() ? std::string(kRelativeToHost) : "") + "\n");
  return {};
}

}  // namespace halvex::server::integration
