// The updater against a loopback HTTP server, with packages signed by the minisign tool under a
// key made for the test run.

#include "shell/updater.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "http_test_server/http_test_server.h"
#include "runtime/runtime.h"
#include "shell/headless.h"
#include "update_packages/update_packages.h"

namespace vk::shell {
namespace {

namespace fs = std::filesystem;
using http_test_server::HttpTestServer;
using http_test_server::Response;
using update_packages::Entry;
using update_packages::make_archive;
using update_packages::MinisignKey;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file, following symlinks. A file that cannot be opened gives an empty string, so
// comparing with a known text also shows that the file exists.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is closed at the end of the statement, so the content can be read back at
// once. It replaces what the file held. The folder must already exist, since a stream creates
// none.
void write_file(const fs::path& file, std::string_view content) { std::ofstream(file, std::ios::binary) << content; }

// Copies by length and not up to a zero byte, so binary archives pass through whole.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Versions of the form "a.b.c" compared number by number.
std::expected<bool, std::string> dotted_newer(std::string_view current, std::string_view candidate) {
  // Gives the three numbers, or nothing when the text has another form.
  auto parse = [](std::string_view text) -> std::optional<std::array<int, 3>> {
    std::array<int, 3> parts{};
    char dot1 = 0, dot2 = 0;
    std::istringstream in{std::string(text)};
    // Reading the last number must run into the end of the text. "1.2.3" does and sets eof, while
    // "1.2.3x" stops at the x and is refused. "1.2" fails earlier, when the second dot is read.
    if (!(in >> parts[0] >> dot1 >> parts[1] >> dot2 >> parts[2]) || dot1 != '.' || dot2 != '.' || !in.eof())
      return std::nullopt;
    return parts;
  };
  const auto a = parse(current);
  const auto b = parse(candidate);
  // Names the text that did not parse. If both are bad it names the candidate. For the release
  // "two" this gives "invalid version two", which the check passes on in its own error.
  if (!a || !b) return std::unexpected("invalid version " + std::string(b ? current : candidate));
  // Arrays compare from the first number on, so 1.10.0 is newer than 1.9.9, which a comparison of
  // the texts would get wrong. Equal versions give false, hence no update.
  return *b > *a;
}

// Gives every test a fresh server, app and installed folder, while the two signing keys and the
// root folder are made once for the suite. A test sets an answer at "/package", calls offered() to
// get an Update through a real feed check, and then runs its download or install to the end with
// run().
class UpdaterTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The process id in the folder's name keeps test runs that
  // overlap from using each other's files.
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("vk-updater-test-" + std::to_string(::getpid()));
    signer_ = new MinisignKey(root_ / "key");
    other_signer_ = new MinisignKey(root_ / "other-key");
  }
  // The keys' folders and those of the tests all lie below root_, so one remove_all clears them
  // once the keys are gone.
  static void TearDownTestSuite() {
    delete signer_;
    delete other_signer_;
    fs::remove_all(root_);
  }

  // A failed ASSERT in here makes the framework skip the test's body, so tests may use server_ and
  // app_ without checking them.
  void SetUp() override {
    auto server = HttpTestServer::start();
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    // The count gives each test a parent folder of its own, such as app-1/Vornekal for the first.
    // Tests that count the parent's entries rely on finding nothing but the install folder there.
    install_dir_ = root_ / ("app-" + std::to_string(++count_)) / "Vornekal";
    fs::create_directories(install_dir_);
    // Marks the old installation: gone after a successful install, still holding "old" after a
    // refused one.
    write_file(install_dir_ / "old-file", "old");
    // The app's version is the one releases are compared with and the one put into the feed's
    // path. The plugin gets the public half of signer_, so packages signed by other_signer_ are
    // foreign to this app.
    auto app = Builder()
                   .info({.version = "1.0.0"})
                   .plugin(updater_plugin(Json{{"pubkey", signer_->pubkey()}}, dotted_newer))
                   .worker_threads(2)
                   .build(backend_);
    ASSERT_TRUE(app) << app.error().message();
    app_ = *app;
  }

  // With the default endpoint the two placeholders are filled in from the target below and the
  // app's version, giving "/feed/macos-universal/1.0.0". The tests set the feed's answer at
  // exactly that path, so a change here has to be made there too. The low speed time of one second
  // lets the stalled download end soon.
  std::expected<Updater, Error> updater(std::string endpoint = "/feed/{{target}}/{{current_version}}") {
    return updater_builder(*app_)
        .endpoints({server_->url(endpoint)})
        .target("macos-universal")
        .install_dir(install_dir_)
        .limits({.connect_timeout = std::chrono::seconds(30), .low_speed_time = std::chrono::seconds(1)})
        .build();
  }

  // Blocks the test's thread until the task is done and returns its result. The task is moved
  // because an awaitable cannot be copied.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // A feed answer offering `version` at "/package".
  std::string release(std::string_view version, std::string_view signature) {
    // The signature goes in as given and is not checked here, so a test that never installs can
    // pass any text.
    return Json{{"version", version},
                {"url", server_->url("/package")},
                {"signature", signature},
                {"notes", "n"},
                {"pub_date", "2026-12-01T00:00:00Z"}}
        .dump();
  }

  // Checks the feed and expects an update.
  Update offered(std::string_view version, std::string_view signature) {
    // Set before the check, because check() asks for this path. The package itself is fetched only
    // by a later download, so "/package" may be set before or after this call.
    server_->route("/feed/macos-universal/1.0.0", Response::text(release(version, signature), "application/json"));
    auto built = updater();
    // EXPECT and not ASSERT, since ASSERT can be used only in functions that return nothing.
    EXPECT_TRUE(built) << built.error().message();
    auto checked = run(built->check());
    EXPECT_TRUE(checked && *checked) << (checked ? "nothing offered" : checked.error().message());
    // The first star takes the result out of the expected, the second takes the Update out of the
    // optional, which is empty when nothing is newer.
    return **checked;
  }

  static inline fs::path root_;
  // Plain pointers, because the keys are made and deleted by the suite's set-up and tear-down and
  // not together with a test object.
  static inline MinisignKey* signer_ = nullptr;
  static inline MinisignKey* other_signer_ = nullptr;
  static inline int count_ = 0;
  // Members are destroyed in reverse order, so the app and the server go first, then the guard
  // that entered the runtime, and the runtime last. Moving this line below them would break that.
  runtime::Runtime runtime_{2};
  runtime::Runtime::EnterGuard entered_{runtime_};
  std::shared_ptr<HeadlessBackend> backend_ = std::make_shared<HeadlessBackend>();
  std::shared_ptr<App> app_;
  std::unique_ptr<HttpTestServer> server_;
  fs::path install_dir_;
};

// Puts one feed answer after another at the same path and turns each result into a short text, so
// that offers, silence and errors fit in one table.
TEST_F(UpdaterTest, CheckOffersOnlyANewerRelease) {
  struct Case {
    const char* name;
    Response reply;
    std::string outcome;  // "none", "update <version>" or "error: <text>"
  };
  // The newer release is offered with this text as its signature, because check() only requires
  // that a signature is present as text.
  const std::string sig = "c2ln";
  // The app is at 1.0.0, so 1.0.1 is offered while 1.0.0 and 0.9.9 count as nothing new and not as
  // errors. The last answer is 1048577 bytes long, one more than the bound of 1 << 20, and is
  // refused for its length before its content matters. A package URL other than http or https is
  // refused already at the check.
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
    // Three results have to be told apart: a failed check, a check that found nothing (an empty
    // optional) and one that holds an Update.
    const std::string outcome = !checked   ? "error: " + checked.error().message()
                                : *checked ? "update " + (*checked)->version
                                           : "none";
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  const auto requests = server_->requests();
  // Guards the access to the first request below, which would be undefined on an empty list.
  ASSERT_FALSE(requests.empty());
  // The first request belongs to the first case. Its path shows that both placeholders were
  // replaced.
  EXPECT_EQ(requests[0].target, "/feed/macos-universal/1.0.0");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), std::string(updater_user_agent));
}

// Unusable settings are reported by build(), before any request is made.
TEST_F(UpdaterTest, BuilderRefusesUnusableSettings) {
  EXPECT_EQ(updater_builder(*app_).build().error().message(), "invalid updater settings: no update endpoint");
  EXPECT_EQ(updater_builder(*app_).endpoints({"ftp://127.0.0.1/x"}).build().error().message(),
            "invalid updater settings: the endpoint ftp://127.0.0.1/x is not an http(s) URL");
  // An app built without the updater plugin. Its endpoint below is a good one, so the missing
  // plugin is the only thing left to complain about.
  auto bare = Builder().worker_threads(1).build(std::make_shared<HeadlessBackend>());
  ASSERT_TRUE(bare);
  EXPECT_EQ(updater_builder(**bare).endpoints({"http://127.0.0.1/"}).build().error().message(),
            "invalid updater settings: the updater plugin is not registered");
}

// Records the callbacks as text, so that their order, the chunk lengths and the announced total
// can be compared in one string.
TEST_F(UpdaterTest, DownloadReportsEveryChunkThenTheEnd) {
  const std::string body(3000, 'p');
  struct Case {
    const char* name;
    Response reply;
    std::string events;   // "<chunk length>/<announced length or ->" per chunk, then "end"
    std::string outcome;  // "ok <bytes>" or "error: <text>"
  };
  // Gives an answer that has a body another status, to show that an error page is not reported as
  // part of the package.
  const auto answering = [](int status, Response reply) {
    reply.status = status;
    return reply;
  };
  // A chunked body carries no total length, hence "1000/-" three times for 3000 bytes. An empty
  // package reports no chunk, just the end. The cut-off answer announces 3000 bytes and stops
  // after 1000, so 2000 are missing, and as with every failure here the end is not reported. The
  // redirect is refused before anything of the file is read.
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
    // Shared by both callbacks, which hold it by value and so do not depend on a reference to this
    // loop's variables.
    auto events = std::make_shared<std::vector<std::string>>();
    auto downloaded = run(update.download(
        [events](std::size_t chunk, std::optional<std::uint64_t> total) {
          events->push_back(std::to_string(chunk) + "/" + (total ? std::to_string(*total) : "-"));
        },
        [events] { events->push_back("end"); }));
    std::string joined;
    // Puts a space before each event but the first, the form used in the table.
    for (const auto& e : *events) joined += (joined.empty() ? "" : " ") + e;
    const std::string outcome = downloaded ? "ok " + std::to_string(downloaded->size())
                                           : "error: " + downloaded.error().message();
    if (downloaded) {
      std::string stored(downloaded->size(), '\0');
      // pread starts at offset 0 wherever writing left the file's position, so the whole package
      // is read. For the empty package both sides are 0.
      EXPECT_EQ(::pread(downloaded->fd(), stored.data(), stored.size(), 0), static_cast<ssize_t>(stored.size()));
      // The file must hold the body alone, without the framing of the chunked transfer.
      EXPECT_EQ(stored, c.reply.body) << c.name;
    }
    EXPECT_EQ(joined, c.events) << c.name;
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
  // offered() asks the feed first, so the latest request is the one for the package. In the last
  // case the redirect leads away from the server and adds none.
  const auto last = server_->requests().back();
  EXPECT_EQ(last.header("Accept"), "application/octet-stream");
}

// The package goes to a file as it arrives: the process does not grow by the package's size.
TEST_F(UpdaterTest, DownloadStoresThePackageInAFileAsItArrives) {
  // 64 MiB, or 67108864 bytes, written below as 64 blocks of 1 MiB.
  constexpr std::size_t kBytes = 64u << 20;
  const fs::path file = root_ / "large-package";
  {
    // The inner scope closes the stream, so the file is complete before the server answers from it
    // and before it is signed.
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'q');
    for (std::size_t i = 0; i < kBytes / block.size(); ++i) out << block;
  }
  server_->route("/package", Response::from_file(file, "application/octet-stream"));
  const std::string signature = signer_->sign(read_file(file), "version:1.1.0");
  Update update = offered("1.1.0", signature);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto downloaded = run(update.download({}, {}));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(downloaded) << downloaded.error().message();
  EXPECT_EQ(downloaded->size(), kBytes);
  // The stored package is checked straight from its file, which also shows that all 64 MiB arrived
  // unchanged.
  EXPECT_TRUE(verify_signature(*downloaded, signature, signer_->pubkey(), "1.1.0"));
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer keeps freed buffers in quarantine
  // The bound is a quarter of the package, 16 MiB. Linux gives ru_maxrss in kilobytes, hence the
  // factor 1024.
  EXPECT_LT((after.ru_maxrss - before.ru_maxrss) * 1024, static_cast<long>(kBytes / 4));
#endif
  fs::remove(file);
}

// A package that cannot be stored (here: a file size limit, as a full disk would) ends the download
// with the reason.
TEST_F(UpdaterTest, DownloadThatCannotBeStoredSaysWhy) {
  server_->route("/package", Response::bytes(std::string(100'000, 'p')));
  // The feed check is done before the limit is set, so the download is the only transfer that
  // meets it.
  Update update = offered("1.1.0", "c2ln");
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  // Only the soft limit is lowered. A process without special rights could not raise the hard
  // limit again, and every later test would be stuck with it.
  const rlimit small{.rlim_cur = 1000, .rlim_max = limit.rlim_max};
  // By default this signal ends the process when a file grows past the limit. Ignored, it lets
  // write() fail with an error that the download can report. It has to be in place before the
  // limit is.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit holds for the whole process, so it is lifted right after the download and before the
  // first ASSERT, which could otherwise leave the test with the limit still set.
  auto downloaded = run(update.download({}, {}));
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(downloaded);
  // The text names the step that failed and the system's reason for it.
  EXPECT_EQ(downloaded.error().message(), "update request failed: cannot store the package: write: File too large");
}

TEST_F(UpdaterTest, StalledDownloadIsAbandoned) {
  // The server stalls before the first byte of the body, so the transfer is ended by the low speed
  // time of one second set in updater().
  server_->route("/package", Response::bytes(std::string(5000, 's')).stall_after(0));
  Update update = offered("1.1.0", "c2ln");
  auto downloaded = run(update.download({}, {}));
  ASSERT_FALSE(downloaded);
  // The rest of the message is left open, so only its start is compared.
  EXPECT_TRUE(downloaded.error().message().starts_with("update request failed: Operation too slow"))
      << downloaded.error().message();
}

// Every row is verified from memory and again from a stored Package. The two ways must agree to
// the letter, in their errors as well.
TEST_F(UpdaterTest, SignaturesFromTheMinisignToolVerify) {
  const std::string package = "package bytes";
  std::string altered_comment;
  {
    // The trusted comment changed after signing: the global signature no longer matches.
    auto file = signer_->sign(package, "version:1.2.0");
    // The trusted comment is inside the base64 text that sign() returns, so it has to be decoded
    // before the version can be found.
    auto decoded = update_packages::unbase64(file);
    const auto at = decoded.find("version:1.2.0");
    // Replaces 13 characters with 13 others, which leaves the lines that follow, and so the file's
    // form, intact.
    decoded.replace(at, 13, "version:1.2.1");
    altered_comment = update_packages::base64(decoded);
  }
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    std::string pubkey;
    const char* version;
    std::string outcome;
  };
  const std::string key = signer_->pubkey();
  // Each bad row differs from a good one in a single respect, so its message can be put down to
  // that. A signature for 1.1.0 is refused although it fits the bytes, which keeps an old package
  // from being passed off as 1.2.0. Two versions in the comment are as bad as none, even if one is
  // the expected one.
  const Case cases[] = {
      {"prehashed", package, signer_->sign(package, "timestamp:1\tversion:1.2.0"), key, "1.2.0", "ok"},
      {"legacy", package, signer_->sign(package, "version:1.2.0 file:package", true), key, "1.2.0", "ok"},
      {"tampered", package + "!", signer_->sign(package, "version:1.2.0"), key, "1.2.0",
       "signature verification failed: the signature does not match the package"},
      {"tampered legacy", "Package bytes", signer_->sign(package, "version:1.2.0", true), key, "1.2.0",
       "signature verification failed: the signature does not match the package"},
      {"older version signed", package, signer_->sign(package, "version:1.1.0"), key, "1.2.0",
       "signature verification failed: the package is signed as version 1.1.0, not 1.2.0"},
      {"no version named", package, signer_->sign(package, "timestamp:1\tfile:package"), key, "1.2.0",
       "signature verification failed: the trusted comment names no single version"},
      {"two versions named", package, signer_->sign(package, "version:1.2.0 version:1.3.0"), key, "1.2.0",
       "signature verification failed: the trusted comment names no single version"},
      {"comment altered", package, altered_comment, key, "1.2.1",
       "signature verification failed: the trusted comment's signature does not match"},
      {"not a signature", package, "bm90IGEgc2lnbmF0dXJl", key, "1.2.0",
       "signature verification failed: the signature is not a minisign signature"},
      {"not base64", package, "%%%", key, "1.2.0",
       "signature verification failed: the signature is not a minisign signature"},
      {"bad key", package, signer_->sign(package, "version:1.2.0"), "bm8=", "1.2.0",
       "invalid updater settings: the public key is not a minisign public key"},
  };
  for (const auto& c : cases) {
    const auto verified = verify_signature(bytes_of(c.message), c.signature, c.pubkey, c.version);
    EXPECT_EQ(verified ? "ok" : verified.error().message(), c.outcome) << c.name;
    // The same message stored as a download stores it, in two pieces.
    auto package = Package::create();
    ASSERT_TRUE(package) << package.error().message();
    const std::string_view message = c.message;
    // Two appends, of the first five characters and of the rest, stand for the chunks of a
    // download. The verdict must not depend on where they are split.
    ASSERT_TRUE(package->append(message.substr(0, 5)));
    ASSERT_TRUE(package->append(message.substr(5)));
    const auto stored = verify_signature(*package, c.signature, c.pubkey, c.version);
    EXPECT_EQ(stored ? "ok" : stored.error().message(), c.outcome) << c.name << " (stored)";
  }
  // Signed properly but by the other key, which is reported as a matter of the key and not as a
  // damaged package.
  const auto other = verify_signature(bytes_of(package), other_signer_->sign(package, "version:1.2.0"), key, "1.2.0");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with("signature verification failed: the package was signed with key "))
      << other.error().message();
}

// Installs the same archive over an existing folder and into a new one, then compares files, links
// and modes.
TEST_F(UpdaterTest, InstallReplacesTheFolderWithTheArchive) {
  const std::string archive = make_archive({
      {.path = "./", .type = Entry::Type::Directory, .perm = 0755},
      {.path = "./vornekal", .content = "#!/bin/sh\n", .perm = 04755},
      {.path = "./lib", .type = Entry::Type::Directory, .perm = 0755},
      {.path = "./lib/data.txt", .content = "data"},
      {.path = "./lib/link", .type = Entry::Type::Symlink, .content = "../vornekal"},
      {.path = "./lib/same", .type = Entry::Type::Hardlink, .content = "./lib/data.txt"},
  });
  // 0750 is neither the archive's mode nor the usual one, so finding it again afterwards means it
  // was taken from the old folder.
  fs::permissions(install_dir_, fs::perms(0750));
  ASSERT_TRUE(install_archive(bytes_of(archive), install_dir_));
  EXPECT_FALSE(fs::exists(install_dir_ / "old-file"));
  // The folder keeps its mode; a folder installed where there was none gets the usual one.
  EXPECT_EQ(fs::status(install_dir_).permissions(), fs::perms(0750));
  const fs::path fresh = install_dir_.parent_path() / "Fresh";
  ASSERT_TRUE(install_archive(bytes_of(archive), fresh));
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0755));
  // Clears the second install, so that the count at the end sees only what the install itself may
  // have left.
  fs::remove_all(fresh);
  EXPECT_EQ(read_file(install_dir_ / "vornekal"), "#!/bin/sh\n");
  // The archive asks for 04755. The plain 0755 expected here means that an installed program does
  // not get the set-user-ID bit.
  EXPECT_EQ(fs::status(install_dir_ / "vornekal").permissions(), fs::perms(0755));
  EXPECT_EQ(read_file(install_dir_ / "lib" / "link"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(install_dir_ / "lib" / "same"), "data");
  // Nothing is left beside the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_.parent_path()), fs::directory_iterator()), 1);
}

// Covers paths, links and kinds of entry that must not be installed. After each refusal the old
// file is still readable and nothing new lies beside the folder.
TEST_F(UpdaterTest, InstallRefusesEscapingArchivesAndKeepsTheOldFolder) {
  struct Case {
    const char* name;
    std::string archive;
    std::string error;
  };
  // "a/../../evil" goes into a, back to the top and then one level out. The link a/up starts from
  // a, so its "../../x" leaves the folder too, while a hard link's target counts from the top and
  // a single ".." is enough.
  const Case cases[] = {
      {"absolute path", make_archive({{.path = "/tmp/vk-evil", .content = "x"}}),
       "the package holds a path outside its folder: /tmp/vk-evil"},
      {"climbing path", make_archive({{.path = "a/../../evil", .content = "x"}}),
       "the package holds a path outside its folder: a/../../evil"},
      {"absolute link", make_archive({{.path = "etc", .type = Entry::Type::Symlink, .content = "/etc"}}),
       "the package links outside its folder: etc"},
      {"climbing link", make_archive({{.path = "a/up", .type = Entry::Type::Symlink, .content = "../../x"}}),
       "the package links outside its folder: a/up"},
      {"climbing hard link", make_archive({{.path = "h", .type = Entry::Type::Hardlink, .content = "../x"}}),
       "the package links outside its folder: h"},
      {"link chain",
       make_archive({{.path = "b", .type = Entry::Type::Symlink, .content = "."},
                     {.path = "a", .type = Entry::Type::Symlink, .content = "b/.."}}),
       "the package links outside its folder: a"},
      {"link chain made later",
       make_archive({{.path = "a", .type = Entry::Type::Symlink, .content = "b/.."},
                     {.path = "b", .type = Entry::Type::Symlink, .content = "."}}),
       "the package links outside its folder: a"},
      {"link chain in a folder",
       make_archive({{.path = "d/b", .type = Entry::Type::Symlink, .content = ".."},
                     {.path = "d/a", .type = Entry::Type::Symlink, .content = "b/../x"}}),
       "the package links outside its folder: d/a"},
      {"looping links",
       make_archive({{.path = "x", .type = Entry::Type::Symlink, .content = "y"},
                     {.path = "y", .type = Entry::Type::Symlink, .content = "x"}}),
       "the package links outside its folder: x"},
      {"device", make_archive({{.path = "fifo", .type = Entry::Type::Fifo}}),
       "the package holds an entry that is neither file, folder nor link: fifo"},
      {"empty archive", make_archive({}), "the package holds no files"},
  };
  for (const auto& c : cases) {
    const auto installed = install_archive(bytes_of(c.archive), install_dir_);
    EXPECT_EQ(installed ? "ok" : installed.error().message(), "update installation failed: " + c.error) << c.name;
    EXPECT_EQ(read_file(install_dir_ / "old-file"), "old") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_.parent_path()), fs::directory_iterator()), 1) << c.name;
  }
  // Looks at the place that the absolute path of the first case would have written to.
  EXPECT_FALSE(fs::exists("/tmp/vk-evil"));
  // Entries refused while they are written (through a link of the package), named as the package
  // names them.
  const std::pair<std::string, std::string> through_links[] = {
      {make_archive({{.path = "up", .type = Entry::Type::Symlink, .content = "."}, {.path = "up/file"}}), "up/file"},
      {make_archive({{.path = "a", .type = Entry::Type::Symlink, .content = "b/.."},
                     {.path = "b", .type = Entry::Type::Symlink, .content = "."},
                     {.path = "h", .type = Entry::Type::Hardlink, .content = "a/x"}}),
       "h"},
  };
  // These links alone are harmless or not yet resolved when read, and the refusal comes when an
  // entry is written through one. The message must name that entry as the archive spells it and
  // not as a full path on disk.
  for (const auto& [archive, entry] : through_links) {
    const auto refused = install_archive(bytes_of(archive), install_dir_);
    ASSERT_FALSE(refused) << entry;
    EXPECT_TRUE(refused.error().message().starts_with("update installation failed: " + entry +
                                                      ": Cannot extract through symlink "))
        << refused.error().message();
  }
  // A damaged zip on which libarchive fails without saying why.
  const std::string no_reason(
      "\x50\x4b\x03\xef\x14\x00\x00\x00\x08\x00\x5b\x6f\x8e\x5d\x1d\x9d\xfb\x04\x0c\x00\x00\x00\x0a\x00\x00\x00\x08\x00"
      "\x00\x00\x76\x6f\x72\x6e\x65\x6b\x61\x6c\x53\x56\xd4\x4f\xca\xcc\xd3\x2f\xce\xe0\x02\x8f\x50\x4b\x03\x04\x14\x00"
      "\x00\x00\x00\x00\x00\x00\x21\x00\x42\xe2\xd4\x0e\x01\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x62\x2e\x50\x4b"
      "\x03\x04\xe2\x00\x00\x00\x00\x00\x00\x00\x21\x00\xaa\xe5\xab\x54\x04\x00\x00\x00\x04\x00\x00\x00\x01\x00\x00\x00"
      "\x61\x62\x2f\x2e\x2e\x50\x4b\x01\x02\x14\x03\x14\x00\x00\x00\x08\x00\x5b\x6f\x8e\x5d\x1d\x9d\xfb\x04\x0c\x00\x00"
      "\x00\x0a\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x01\x00\x00\x00\x00\x76\x6f\x72\x6e\x65"
      "\x6b\x61\x6c\x50\x4b\x01\x02\x14\x03\x14\x00\x00\x00\x00\x00\x00\x00\x21\x00\x42\xe2\xd4\x0e\x01\x00\x00\x00\x01"
      "\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xa1\x32\x00\x00\x00\x62\x50\x4b\x01\x02\x14\x03"
      "\x14\x00\x00\x00\x00\x00\x00\x00\x21\x00\xaa\xe5\xab\x54\x04\x00\x00\x00\x04\x00\x00\x00\x01\x00\x00\x00\x13\x00"
      "\x00\x00\x00\x00\x00\x00\xff\xa1\x52\x00\x00\x00\x61\x50\x4b\x05\x06\x00\x00\x00\x00\x03\x00\x03\x00\x94\x00\x00"
      "\x00\x75\x00\x00\x00\x00\x00",
      287);
  // Passed with its full length of 287, zero bytes included.
  const auto damaged = install_archive(bytes_of(no_reason), install_dir_);
  ASSERT_FALSE(damaged);
  // Without a reason from libarchive the message still has to end in a readable text, so a fixed
  // one takes its place.
  EXPECT_EQ(damaged.error().message(),
            "update installation failed: the package is not a readable archive: libarchive gave no reason");
  const auto garbage = install_archive(bytes_of("not an archive"), install_dir_);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("update installation failed: the package is not"))
      << garbage.error().message();
}

// The bytes served change between the two halves, while the signature and the offered version stay
// the same.
TEST_F(UpdaterTest, SignedPackageInstallsAndTamperedOneDoesNot) {
  const std::string archive = make_archive({{.path = "vornekal", .content = "new", .perm = 0755}});
  const std::string signature = signer_->sign(archive, "version:1.1.0");

  server_->route("/package", Response::bytes(archive + "x"));
  Update tampered = offered("1.1.0", signature);
  auto bytes = run(tampered.download({}, {}));
  // That this holds for the altered package shows that download() only stores and leaves the
  // judgement to install().
  ASSERT_TRUE(bytes);
  const auto refused = run(tampered.install(std::move(*bytes)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "signature verification failed: the signature does not match the package");
  // The signature is refused before the old installation is given up.
  EXPECT_EQ(read_file(install_dir_ / "old-file"), "old");

  server_->route("/package", Response::bytes(archive).chunked(2));
  Update update = offered("1.1.0", signature);
  bytes = run(update.download({}, {}));
  ASSERT_TRUE(bytes);
  // The package is moved in, as in the first half. It comes from the second download, since the
  // first one was given away.
  const auto installed = run(update.install(std::move(*bytes)));
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(read_file(install_dir_ / "vornekal"), "new");
  EXPECT_FALSE(fs::exists(install_dir_ / "old-file"));
}

}  // namespace
}  // namespace vk::shell
