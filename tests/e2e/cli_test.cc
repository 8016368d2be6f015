// The command line and serve, through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/os_error.h"
#include "contract/json.h"
#include "e2e/process.h"
#include "storage/data_root.h"
#include "support/http_client.h"
#include "support/loopback_socket.h"
#include "support/serve_process.h"

namespace halvex::e2e {
namespace {

namespace fsys = std::filesystem;

// Reads a whole file as bytes. A missing file gives an empty string because the stream just fails.
std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Gives each test a fresh scratch directory named by process id and test name, so concurrent runs
// do not share files.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() / ("halvex-e2e-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run with the same pid and test name before creating the
    // directory again.
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }
  // Only a path. Several tests check that a command did not create it.
  std::string data() const { return (dir_ / "data").string(); }
  fsys::path dir_;
};

// The exact usage text expected on stdout for every help request. Any change to the binary's help
// must be matched here byte for byte.
const char* kHelp =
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

TEST_F(CliTest, HelpVersionAndUnknownCommands) {
  const std::string out = (dir_ / "out").string();
  // A help word after a command prints the usage and runs nothing: no
  // identity is asked for, no data directory or file is made.
  const std::vector<std::string> asking[] = {
      {},
      {"help", "extra", "words"},
      {"-h"},
      {"--help"},
      {"serve", "--help"},
      {"serve", "--port", "1", "-h"},
      {"mcp", "-h"},
      {"doctor", "--app-id", "a", "--principal-id", "p", "--data-dir", data(), "--help"},
      {"integrate", "--help"},
      {"integrate", "codex", "--dir", out, "--app-id", "a", "--principal-id", "p", "-h"},
  };
  // Each help request exits 0, writes the usage to stdout and nothing to stderr, whatever options
  // come before the help word.
  for (const auto& args : asking) {
    Output o = run(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, kHelp);
    EXPECT_EQ(o.err, "");
  }
  // Neither doctor's --data-dir nor integrate's --dir was created, so help is handled before any
  // command begins its work.
  EXPECT_FALSE(fsys::exists(data()));
  EXPECT_FALSE(fsys::exists(out));
  // All three spellings print the same one-line version and exit 0.
  for (const char* v : {"version", "-V", "--version"}) {
    Output o = run({v});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "halvex 1.3.1\n");
  }
  struct Case {
    std::string word;
    std::string shown;
  };
  // Commands are matched case-sensitively. The unknown word is quoted back with quotes and
  // newlines escaped, so a"b plus a newline plus c is shown as "a\"b\nc".
  for (const Case& c : {Case{"Help", "\"Help\""}, Case{"serve2", "\"serve2\""}, Case{"a\"b\nc", "\"a\\\"b\\nc\""}}) {
    Output o = run({c.word});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "halvex: unknown command " + c.shown + "; run halvex help\n");
  }
}

TEST_F(CliTest, IdentityOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"doctor", "--app-id"}, "missing required --app-id"},
      // A help word taken as an option's value is that value.
      {{"doctor", "--app-id", "-h"}, "missing required --principal-id"},
      {{"serve", "--app-id", "a", "--principal-id", "p", "--bind", "--help"},
       "invalid --bind: invalid socket address syntax"},
      {{"doctor", "--app-id", "a"}, "missing required --principal-id"},
      {{"doctor", "--app-id", "", "--principal-id", "p"}, "app_id must contain between 1 and 256 bytes"},
      {{"doctor", "--app-id", "a", "--principal-id", "p", "--test-provider", "deterministic", "--require-inference",
        "--data-dir", "never"},
       "--require-inference cannot be combined with --test-provider deterministic: the deterministic bundle has no "
       "rerank provider"},
  };
  // Each case exits 1 and prints one stderr line, its message prefixed by "halvex: ".
  for (const Case& c : cases) {
    Output o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "halvex: " + c.err + "\n");
  }
  // The case that combines --require-inference with the deterministic provider is refused before
  // its relative --data-dir "never" is created in the working directory.
  EXPECT_FALSE(fsys::exists("never"));
}

TEST_F(CliTest, DoctorPrintsTheReport) {
  Output o = run({"doctor", "--app-id", "a", "--principal-id", "p", "--data-dir", data(), "--test-provider",
                  "deterministic"});
  // doctor writes a pretty-printed JSON report to stdout and its log lines to stderr.
  ASSERT_EQ(o.status, 0) << o.err;
  auto report = contract::from_json_text<contract::Value>(o.out);
  ASSERT_TRUE(report.ok());
  // The first 30 characters fix the two-space indent and make protocol_version the first key.
  EXPECT_EQ(o.out.substr(0, 30), "{\n  \"protocol_version\": \"1.3\",");
  EXPECT_EQ(o.out.back(), '\n');
  // The deterministic test provider is what makes dense search report ready.
  EXPECT_TRUE(report->find("features")->find("dense_search")->find("ready")->as_bool());
  // rfind at position 0 checks a prefix: stderr must begin with the store-open line.
  EXPECT_EQ(o.err.rfind("[halvex] partition store open: partition=p-", 0), 0u);
}

// The partition a doctor run opened, from its store-open line on stderr.
std::string opened_partition(const std::string& err) {
  // Returns the text after the mark up to the next space, or to the end if no space follows.
  // Returns empty when the mark is absent.
  const std::string mark = "[halvex] partition store open: partition=";
  size_t at = err.find(mark);
  if (at == std::string::npos) return {};
  at += mark.size();
  return err.substr(at, err.find(' ', at) - at);
}

TEST_F(CliTest, DoctorOptionRules) {
  struct Case {
    std::vector<std::string> args;
    contract::PartitionKey opened;
    bool test_provider;
  };
  const Case cases[] = {
      // The first occurrence of a value option wins.
      {{"--principal-id", "p", "--app-id", "a", "--app-id", "b", "--test-provider", "deterministic"},
       {"a", "p", std::nullopt},
       true},
      // A value is the next word, whatever it is.
      {{"--app-id", "--principal-id", "p", "--test-provider", "deterministic"}, {"--principal-id", "p", std::nullopt}, true},
      // Unknown words and options are ignored.
      {{"stray", "--app-id", "a", "--colour", "red", "--principal-id", "p", "--workspace-id", "w", "--test-provider",
        "deterministic"},
       {"a", "p", "w"},
       true},
      // Only the exact value turns the test provider on.
      {{"--app-id", "a", "--principal-id", "q", "--test-provider", "Deterministic"}, {"a", "q", std::nullopt}, false},
  };
  // Every case runs doctor on the same data directory. It then compares the partition logged on
  // stderr with the digest of the expected key, and checks whether the test provider made dense
  // search ready.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"doctor", "--data-dir", data()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Output o = run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    // Doctor succeeds in every case, so only this digest comparison catches a wrong app, principal
    // or workspace being chosen from the options.
    EXPECT_EQ(opened_partition(o.err), partition::partition_digest(c.opened)) << o.err;
    auto report = contract::from_json_text<contract::Value>(o.out);
    ASSERT_TRUE(report.ok()) << o.out;
    EXPECT_EQ(report->find("features")->find("dense_search")->find("ready")->as_bool(), c.test_provider) << o.out;
  }
}

// The running server holds the partition's writer lock. Doctor on the same identity fails at once
// with the OS would-block text instead of waiting for the lock.
TEST_F(CliTest, DoctorOnAPartitionHeldByAServer) {
  testing::ServeProcess serve(data());
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  Output o = run({"doctor", "--app-id", "a", "--principal-id", "p", "--data-dir", data(), "--test-provider",
                  "deterministic"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "halvex: partition " + partition::partition_digest({"a", "p", std::nullopt}) +
                       " (app a, principal p) in data directory " + data() + " already has a writer: " + base::os_error_text(EWOULDBLOCK) +
                       "\n");
  // After the refused doctor, SIGINT must still stop the server with status 0.
  serve.child().signal(SIGINT);
  EXPECT_EQ(serve.child().wait().status, 0);
}

// integrate says on standard output what it made and wrote, and writes a
// data directory the user named as an absolute path.
TEST_F(CliTest, IntegrateSaysWhatItWrote) {
  // The expected resolved paths use this process's working directory, since relative --data-dir
  // values are resolved against the working directory of the halvex run.
  const std::string cwd = fsys::current_path().string();
  const std::string out = (dir_ / "out").string();
  const std::string there = (dir_ / "there").string();
  // "there" exists beforehand, so its cases print no "created directory" line. "out" does not
  // exist yet.
  fsys::create_directories(there);
  const std::string relative_to_host =
      " (relative to the working directory the agent host starts halvex in)";
  struct Case {
    std::vector<std::string> args;  // besides the identity options
    std::string file;               // the file written
    std::string data_dir;           // as the file names it
    std::string printed;
  };
  const Case cases[] = {
      // A missing --dir is made, and said so; a relative --data-dir is
      // resolved against the working directory.
      {{"claude-code", "--dir", out, "--data-dir", "d"},
       out + "/.mcp.json",
       cwd + "/d",
       "created directory " + out + "\nwrote " + out + "/.mcp.json\ndata directory: " + cwd + "/d\n"},
      // The default stays relative: the host's halvex resolves it.
      {{"codex", "--dir", there},
       there + "/halvex.config.toml",
       "halvex-data",
       "wrote " + there + "/halvex.config.toml\ndata directory: halvex-data" + relative_to_host + "\n"},
      // "." parts and a trailing slash go; ".." stays, as a link may be before it.
      {{"codex", "--dir", out + "/./deeper/", "--data-dir", "./x/../y/"},
       out + "/deeper/halvex.config.toml",
       cwd + "/x/../y",
       "created directory " + out + "/deeper\nwrote " + out + "/deeper/halvex.config.toml\ndata directory: " + cwd +
           "/x/../y\n"},
      {{"claude-code", "--dir", there, "--data-dir", data()},
       there + "/.mcp.json",
       data(),
       "wrote " + there + "/.mcp.json\ndata directory: " + data() + "\n"},
  };
  // Each case prints exactly the created and written lines and the data directory on stdout, with
  // nothing on stderr.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = {"integrate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--app-id", "a", "--principal-id", "p"});
    Output o = run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.printed);
    EXPECT_EQ(o.err, "");
    // The written config must hold the data directory as a quoted string, in the form given in
    // c.data_dir.
    EXPECT_NE(slurp(c.file).find("\"" + c.data_dir + "\""), std::string::npos) << slurp(c.file);
  }
  EXPECT_FALSE(fsys::exists(cwd + "/d"));  // named, not made

  // An empty path is refused before anything is made.
  Output empty = run({"integrate", "codex", "--dir", out + "3", "--data-dir", "", "--app-id", "a", "--principal-id", "p"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "halvex: resolve --data-dir \"\": " + base::os_error_text(EINVAL) + "\n");
  EXPECT_FALSE(fsys::exists(out + "3"));
}

// The host word is checked before anything is made, and a wrong one is
// answered with the hosts there are.
TEST_F(CliTest, IntegrateRefusesAnUnknownHostBeforeMakingItsDirectory) {
  // The target is two levels below dir_, so creating even its parent would leave dir_/out behind
  // and fail the check in the loop.
  const std::string out = (dir_ / "out" / "project").string();
  const std::string hosts = "; it must be claude-code or codex\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"vscode", "--dir", out, "--app-id", "a", "--principal-id", "p"},
       "halvex: unsupported integration host \"vscode\"" + hosts},
      // Host names are matched exactly.
      {{"Codex", "--dir", out, "--app-id", "a", "--principal-id", "p"},
       "halvex: unsupported integration host \"Codex\"" + hosts},
      // The host word comes first.
      {{"--dir", out, "claude-code", "--app-id", "a", "--principal-id", "p"},
       "halvex: unsupported integration host \"--dir\"" + hosts},
      // Before the identity too.
      {{"vscode", "--dir", out}, "halvex: unsupported integration host \"vscode\"" + hosts},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"integrate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Output o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    // dir_/out must be absent after every refusal, including the one where the host word is
    // missing entirely.
    EXPECT_FALSE(fsys::exists(dir_ / "out")) << c.err;
  }
}

using testing::http;
using testing::Reply;
using testing::ServeProcess;

TEST_F(CliTest, ServeAuthenticatesAndShutsDown) {
  // The ready file's parent directory "run" does not exist in the fresh scratch directory, so
  // serve must create it.
  ServeProcess serve(data(), {"--ready-file", (dir_ / "run" / "ready.json").string()});
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  const std::string& ready = serve.ready_line();
  const std::string& address = serve.address();
  // Without --bind, local mode listens on the IPv4 loopback address.
  EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u);
  // The stdout ready line has its keys in alphabetical order and carries an event field. The ready
  // file below orders them protocol, address, token_file and has no event.
  EXPECT_EQ(ready, "{\"address\":\"" + address + "\",\"event\":\"ready\",\"protocol\":\"1.3\",\"token_file\":\"" +
                       data() + "/local-auth-token\"}");
  EXPECT_EQ(slurp(dir_ / "run" / "ready.json"),
            "{\"protocol\":\"1.3\",\"address\":\"" + address + "\",\"token_file\":\"" + data() + "/local-auth-token\"}");
  const std::string& token = serve.token();
  ASSERT_EQ(token.size(), 71u);
  struct stat st {};
  ASSERT_EQ(stat((fsys::path(data()) / "local-auth-token").c_str(), &st), 0);
  // The token file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string base = serve.url();
  // /health answers even with a wrong token, and the end of the test checks that it is never
  // logged.
  EXPECT_EQ(http("GET", base + "/health", {"Authorization: Bearer wrong"}).body,
            R"({"protocol_version":"1.3","status":"alive","version":"1.3.1"})");
  struct Case {
    std::vector<std::string> headers;
    long status;
    std::string message;
  };
  // In the Authorization header the word Bearer is case-sensitive, and exactly one space must
  // follow it. A header in another form counts as missing, so x-api-key is then used. A wrong
  // Bearer value is invalid even when x-api-key is right. A value of non-ASCII bytes falls back to
  // x-api-key. The header written as "x-api-key;" is refused as invalid.
  const Case cases[] = {
      {{}, 401, "missing bearer token"},
      {{"Authorization: Bearer " + token}, 200, ""},
      {{"Authorization: bearer " + token}, 401, "missing bearer token"},
      {{"Authorization: bearer " + token, "x-api-key: " + token}, 200, ""},
      {{"Authorization: Bearer wrong", "x-api-key: " + token}, 401, "invalid bearer token"},
      {{"Authorization: Bearer  " + token}, 401, "invalid bearer token"},
      {{"Authorization: Bearer \xc3\xa9", "x-api-key: " + token}, 200, ""},
      {{"x-api-key;"}, 401, "invalid bearer token"},
  };
  for (const Case& c : cases) {
    Reply r = http("GET", base + "/ready", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers.size();
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"code":"unauthenticated","message":")" + c.message + R"(","retryable":false})");
    }
  }
  // An unknown path gives 404 and a wrong method gives 405 without any credentials. The 405 for
  // GET search has an empty body.
  EXPECT_EQ(http("GET", base + "/nowhere").status, 404);
  EXPECT_EQ(http("GET", base + "/shutdown").status, 405);
  Reply get_search = http("GET", base + "/api/v1/search");
  EXPECT_EQ(get_search.status, 405);
  EXPECT_EQ(get_search.body, "");
  // A POST to search with a wrong token is refused with 401. The log check below shows that the
  // query string is left out of the logged path.
  EXPECT_EQ(http("POST", base + "/api/v1/search?q=1", {"Authorization: Bearer wrong", "Content-Type: application/json"},
                 R"({"meta":{"request_id":"s","partition":{"app_id":"a","principal_id":"p"}},"query":"x","limit":1})")
                .status,
            401);
  EXPECT_EQ(http("POST", base + "/shutdown", {"Authorization: Bearer wrong"}).status, 401);

  // A second serve on the same partition fails on the writer lock and leaves
  // the running server's token in place.
  Output second = run({"serve", "--app-id", "a", "--principal-id", "p", "--data-dir", data()});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("already has a writer"), std::string::npos) << second.err;
  EXPECT_EQ(slurp(fsys::path(data()) / "local-auth-token"), token);

  // Shutdown needs the token but accepts a body that is not JSON. It answers 202, and the process
  // then exits 0.
  EXPECT_EQ(http("POST", base + "/shutdown", {"Authorization: Bearer " + token}, "not json").status, 202);
  Output done = serve.child().wait();
  EXPECT_EQ(done.status, 0);
  // The server logs each request on stderr as method, path, arrow and status.
  EXPECT_NE(done.err.find("[halvex] GET /ready -> 401\n"), std::string::npos);
  EXPECT_NE(done.err.find("[halvex] GET /nowhere -> 404\n"), std::string::npos);
  EXPECT_NE(done.err.find("[halvex] GET /api/v1/search -> 405\n"), std::string::npos);
  EXPECT_NE(done.err.find("[halvex] POST /api/v1/search -> 401\n"), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find("/health"), std::string::npos);
}

TEST_F(CliTest, InterruptDrainsAndExitsZero) {
  ServeProcess serve(data());
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  // With no request in flight, SIGINT alone must end the server with status 0.
  serve.child().signal(SIGINT);
  EXPECT_EQ(serve.child().wait().status, 0);
}

using testing::connect_to;
using testing::receive;
using testing::send_text;

TEST_F(CliTest, InterruptLetsARequestInProgressFinish) {
  ServeProcess serve(data());
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  Child& server = serve.child();
  const std::string& token = serve.token();
  const std::string body = R"({"request_id":"slow","partition":{"app_id":"a","principal_id":"p"}})";
  // A raw socket is used so that the head and the body can be sent at different times.
  int fd = connect_to(serve.port());
  ASSERT_GE(fd, 0);
  // The head goes first; "100 Continue" shows the server is inside the request.
  send_text(fd, "POST /api/v1/memories/list HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(receive(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  server.signal(SIGINT);
  // The listener closes once the drain has begun.
  bool refused = false;
  // Polls up to 400 times at 50 ms, about 20 seconds, until a new connection is refused.
  for (int i = 0; i < 400 && !refused; ++i) {
    int probe = connect_to(serve.port());
    refused = probe < 0;
    if (probe >= 0) ::close(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refused);
  // The body goes out only after the listener has closed. The request begun before SIGINT must
  // still be answered.
  send_text(fd, body);
  const std::string reply = receive(fd);
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  // The reply to the drained request tells the client to close, and its body is the empty list [],
  // hence Content-Length 2.
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nContent-Length: 2\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 6), "\r\n\r\n[]") << reply;
  EXPECT_EQ(server.wait().status, 0);
}

TEST_F(CliTest, ServeOptionErrors) {
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{"--bind", "localhost:80"}, {}, "invalid --bind: invalid socket address syntax"},
      {{"--port", "70000"}, {}, "invalid --port: invalid socket address syntax"},
      {{"--bind", "0.0.0.0:9000"}, {}, "local mode may only bind a loopback address; use --remote explicitly"},
      {{"--remote"}, {}, "remote mode requires an explicit --tls-terminated boundary"},
      {{"--remote", "--tls-terminated"}, {"HALVEX_AUTH_TOKEN=" + std::string(31, 'x')},
       "remote mode requires HALVEX_AUTH_CONTEXTS_JSON or a 32-byte HALVEX_AUTH_TOKEN"},
      {{"--remote", "--tls-terminated"}, {"HALVEX_AUTH_CONTEXTS_JSON="},
       "invalid HALVEX_AUTH_CONTEXTS_JSON: EOF while parsing a value at line 1 column 0"},
      {{"--remote", "--tls-terminated"}, {"HALVEX_AUTH_CONTEXTS_JSON=[]"}, "HALVEX_AUTH_CONTEXTS_JSON must not be empty"},
      {{"--remote", "--tls-terminated"},
       {R"(HALVEX_AUTH_CONTEXTS_JSON=[{"token":"short","partition":{"app_id":"a","principal_id":"p"}}])"},
       "remote authorization tokens must contain at least 32 bytes"},
      // A refused string value (it could be a token) is never quoted back.
      {{"--remote", "--tls-terminated"}, {R"(HALVEX_AUTH_CONTEXTS_JSON=["secret-token-value", {}])"},
       "invalid HALVEX_AUTH_CONTEXTS_JSON: invalid type: string, expected struct AuthContext at line 1 column 21"},
      {{}, {"HALVEX_HTTP_TIMEOUT_MS=0"}, "invalid HALVEX_HTTP_TIMEOUT_MS: expected whole milliseconds from 1 to 3600000"},
      {{}, {"HALVEX_HTTP_TIMEOUT_MS=3600001"},
       "invalid HALVEX_HTTP_TIMEOUT_MS: expected whole milliseconds from 1 to 3600000"},
      {{}, {"HALVEX_HTTP_TIMEOUT_MS=5s"}, "invalid HALVEX_HTTP_TIMEOUT_MS: expected whole milliseconds from 1 to 3600000"},
  };
  // Each case adds its options after a valid identity and passes NAME=value strings as the child's
  // environment through run's third argument.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"serve", "--app-id", "a", "--principal-id", "p", "--data-dir", data()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Output o = run(args, "", c.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "halvex: " + c.err + "\n");
  }
  // No case creates the data directory, so every one of these checks runs before storage is
  // opened.
  EXPECT_FALSE(fsys::exists(data()));
}

}  // namespace
}  // namespace halvex::e2e

namespace halvex::e2e {
namespace {

TEST_F(CliTest, ResourceRoutesAndBodyRules) {
  const fsys::path src = dir_ / "src";
  fsys::create_directories(src);
  std::ofstream(src / "a.md") << "zebra";
  ServeProcess serve(data());
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  Child& server = serve.child();
  const std::string base = serve.url();
  const std::string& token = serve.token();
  const std::vector<std::string> auth = {"Authorization: Bearer " + token, "Content-Type: application/json"};
  // The body is judged before the credentials.
  Reply bad = http("POST", base + "/api/v1/resources/r1/status", {"Content-Type: application/json"}, "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"code":"invalid_argument","message":"request body rejected: Failed to parse the request body as JSON","retryable":false})");
  // With a valid token but no JSON content type, the body is still refused.
  Reply untyped = http("POST", base + "/api/v1/resources/r1/status", {"Authorization: Bearer " + token}, "{}");
  EXPECT_EQ(untyped.body, R"({"code":"invalid_argument","message":"request body rejected: Expected request with `Content-Type: application/json`","retryable":false})");
  // A meta object without request_id and partition fails deserialization into the request type.
  Reply shape = http("POST", base + "/api/v1/resources/r1/status", auth, R"({"meta":{}})");
  EXPECT_EQ(shape.body, R"({"code":"invalid_argument","message":"request body rejected: Failed to deserialize the JSON body into the target type","retryable":false})");
  // Text after the JSON object makes the body invalid.
  Reply trailing = http("POST", base + "/api/v1/resources/r1/status", auth,
                        R"({"meta":{"request_id":"q","partition":{"app_id":"a","principal_id":"p"}}} x)");
  EXPECT_EQ(trailing.status, 400);
  std::string huge = R"({"meta":{"request_id":"q","partition":{"app_id":"a","principal_id":"p"}},"pad":")";
  // Pads the body to exactly 8 MiB. The 2 characters left out of the padding count are the closing
  // quote and brace.
  huge += std::string(8 * 1024 * 1024 - huge.size() - 2, 'x') + "\"}";
  ASSERT_EQ(huge.size(), 8u * 1024 * 1024);
  EXPECT_EQ(http("POST", base + "/api/v1/resources/r1/status", auth, huge).status, 404);  // read, then not registered
  // One byte more fails buffering, so 8 MiB is the largest body accepted.
  Reply over = http("POST", base + "/api/v1/resources/r1/status", auth, huge + " ");
  EXPECT_EQ(over.body, R"({"code":"invalid_argument","message":"request body rejected: Failed to buffer the request body","retryable":false})");

  // The requests below reuse this meta with an empty request_id. The missing-resource reply at the
  // end then carries a generated id beginning with request-.
  const std::string meta = R"({"request_id":"","partition":{"app_id":"other","principal_id":"p"}})";
  Reply reg = http("POST", base + "/api/v1/resources/register", auth,
                   R"({"meta":)" + meta + R"(,"resource":{"resource_id":"r1","kind":"directory","source":{"kind":"directory","external_path":")" +
                       src.string() + R"(","content_digest":"sha256:1","revision":"r1"}}})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(reg.body.rfind(R"({"resource_id":"r1","revision":"r1","state":"registered","index_root":"pellor://resources/resource-)", 0), 0u);
  Reply sync = http("POST", base + "/api/v1/resources/r1/sync", auth,
                    R"({"meta":)" + meta + R"(,"content_digest":"sha256:1","revision":"r1"})");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_NE(sync.body.find(R"("status":"reindexed")"), std::string::npos);
  // Same content_digest with a new revision gives unchanged, so the digest decides whether
  // anything is reindexed.
  Reply again = http("POST", base + "/api/v1/resources/r1/sync", auth,
                     R"({"meta":)" + meta + R"(,"content_digest":"sha256:1","revision":"r2"})");
  EXPECT_NE(again.body.find(R"("status":"unchanged")"), std::string::npos) << again.body;
  // Cuts the index root out of the register reply so that search and assemble results can be
  // matched to the resource's files.
  const std::string root = reg.body.substr(reg.body.find("pellor://resources/resource-"), 92);
  auto search = [&] {
    return http("POST", base + "/api/v1/search", auth, R"({"meta":)" + meta + R"(,"query":"zebra","limit":5})");
  };
  Reply found = search();
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find(R"("source_id":")" + root + "/a.md"), std::string::npos) << found.body;
  // Tokenizer names are matched case-sensitively, and the error lists the accepted spellings.
  Reply wrong_tokenizer = http("POST", base + "/api/v1/assemble", auth,
                               R"({"meta":)" + meta + R"(,"intent":"zebra","phase":"discover","risk":"low","budget":{"max_tokens":500,"tokenizer":"CL100K_BASE"}})");
  EXPECT_EQ(wrong_tokenizer.status, 400);
  EXPECT_NE(wrong_tokenizer.body.find(R"("message":"unsupported context tokenizer \"CL100K_BASE\"; supported values are cl100k_base and o200k_base")"),
            std::string::npos) << wrong_tokenizer.body;
  Reply bundle = http("POST", base + "/api/v1/assemble", auth,
                      R"({"meta":{"request_id":"as1","partition":{"app_id":"a","principal_id":"p"}},"intent":"zebra","phase":"discover","risk":"low","budget":{"max_tokens":500}})");
  ASSERT_EQ(bundle.status, 200) << bundle.body;
  EXPECT_EQ(bundle.body.rfind(R"({"request_id":"as1","items":[{"id":")", 0), 0u) << bundle.body;
  EXPECT_NE(bundle.body.find(R"("source_id":")" + root + "/a.md"), std::string::npos) << bundle.body;
  Reply removed = http("POST", base + "/api/v1/resources/r1/remove", auth, R"({"meta":)" + meta + "}");
  EXPECT_EQ(removed.status, 200);
  EXPECT_NE(removed.body.find(R"("state":"removed")"), std::string::npos);
  // After removal, search still succeeds but returns nothing under the resource's root.
  Reply gone = search();
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body.find(root), std::string::npos) << gone.body;
  Reply missing = http("POST", base + "/api/v1/resources/nope/status", auth, R"({"meta":)" + meta + "}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find(R"("request_id":"request-)"), std::string::npos) << missing.body;

  EXPECT_EQ(http("POST", base + "/shutdown", {"Authorization: Bearer " + token}).status, 202);
  Output done = server.wait();
  EXPECT_EQ(done.status, 0);
  // The log keeps the first 400 on the status route with its path.
  EXPECT_NE(done.err.find("[halvex] POST /api/v1/resources/r1/status -> 400\n"), std::string::npos);
}

}  // namespace
}  // namespace halvex::e2e

namespace halvex::e2e {
namespace {

// The failure flag and text of each tool call answered on `out`.
std::vector<std::pair<bool, std::string>> tool_answers(const std::string& out) {
  // Parses each newline-terminated line of output as JSON. Lines that do not parse or have no
  // result are skipped, and a final line without a newline is ignored. A result counts as failed
  // when it has an isError field at all.
  std::vector<std::pair<bool, std::string>> answers;
  size_t start = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start)) {
    auto line = contract::from_json_text<contract::Value>(out.substr(start, nl - start));
    if (!line.ok() || line->find("result") == nullptr) continue;
    const contract::Value& result = *line->find("result");
    answers.emplace_back(result.find("isError") != nullptr,
                         result.find("content")->as_array()[0].find("text")->as_string());
  }
  return answers;
}

// Builds one JSON-RPC tools/call request line. arguments is inserted as raw JSON, and the newline
// separates requests on the server's stdin.
std::string tool_call(int id, const std::string& name, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}\n";
}

TEST_F(CliTest, NulPathsAndTemporaryNamesAreRefusedBeforeAnythingIsStored) {
  const fsys::path src = dir_ / "src";
  fsys::create_directories(src);
  fsys::create_directories(dir_ / "outside");
  std::ofstream(src / "a.md") << "zebra";
  std::ofstream(dir_ / "outside" / "b.md") << "zebra";
  // The JSON escape for NUL, which the server's parser turns into a real NUL byte inside the
  // string.
  const std::string nul = "\\u0000";
  {
    ServeProcess serve(data());
    ASSERT_TRUE(serve.started()) << serve.ready_line();
    const std::vector<std::string> auth = {"Authorization: Bearer " + serve.token(), "Content-Type: application/json"};
    const std::string meta = R"({"request_id":"n1","partition":{"app_id":"a","principal_id":"p"}})";
    // After the NUL, the path climbs out toward the outside directory, which must never be
    // registered.
    Reply reg = http("POST", serve.url("/api/v1/resources/register"), auth,
                     R"({"meta":)" + meta +
                         R"(,"resource":{"resource_id":"r1","kind":"directory","source":{"kind":"directory","external_path":")" +
                         src.string() + nul + R"(/../../outside","content_digest":"sha256:1","revision":"r1"}}})");
    EXPECT_EQ(reg.status, 400);
    EXPECT_EQ(reg.body, R"({"code":"invalid_argument","message":"source.external_path must not contain NUL characters","retryable":false,"request_id":"n1"})");
    // 404 on status shows that the refused registration left no resource behind.
    EXPECT_EQ(http("POST", serve.url("/api/v1/resources/r1/status"), auth, R"({"meta":)" + meta + "}").status, 404);
    EXPECT_EQ(http("POST", serve.url("/shutdown"), {"Authorization: Bearer " + serve.token()}).status, 202);
    EXPECT_EQ(serve.child().wait().status, 0);
  }

  const std::vector<std::string> mcp = {"mcp", "--app-id", "a", "--principal-id", "p", "--data-dir", data()};
  const std::string bad_uri = "pellor://user/a" + nul + "b";
  // The expected message holds the decoded URI with its real NUL byte. The explicit length of 17
  // keeps the string from stopping at the NUL.
  const std::string bad_uri_text = std::string("pellor://user/a\0b", 17);
  const std::string temp_uri = "pellor://resources/notes/.halvex-1-2.tmp";
  const std::string writer_uri = "pellor://resources/notes/.halvex-4242-1733900000123000000.tmp";
  struct Case {
    std::string tool;
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"add_resource", R"({"path":")" + src.string() + nul + R"(x"})", "path must not contain NUL characters"},
      {"add_resource", R"({"path":")" + src.string() + nul + R"(/../../outside"})",
       "path must not contain NUL characters"},
      {"write", R"({"uri":")" + bad_uri + R"(","content":"x"})", "invalid pellor URI: " + bad_uri_text},
      {"edit", R"({"uri":")" + bad_uri + R"(","old_string":"a","new_string":"b"})",
       "invalid pellor URI: " + bad_uri_text},
      {"read", R"({"uris":[")" + bad_uri + R"("]})", "invalid pellor URI: " + bad_uri_text},
      {"list", R"({"uri":")" + bad_uri + R"("})", "invalid pellor URI: " + bad_uri_text},
      {"tree", R"({"uri":")" + bad_uri + R"("})", "invalid pellor URI: " + bad_uri_text},
      {"grep", R"({"uri":")" + bad_uri + R"(","pattern":"x"})", "invalid pellor URI: " + bad_uri_text},
      {"glob", R"({"uri":")" + bad_uri + R"(","pattern":"*"})", "invalid pellor URI: " + bad_uri_text},
      {"forget", R"({"uri":")" + bad_uri + R"("})", "invalid pellor URI: " + bad_uri_text},
      {"write", R"({"uri":")" + temp_uri + R"(","content":"x"})",
       "pellor URI may not name a temporary file: " + temp_uri},
      {"write", R"({"uri":")" + writer_uri + R"(","content":"x"})",
       "pellor URI may not name a temporary file: " + writer_uri},
  };
  // All cases go to a single mcp run as consecutive requests on stdin, and the answers come back
  // in the same order.
  std::string input;
  for (size_t i = 0; i < std::size(cases); ++i) input += tool_call(static_cast<int>(i), cases[i].tool, cases[i].arguments);
  Output o = run(mcp, input);
  ASSERT_EQ(o.status, 0) << o.err;
  const auto answers = tool_answers(o.out);
  ASSERT_EQ(answers.size(), std::size(cases)) << o.out;
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].tool + " " + cases[i].arguments);
    // Each answer is a tool error whose text is itself a JSON error envelope.
    EXPECT_TRUE(answers[i].first);
    auto envelope = contract::from_json_text<contract::Value>(answers[i].second);
    ASSERT_TRUE(envelope.ok()) << answers[i].second;
    EXPECT_EQ(envelope->find("code")->as_string(), "invalid_argument");
    EXPECT_EQ(envelope->find("message")->as_string(), cases[i].message);
    EXPECT_FALSE(envelope->find("retryable")->as_bool());
  }

  // A later start finds nothing of any of them: no folder was synced, no
  // document written.
  Output later = run(mcp, tool_call(1, "find", R"({"query":"zebra"})") +
                              tool_call(2, "read", R"({"uris":[")" + temp_uri + R"("]})") +
                              tool_call(3, "list", R"({"uri":"pellor://resources"})"));
  ASSERT_EQ(later.status, 0) << later.err;
  const auto after = tool_answers(later.out);
  ASSERT_EQ(after.size(), 3u) << later.out;
  EXPECT_FALSE(after[0].first);
  // The find succeeds with no hits, so neither folder was indexed.
  EXPECT_EQ(after[0].second.rfind(R"({"hits":[],)", 0), 0u) << after[0].second;
  EXPECT_TRUE(after[1].first);
  // Reading the temporary URI finds nothing, so the refused write stored nothing.
  EXPECT_NE(after[1].second.find(R"("code":"not_found")"), std::string::npos) << after[1].second;
  EXPECT_EQ(after[2].second.find("notes"), std::string::npos) << after[2].second;
}

TEST_F(CliTest, GovernedRecordRoutes) {
  ServeProcess serve(data());
  ASSERT_TRUE(serve.started()) << serve.ready_line();
  Child& server = serve.child();
  const std::string base = serve.url();
  const std::string& token = serve.token();
  const std::vector<std::string> auth = {"Authorization: Bearer " + token, "Content-Type: application/json"};
  const std::string meta = R"("meta":{"request_id":"r7","partition":{"app_id":"a","principal_id":"p"}})";

  // Propose answers with a JSON array; its first element holds the new memory and the body ends
  // with the receipt for revision 1.
  Reply proposed = http("POST", base + "/api/v1/memories/propose", auth,
                        "{" + meta + R"(,"kind":"semantic_fact","content":"c","scope":"s","subject":"t","activation":"explicit"})");
  ASSERT_EQ(proposed.status, 200) << proposed.body;
  auto pair = contract::from_json_text<contract::Value>(proposed.body);
  ASSERT_TRUE(pair.ok() && pair->is_array());
  const std::string id = pair->as_array()[0].find("memory_id")->as_string();
  const std::string receipt = R"({"entity_id":")" + id + R"(","operation":"propose","revision":1,"idempotent_replay":false}])";
  EXPECT_EQ(proposed.body.substr(proposed.body.size() - receipt.size()), receipt);
  const std::string apply = "{" + meta + R"(,"expected_revision":1,"user_confirmed":true})";
  // Applying with expected_revision 1 succeeds and moves the memory to revision 2, so the
  // identical second apply conflicts with 409.
  EXPECT_EQ(http("POST", base + "/api/v1/memories/" + id + "/apply", auth, apply).status, 200);
  Reply again = http("POST", base + "/api/v1/memories/" + id + "/apply", auth, apply);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body,
            R"({"code":"conflict","message":"memory revision conflict: expected 1, actual 2","retryable":false,"request_id":"r7"})");
  // list takes request_id and partition at the top level of the body, not nested under meta.
  Reply list = http("POST", base + "/api/v1/memories/list", auth, R"({"request_id":"","partition":{"app_id":"a","principal_id":"p"}})");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("state":"active")"), std::string::npos);
  Reply projected = http("POST", base + "/api/v1/skills/project", auth,
                         "{" + meta + R"(,"projection":{"skill_id":"s","version":"1","digest":"d"}})");
  EXPECT_EQ(projected.status, 204);
  EXPECT_EQ(projected.body, "");
  // The confirmation check comes before the candidate is looked up, so the id "none" gives 400 for
  // the missing confirmation rather than 404.
  Reply unconfirmed = http("POST", base + "/api/v1/skills/candidates/none/approve", auth,
                           "{" + meta + R"(,"expected_revision":1,"user_confirmed":false})");
  EXPECT_EQ(unconfirmed.body,
            R"({"code":"invalid_argument","message":"skill candidate decisions require explicit user confirmation","retryable":false,"request_id":"r7"})");

  EXPECT_EQ(http("POST", base + "/shutdown", {"Authorization: Bearer " + token}).status, 202);
  Output done = server.wait();
  EXPECT_EQ(done.status, 0);
  // The skill projection request is not logged, while the conflicting apply is.
  EXPECT_EQ(done.err.find("/api/v1/skills/project"), std::string::npos);
  EXPECT_NE(done.err.find("/apply -> 409\n"), std::string::npos);
}

}  // namespace
}  // namespace halvex::e2e
