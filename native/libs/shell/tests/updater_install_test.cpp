// The updater's signature check and package install, with packages signed by the minisign tool
// under a key made for the test run.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "updater_fixture.h"

namespace vk::shell {
namespace {

namespace fs = std::filesystem;
using http_test_server::Response;
using testing::bytes_of;
using testing::read_file;
using testing::UpdaterTest;
using update_packages::Entry;
using update_packages::make_archive;

// Runs one table of signatures through both forms of verify_signature, the one over bytes in
// memory and the one over a stored Package, and expects the same text from both. A failing case
// names itself in the output, and the loop goes on to the next one.
TEST_F(UpdaterTest, SignaturesFromTheMinisignToolVerify) {
  const std::string package = "package bytes";
  std::string altered_comment;
  {
    // The trusted comment changed after signing: the global signature no longer matches.
    auto file = signer_->sign(package, "version:1.2.0");
    // sign() hands out the signature file as base64, so the comment inside can be edited only
    // after decoding, and the result has to be encoded again before it is used.
    auto decoded = update_packages::unbase64(file);
    const auto at = decoded.find("version:1.2.0");
    // 13 is the length of "version:1.2.0". The new text is just as long, so everything behind it
    // keeps its place and only one digit of the signed comment differs.
    decoded.replace(at, 13, "version:1.2.1");
    altered_comment = update_packages::base64(decoded);
  }
  // `version` is what the caller expects the package to be, not what the signature says. `outcome`
  // is "ok" or the whole error text, prefix included.
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    std::string pubkey;
    const char* version;
    std::string outcome;
  };
  const std::string key = signer_->pubkey();
  // The third argument of sign() selects the legacy form. The altered comment is checked against
  // 1.2.1, the version it now names, so a version mismatch cannot be the cause of the refusal and
  // only the signature over the comment can. The two good rows separate the version from the next
  // field with a tab and with a space. A bad key is reported as a settings error, unlike the
  // faults of the signature.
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
    // Inside the loop `package` is the stored Package and hides the string of the same name.
    // Without storage the rest of the case has no meaning, hence ASSERT, which ends the whole
    // test.
    ASSERT_TRUE(package) << package.error().message();
    const std::string_view message = c.message;
    // "package bytes" is stored as "packa" and "ge bytes", so a check that covered just one of the
    // pieces would fail. Each message in the table is longer than five characters, which substr(5)
    // needs in order not to throw.
    ASSERT_TRUE(package->append(message.substr(0, 5)));
    ASSERT_TRUE(package->append(message.substr(5)));
    const auto stored = verify_signature(*package, c.signature, c.pubkey, c.version);
    EXPECT_EQ(stored ? "ok" : stored.error().message(), c.outcome) << c.name << " (stored)";
  }
  // The signature is valid for these bytes but comes from the second key, while `key` belongs to
  // the first. Here `package` is the string again.
  const auto other = verify_signature(bytes_of(package), other_signer_->sign(package, "version:1.2.0"), key, "1.2.0");
  ASSERT_FALSE(other);
  // The message goes on after this prefix, so only its start is compared.
  EXPECT_TRUE(other.error().message().starts_with("signature verification failed: the package was signed with key "))
      << other.error().message();
}

TEST_F(UpdaterTest, InstallReplacesTheFolderWithTheArchive) {
  // A symlink's content is read from the folder the link is in: "../vornekal" in lib is the
  // program at the top. A hard link's content is a path from the top of the archive, here
  // "./lib/data.txt". The program carries the set-user-ID bit (04755), which the mode check below
  // expects to be gone.
  const std::string archive = make_archive({
      {.path = "./", .type = Entry::Type::Directory, .perm = 0755},
      {.path = "./vornekal", .content = "#!/bin/sh\n", .perm = 04755},
      {.path = "./lib", .type = Entry::Type::Directory, .perm = 0755},
      {.path = "./lib/data.txt", .content = "data"},
      {.path = "./lib/link", .type = Entry::Type::Symlink, .content = "../vornekal"},
      {.path = "./lib/same", .type = Entry::Type::Hardlink, .content = "./lib/data.txt"},
  });
  // This mode differs from the 0755 that the archive gives for "./", so the check after the
  // install can tell whose mode was kept.
  fs::permissions(install_dir_, fs::perms(0750));
  ASSERT_TRUE(install_archive(bytes_of(archive), install_dir_));
  // The archive has no such file. Were the new files merely copied over the old folder, it would
  // still be there.
  EXPECT_FALSE(fs::exists(install_dir_ / "old-file"));
  // The folder keeps its mode; a folder installed where there was none gets the usual one.
  EXPECT_EQ(fs::status(install_dir_).permissions(), fs::perms(0750));
  // Lies next to the installed folder and does not exist yet, which exercises the install without
  // an old folder to replace.
  const fs::path fresh = install_dir_.parent_path() / "Fresh";
  ASSERT_TRUE(install_archive(bytes_of(archive), fresh));
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0755));
  // Has to go before the parent folder's entries are counted below, or the count would be 2
  // instead of 1.
  fs::remove_all(fresh);
  EXPECT_EQ(read_file(install_dir_ / "vornekal"), "#!/bin/sh\n");
  // permissions() reports the set-user-ID bit too, so equality with 0755 shows that the leading 4
  // of 04755 was dropped.
  EXPECT_EQ(fs::status(install_dir_ / "vornekal").permissions(), fs::perms(0755));
  // Reads through the symlink, so this holds only if the link resolves to the program inside the
  // new folder.
  EXPECT_EQ(read_file(install_dir_ / "lib" / "link"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(install_dir_ / "lib" / "same"), "data");
  // Nothing is left beside the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_.parent_path()), fs::directory_iterator()), 1);
}

// Each archive here must be refused with its own reason and leave the installed folder as it was.
// The cases share one folder, so damage done by one would also show in those after it.
TEST_F(UpdaterTest, InstallRefusesEscapingArchivesAndKeepsTheOldFolder) {
  // `error` is the text behind "update installation failed: ", which the loop puts in front.
  struct Case {
    const char* name;
    std::string archive;
    std::string error;
  };
  // In the link chains b points to ".", so "b/.." looks like the folder itself when the text is
  // shortened, yet following b first and then ".." ends one level above it. The order of the two
  // links must not matter, so a is named even when b comes after it. In the folder case d/b leads
  // to the top and the ".." in "b/../x" climbs out from there. Links that point at each other
  // never resolve and are refused as well.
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
    // An accepted archive yields "ok", which can never equal a text with the prefix, so it fails
    // the case.
    EXPECT_EQ(installed ? "ok" : installed.error().message(), "update installation failed: " + c.error) << c.name;
    EXPECT_EQ(read_file(install_dir_ / "old-file"), "old") << c.name;
    // The only entry of the parent is the installed folder. A working folder left behind by a
    // refused install would make this 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_.parent_path()), fs::directory_iterator()), 1) << c.name;
  }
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
  // The link up points to "." and stays inside, so the refusal names the entry written through it,
  // up/file. In the second archive the hard link h has the target a/x, which passes through the
  // link a.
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
  // The string was made with an explicit length because it contains zero bytes, at which a plain C
  // string would end. bytes_of keeps that length.
  const auto damaged = install_archive(bytes_of(no_reason), install_dir_);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(),
            "update installation failed: the package is not a readable archive: libarchive gave no reason");
  // Plain text instead of an archive. Only the start of the message is fixed here.
  const auto garbage = install_archive(bytes_of("not an archive"), install_dir_);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("update installation failed: the package is not"))
      << garbage.error().message();
}

// Takes a package the whole way from feed to download to install, first with one byte too many and
// then intact.
TEST_F(UpdaterTest, SignedPackageInstallsAndTamperedOneDoesNot) {
  const std::string archive = make_archive({{.path = "vornekal", .content = "new", .perm = 0755}});
  // Covers the archive alone, and its comment names 1.1.0, the version the feed offers below. Both
  // have to match for the install to go ahead.
  const std::string signature = signer_->sign(archive, "version:1.1.0");

  server_->route("/package", Response::bytes(archive + "x"));
  Update tampered = offered("1.1.0", signature);
  // The download succeeds although the bytes are not the signed ones: the signature is checked by
  // install(), not here.
  auto bytes = run(tampered.download({}, {}));
  ASSERT_TRUE(bytes);
  // install() takes the package over, so `bytes` has to be filled by a new download before it is
  // used again.
  const auto refused = run(tampered.install(std::move(*bytes)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "signature verification failed: the signature does not match the package");
  EXPECT_EQ(read_file(install_dir_ / "old-file"), "old");

  // Replaces the answer at the same path. The body now comes in two chunks, so the signature has
  // to hold for a package put together from pieces.
  server_->route("/package", Response::bytes(archive).chunked(2));
  Update update = offered("1.1.0", signature);
  bytes = run(update.download({}, {}));
  ASSERT_TRUE(bytes);
  const auto installed = run(update.install(std::move(*bytes)));
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(read_file(install_dir_ / "vornekal"), "new");
  EXPECT_FALSE(fs::exists(install_dir_ / "old-file"));
}

}  // namespace
}  // namespace vk::shell
