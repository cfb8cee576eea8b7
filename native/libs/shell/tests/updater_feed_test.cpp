// The updater's feed check and package download against a loopback HTTP server.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test-files/process_resources.h"
#include "updater_fixture.h"

namespace vk::shell {
namespace {

namespace fs = std::filesystem;
using http_test_server::Response;
using testing::read_file;
using testing::UpdaterTest;

// Each case puts a new reply on the same feed path, builds a new updater and turns the result into
// one line of text, so offers, silence and errors are compared alike. Only a strictly newer
// version counts: against the application's 1.0.0, 1.0.1 is offered while 1.0.0 and 0.9.9 give
// "none".
TEST_F(UpdaterTest, CheckOffersOnlyANewerRelease) {
  struct Case {
    const char* name;
    Response reply;
    std::string outcome;  // "none", "update <version>" or "error: <text>"
  };
  // Not made by signer_, yet the newer release is offered with it: the check wants the field to be
  // there but does not verify it.
  const std::string sig = "c2ln";
  const Case cases[] = {
      {"no content", Response::with_status(204), "none"},
      {"newer", Response::text(release("1.0.1", sig)), "update 1.0.1"},
      {"equal", Response::text(release("1.0.0", sig)), "none"},
      {"older", Response::text(release("0.9.9", sig)), "none"},
      {"error status", Response::with_status(500), "error: update check failed with status: 500"},
      {"not JSON", Response::text("<html>"), "error: invalid release description: not a JSON object"},
      {"no signature", Response::text(R"({"version":"2.0.0","url":"http://127.0.0.1/p"})"),
       "error: invalid release description: no text `signature`"},
      {"notes not a text",
       Response::text(R"({"version":"2.0.0","url":"http://127.0.0.1/p","signature":"s","notes":1})"),
       "error: invalid release description: `notes` is not a text"},
      {"local file", Response::text(R"({"version":"2.0.0","url":"file:///etc/passwd","signature":"s"})"),
       "error: invalid release description: the package URL is not an http(s) URL"},
      {"bad version", Response::text(release("two", sig)), "error: invalid release description: invalid version two"},
      {"longer than the bound", Response::text(std::string((1 << 20) + 1, ' ')),
       "error: invalid release description: the answer is longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    server_->route("/feed/macos-universal/1.0.0", c.reply);
    auto built = updater();
    ASSERT_TRUE(built) << built.error().message();
    const auto checked = run(built->check());
    // The result has two layers: an error or an answer, and an answer that is empty when there is
    // nothing to offer. The error has to be ruled out before the inner value is looked at.
    const std::string outcome = !checked   ? "error: " + checked.error().message()
                                : *checked ? "update " + (*checked)->version
                                           : "none";
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/feed/macos-universal/1.0.0");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), std::string(updater_user_agent));
}

TEST_F(UpdaterTest, BuilderRefusesUnusableSettings) {
  EXPECT_EQ(updater_builder(*app_).build().error().message(), "invalid updater settings: no update endpoint");
  EXPECT_EQ(updater_builder(*app_).endpoints({"ftp://127.0.0.1/x"}).build().error().message(),
            "invalid updater settings: the endpoint ftp://127.0.0.1/x is not an http(s) URL");
  // A second application, without updater_plugin. Its endpoint is an http URL, so the missing
  // plugin is what build() has left to refuse.
  auto bare = Builder().worker_threads(1).build(std::make_shared<HeadlessBackend>());
  ASSERT_TRUE(bare);
  EXPECT_EQ(updater_builder(**bare).endpoints({"http://127.0.0.1/"}).build().error().message(),
            "invalid updater settings: the updater plugin is not registered");
}

TEST_F(UpdaterTest, DownloadReportsEveryChunkThenTheEnd) {
  const std::string body(3000, 'p');
  struct Case {
    const char* name;
    Response reply;
    std::string events;   // "<chunk length>/<announced length or ->" per chunk, then "end"
    std::string outcome;  // "ok <bytes>" or "error: <text>"
  };
  // Puts an error status on a reply that has a body: the text "missing" must not be reported as a
  // chunk of the package, so that case expects no events.
  const auto answering = [](int status, Response reply) {
    reply.status = status;
    return reply;
  };
  // Chunked and close-delimited replies announce no length, hence the "-": 3000 bytes in three
  // chunks give "1000/-" three times. When the transfer is cut after 1000 of 3000 announced bytes,
  // that one chunk is reported, 2000 bytes are missing and "end" does not come. An empty package
  // has no chunk but does end.
  const Case cases[] = {
      {"three chunks", Response::bytes(body).chunked(3), "1000/- 1000/- 1000/- end", "ok 3000"},
      {"with length", Response::bytes("abc"), "3/3 end", "ok 3"},
      {"empty", Response::bytes(""), "end", "ok 0"},
      {"no length", Response::bytes("abcd").close_delimited(), "4/- end", "ok 4"},
      {"not found", Response::with_status(404), "", "error: Download request failed with status: 404"},
      {"not found with body", answering(404, Response::text("missing")), "",
       "error: Download request failed with status: 404"},
      {"cut off", Response::bytes(body).cut_after(1000), "1000/3000",
       "error: update request failed: transfer closed with 2000 bytes remaining to read"},
      {"redirect to a local file", Response::redirect("file:///etc/passwd"), "",
       "error: update request failed: redirected to file:///etc/passwd, which is not an http(s) URL"},
  };
  for (const auto& c : cases) {
    server_->route("/package", c.reply);
    Update update = offered("1.1.0", "c2ln");
    // Both callbacks hold their own reference, so the list stays valid for as long as the download
    // keeps them.
    auto events = std::make_shared<std::vector<std::string>>();
    auto downloaded = run(update.download(
        [events](std::size_t chunk, std::optional<std::uint64_t> total) {
          events->push_back(std::to_string(chunk) + "/" + (total ? std::to_string(*total) : "-"));
        },
        [events] { events->push_back("end"); }));
    std::string joined;
    for (const auto& e : *events) joined += (joined.empty() ? "" : " ") + e;
    const std::string outcome = downloaded ? "ok " + std::to_string(downloaded->size())
                                           : "error: " + downloaded.error().message();
    if (downloaded) {
      // The package is read back through its descriptor. pread takes an explicit offset of 0, so
      // the file position the download left behind does not matter.
      std::string stored(downloaded->size(), '\0');
      EXPECT_EQ(::pread(downloaded->fd(), stored.data(), stored.size(), 0), static_cast<ssize_t>(stored.size()));
      EXPECT_EQ(stored, c.reply.body) << c.name;
    }
    EXPECT_EQ(joined, c.events) << c.name;
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  const auto last = server_->requests().back();
  EXPECT_EQ(last.header("Accept"), "application/octet-stream");
}

// Of the sockets listed as "<descriptor> -> socket:[<inode>]", those that are TCP sockets of this
// process (libcurl's own wake-up pair, which reaches nothing outside the process, is not).
std::vector<std::string> tcp_sockets_among(const std::vector<std::string>& sockets) {
  std::vector<std::string> inodes;
  // These tables cover the whole network namespace, not just this process; the inode is what ties
  // a row to one of the given descriptors. IPv6 sockets are listed in a table of their own.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string skipped, inode;
      // Nine fields stand before the inode in a data row, because tx_queue:rx_queue and
      // tr:tm->when are each one word there. A row without a tenth field adds nothing.
      for (int i = 0; i < 9; ++i) fields >> skipped;
      if (fields >> inode) inodes.push_back("socket:[" + inode + "]");
    }
  }
  std::vector<std::string> tcp;
  for (const auto& socket : sockets)
    if (std::ranges::any_of(inodes, [&](const std::string& inode) { return socket.ends_with(" -> " + inode); }))
      tcp.push_back(socket);
  return tcp;
}

// No child process started while a package downloads (a web view's process, say) holds the
// download's connection.
TEST_F(UpdaterTest, NoChildStartedDuringADownloadInheritsItsConnection) {
  // With three chunks, the connection still has data to deliver when the first one is reported.
  server_->route("/package", Response::bytes(std::string(3000, 'p')).chunked(3));
  Update update = offered("1.1.0", "c2ln");
  // Stays empty until a chunk arrives, which tells "no socket inherited" apart from "the callback
  // did not run".
  auto during = std::make_shared<std::optional<std::vector<std::string>>>();
  auto downloaded = run(update.download(
      [during](std::size_t, std::optional<std::uint64_t>) {
        if (!*during) *during = tcp_sockets_among(test_files::sockets_a_child_inherits());
      },
      {}));
  ASSERT_TRUE(downloaded) << downloaded.error().message();
  ASSERT_TRUE(*during) << "no piece of the package arrived";
  EXPECT_EQ(**during, std::vector<std::string>{});
}

// The package goes to a file as it arrives: the process does not grow by the package's size.
TEST_F(UpdaterTest, DownloadStoresThePackageInAFileAsItArrives) {
  constexpr std::size_t kBytes = 64u << 20;
  const fs::path file = root_ / "large-package";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'q');
    for (std::size_t i = 0; i < kBytes / block.size(); ++i) out << block;
  }
  server_->route("/package", Response::from_file(file, "application/octet-stream"));
  // verify_signature runs on the stored package below, so this test needs a real signature over
  // the file's bytes. The signed text, the release and the final check all name 1.1.0.
  const std::string signature = signer_->sign(read_file(file), "version:1.1.0");
  Update update = offered("1.1.0", signature);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto downloaded = run(update.download({}, {}));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(downloaded) << downloaded.error().message();
  EXPECT_EQ(downloaded->size(), kBytes);
  EXPECT_TRUE(verify_signature(*downloaded, signature, signer_->pubkey(), "1.1.0"));
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer keeps freed buffers in quarantine
  EXPECT_LT((after.ru_maxrss - before.ru_maxrss) * 1024, static_cast<long>(kBytes / 4));
#endif
  fs::remove(file);
}

// A package that cannot be stored (here: a file size limit, as a full disk would) ends the download
// with the reason.
TEST_F(UpdaterTest, DownloadThatCannotBeStoredSaysWhy) {
  server_->route("/package", Response::bytes(std::string(100'000, 'p')));
  Update update = offered("1.1.0", "c2ln");
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  // Only the soft limit drops, to 1000 bytes against a package of 100,000. An unprivileged process
  // cannot raise a lowered hard limit again, so that one keeps its value.
  const rlimit small{.rlim_cur = 1000, .rlim_max = limit.rlim_max};
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored the write fails with EFBIG instead, which gives the "File too large" expected below.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto downloaded = run(update.download({}, {}));
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // Limit and handler apply to the whole process, so both are put back before the assertions,
  // which may return early.
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message(), "update request failed: cannot store the package: write: File too large");
}

// The server holds back the body from its first byte. The fixture's low_speed_time of one second
// ends the wait, which keeps the test short.
TEST_F(UpdaterTest, StalledDownloadIsAbandoned) {
  server_->route("/package", Response::bytes(std::string(5000, 's')).stall_after(0));
  Update update = offered("1.1.0", "c2ln");
  auto downloaded = run(update.download({}, {}));
  ASSERT_FALSE(downloaded);
  EXPECT_TRUE(downloaded.error().message().starts_with("update request failed: Operation too slow"))
      << downloaded.error().message();
}

}  // namespace
}  // namespace vk::shell
