#include "server/client_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/os_error.h"
#include "storage/data_root.h"
#include "support/watched_flushes.h"

namespace halvex::server {
namespace {

TEST(SocketAddr, ParsesLiteralAddressesOnly) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:0", true},
      {"127.0.0.2:9000", "127.0.0.2:9000", true},
      {"0.0.0.0:9000", "0.0.0.0:9000", false},
      {"[::1]:80", "[::1]:80", true},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80", false},
      {"localhost:80", nullptr, false},
      {"127.0.0.1:70000", nullptr, false},
      {"127.0.0.1:abc", nullptr, false},
      {"127.0.0.1", nullptr, false},
      {"::1:80", nullptr, false},
      {"127.0.0.1:", nullptr, false},
  };
  for (const Case& c : cases) {
    auto r = parse_socket_addr(c.text);
    if (c.shown == nullptr) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), "invalid socket address syntax");
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->to_string(), c.shown);
    EXPECT_EQ(r->is_loopback(), c.loopback) << c.text;
  }
}

TEST(SecureToken, FreshHexEveryTime) {
  auto a = secure_token();
  auto b = secure_token();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
  ASSERT_EQ(a->size(), 7u + 64u);
  EXPECT_EQ(a->substr(0, 7), "halvex-");
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 7), std::string::npos);
}

TEST(WritePrivate, CreatesParentsAndForcesMode0600) {
  auto dir = std::filesystem::temp_directory_path() / ("halvex-private-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  auto file = dir / "a" / "b" / "token";
  ASSERT_TRUE(write_private(file.string(), "secret").ok());
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file with wider bits is narrowed and truncated.
  chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_private(file.string(), "x").ok());
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "x");
  // A planted link is not followed.
  auto link = dir / "link";
  std::filesystem::create_symlink(dir / "elsewhere", link);
  auto r = write_private(link.string(), "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("open " + link.string() + ": ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  std::filesystem::remove_all(dir);
}

// A flush the disk refuses before the rename fails the write, naming the
// file, and leaves the old bytes with no temporary file; one after it (the
// directory's) leaves the new bytes in place and is logged, for serve goes
// on with them.
TEST(WritePrivate, AFailedFlushIsToldByWhetherTheFileWasInPlace) {
  namespace fsys = std::filesystem;
  const fsys::path dir = fsys::temp_directory_path() / ("halvex-flush-" + std::to_string(getpid()));
  fsys::remove_all(dir);
  const fsys::path file = dir / "token";
  ASSERT_TRUE(write_private(file.string(), "old").ok());
  const auto bytes = [&] {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  {
    testing::WatchedFlushes flushes(".tmp", EIO);
    auto r = write_private(file.string(), "new");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "persist " + file.string() + ": " + base::os_error_text(EIO));
  }
  EXPECT_EQ(bytes(), "old");
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir), fsys::directory_iterator()), 1);
  {
    testing::WatchedFlushes flushes(dir.filename().string(), EIO);
    ::testing::internal::CaptureStderr();
    auto r = write_private(file.string(), "new");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(log, "[halvex] " + file.string() + ": in place, its directory not flushed: " +
                       base::os_error_text(EIO) + "\n");
  }
  EXPECT_EQ(bytes(), "new");
  fsys::remove_all(dir);
}

// Anything but a regular file at the path is refused at once, named, and
// left as it is: a FIFO is never waited on, a link never followed.
TEST(WritePrivate, RefusesWhatIsNoRegularFile) {
  namespace fsys = std::filesystem;
  const fsys::path dir = fsys::temp_directory_path() / ("halvex-private-planted-" + std::to_string(getpid()));
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  const fsys::path file = dir / "token";
  const fsys::path target = dir / "target";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string why;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }, "not a regular file"},
      {"link to a file",
       [&] {
         std::ofstream(target) << "kept";
         fsys::create_symlink(target, file);
       },
       "a symbolic link, not followed"},
      {"link to /dev/zero", [&] { fsys::create_symlink("/dev/zero", file); }, "a symbolic link, not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::remove(file);
    c.make();
    const fsys::file_status before = fsys::symlink_status(file);
    auto r = write_private(file.string(), "secret");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "open " + file.string() + ": " + c.why);
    EXPECT_EQ(fsys::symlink_status(file).type(), before.type());
    EXPECT_EQ(fsys::symlink_status(file).permissions(), before.permissions());
  }
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "kept");
  fsys::remove_all(dir);
}

// A write cut short between its temporary file and the rename (a kill)
// leaves the file, which may hold a token: the next write of the same name
// removes those whose process is gone and that have stood unchanged for a
// while. A fresh one of a pid unknown here is a live writer's in another
// pid namespace (a container sharing the data directory), between its
// creation and its rename: it stays, as a live pid's does. pid 1 is alive
// everywhere, so only the age counts for its files (a container's first
// process wrote them); a file of this process's pid changed before it
// started is an earlier process's, while one changed since may be its own.
TEST(WritePrivate, RemovesOnlyTheTemporaryFilesThatProcessesLeft) {
  namespace fsys = std::filesystem;
  const fsys::path dir = fsys::temp_directory_path() / ("halvex-private-stale-" + std::to_string(getpid()));
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  int end[2];
  ASSERT_EQ(pipe(end), 0);
  const pid_t alive = fork();
  ASSERT_GE(alive, 0);
  if (alive == 0) {
    close(end[1]);
    char ignored;
    (void)!read(end[0], &ignored, 1);
    _exit(0);
  }
  close(end[0]);
  const auto now = std::chrono::system_clock::now();
  const auto old = now - partition::kAbandonedTempAge - std::chrono::seconds(1);
  // Before this process started, however long it has run.
  const auto before_start = now - std::chrono::hours(24 * 365);
  struct Case {
    std::string name;
    std::chrono::system_clock::time_point changed;
    bool removed;
  };
  const Case cases[] = {
      {".token." + std::to_string(gone) + ".1.tmp", old, true},
      {".token." + std::to_string(gone) + ".2.tmp", now, false},
      {".token." + std::to_string(alive) + ".3.tmp", old, false},
      {".other." + std::to_string(gone) + ".4.tmp", old, false},
      {".token.1.5.tmp", old, getpid() != 1},
      {".token.1.6.tmp", now, false},
      {".token." + std::to_string(getpid()) + ".7.tmp", before_start, true},
      {".token." + std::to_string(getpid()) + ".8.tmp", now, false},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / c.name) << "halvex-old";
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(c.changed.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / c.name).c_str(), times, 0), 0);
  }
  ASSERT_TRUE(write_private((dir / "token").string(), "secret").ok());
  close(end[1]);
  ASSERT_EQ(waitpid(alive, nullptr, 0), alive);
  for (const Case& c : cases) EXPECT_EQ(fsys::exists(dir / c.name), !c.removed) << c.name;
  fsys::remove_all(dir);
}

}  // namespace
}  // namespace halvex::server
