// `halvex serve` as a child process, started and read up to its ready line:
// the address it listens on and the token it wrote.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "contract/json.h"
#include "e2e/process.h"

namespace halvex::testing {

class ServeProcess {
 public:
  // Serves the partition a/p of `data_dir`; `extra` goes after the identity
  // options.
  explicit ServeProcess(const std::string& data_dir, const std::vector<std::string>& extra = {},
                        const e2e::Spawn& spawn = {})
      : child_(args(data_dir, extra), spawn) {
    ready_line_ = child_.read_line();
    auto line = contract::from_json_text<contract::Value>(ready_line_);
    if (!line.ok() || line->find("address") == nullptr || !line->find("address")->is_string()) return;
    address_ = line->find("address")->as_string();
    std::ifstream in(data_dir + "/local-auth-token", std::ios::binary);
    token_.assign(std::istreambuf_iterator<char>(in), {});
  }

  // False when no ready line came; `ready_line()` then tells what did.
  bool started() const { return !address_.empty(); }
  const std::string& ready_line() const { return ready_line_; }
  // "127.0.0.1:P" as announced.
  const std::string& address() const { return address_; }
  uint16_t port() const { return static_cast<uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1))); }
  std::string url(const std::string& path = "") const { return "http://" + address_ + path; }
  // The local token (empty in remote mode).
  const std::string& token() const { return token_; }
  e2e::Child& child() { return child_; }

 private:
  static std::vector<std::string> args(const std::string& data_dir, const std::vector<std::string>& extra) {
    std::vector<std::string> a = {"serve", "--app-id", "a", "--principal-id", "p", "--data-dir", data_dir};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  e2e::Child child_;
  std::string ready_line_;
  std::string address_;
  std::string token_;
};

}  // namespace halvex::testing
