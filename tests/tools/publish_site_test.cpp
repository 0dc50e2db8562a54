// The signing side of brannock-publish: key pairs and the whole signed site of a release.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>

#include "files/fileutil.h"
#include "manifest/manifest.h"
#include "manifest/publishable_path.h"
#include "platform/fs.h"
#include "platform/storable_path.h"
#include "tests/support/built_programs.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/publish_runner.h"
#include "tools/publish/publish.h"
#include "update/release_statement.h"

namespace {

using testing_support::fileBytes;
using testing_support::TempDir;

using publish_testing::publish;
using publish_testing::Result;

// Gives each test its own release, key pair and empty site, since googletest builds a new fixture
// object for every test. SetUp makes the keys through the command itself, so a broken keygen stops
// every test here before its body runs.
class PublishSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release.write("Tessel.exe", "MZ client");
    release.write("VERSION", "3.6.0.1\n");
    release.write("资源/角色 1.pak", "角色");
    release.write(".git/HEAD", "ref");
    secretKey = keys / "release.key";
    Result r = publish({"keygen", secretKey, keys / "release.pub"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<update::PublicKey> read;
    ASSERT_TRUE(update::parsePublicKeys(fileBytes(keys / "release.pub"), read));
    ASSERT_EQ(read.size(), 1u);
    publicKey = read[0];
    installer = work.write("marlInstall.exe", "MZ installer");
  }

  // The path ends in a slash, so callers append a file name straight to it; names with folders in
  // them go through withNativeSeparators first.
  std::string filesFolder(const std::string& folder) const {
    return site / ("pc-spread-version-update/files/" + folder + "/");
  }

  TempDir release, keys, work, site;
  std::string secretKey, installer;
  update::PublicKey publicKey{};
};

TEST_F(PublishSiteTest, KeygenKeepsTheSecretOutOfItsOutputAndNeverOverwrites) {
  const std::string secret = fileBytes(secretKey);
  update::SecretKey parsed;
  update::PublicKey derived;
  ASSERT_TRUE(update::parseSecretKey(secret, parsed, derived));
  EXPECT_EQ(derived, publicKey);

  TempDir more;
  Result r = publish({"keygen", more / "a.key"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string written = fileBytes(more / "a.key");
  // The first 64 characters of the key file hold the seed. Both streams are searched for them,
  // since a leak into an error message would count just as much.
  EXPECT_EQ(r.out.find(written.substr(0, 64)), std::string::npos) << "the secret seed is never printed";
  EXPECT_EQ(r.err.find(written.substr(0, 64)), std::string::npos);
  ASSERT_TRUE(update::parseSecretKey(written, parsed, derived));
  EXPECT_NE(r.out.find(update::hexOf(derived.data(), derived.size())), std::string::npos) << "the public key is";

  // A key in use is never replaced by a new one: releases signed with it would stop verifying.
  Result again = publish({"keygen", more / "a.key"});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(fileBytes(more / "a.key"), written);

  // A damaged secret key signs nothing.
  std::string damaged = written;
  // Index 70 lies past the 64 characters of the seed, so the seed stays whole and the rest of the
  // file has to give the damage away. The swap turns '0' into '1' and anything else into '0', so
  // the character changes whatever the new key held there.
  damaged[70] = damaged[70] == '0' ? '1' : '0';
  EXPECT_FALSE(update::parseSecretKey(damaged, parsed, derived));
}

TEST_F(PublishSiteTest, SiteHoldsEverythingTheServersServeSigned) {
  // The first server is given without a closing slash and the second with one; --from names an
  // older version that is to be sent to this release too.
  Result r = publish({"site", release.path(), "--key", secretKey, "-o", site.path(), "--server",
                      "http://a.example:8080", "--server", "https://b.example/", "--installer", installer, "--from",
                      "3.6.0.0", "--serial", "42", "--valid-days", "2"});
  ASSERT_EQ(r.code, 0) << r.err;

  const std::string expectedServers =
      "http://a.example:8080/pc-spread-version-update/files/3.6.0.1/\n"
      "https://b.example/pc-spread-version-update/files/3.6.0.1/\n";
  for (const char* version : {"3.6.0.1", "3.6.0.0"}) {
    EXPECT_EQ(fileBytes(site / (std::string("pc-spread-version-update/version/") + version + "/updates.txt")),
              expectedServers)
        << version;
  }

  const std::string folder = filesFolder("3.6.0.1");
  EXPECT_EQ(fileBytes(folder + "Tessel.exe"), "MZ client");
  EXPECT_EQ(fileBytes(folder + files::withNativeSeparators("资源/角色 1.pak")), "角色");
  EXPECT_FALSE(files::isFile(folder + files::withNativeSeparators(".git/HEAD")));
  EXPECT_EQ(fileBytes(folder + "marlInstall.exe"), "MZ installer");
  EXPECT_TRUE(manifest::ModuleManifest(folder + "tesselFiles.txt").isValid());

  const std::string text = fileBytes(folder + "tesselRelease.txt");
  EXPECT_TRUE(update::verifySignature(text, fileBytes(folder + "tesselRelease.sig"), {publicKey}));
  update::ReleaseStatement statement;
  ASSERT_TRUE(update::parseStatement(text, statement));
  EXPECT_EQ(statement.version, "3.6.0.1");
  EXPECT_EQ(statement.serial, 42u);
  // The digests are worked out afresh from the files on the site, not from their sources, so the
  // statement has to match what is served.
  EXPECT_EQ(statement.list, update::digestOf(folder + "tesselFiles.txt"));
  EXPECT_EQ(statement.installer, update::digestOf(folder + "marlInstall.exe"));
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // The clock is read after the publish, so the expiry, counted from a slightly earlier moment,
  // can't pass now + 172800 seconds (2 days). The lower bound allows the run 600 seconds before
  // the test fails.
  EXPECT_GT(statement.expires, now + 2 * 24 * 3600 - 600);
  EXPECT_LE(statement.expires, now + 2 * 24 * 3600);
}

// Here --stub takes the place of --installer, and --folder that of the version as the name of the
// files folder, so everything is looked up under files/default.
TEST_F(PublishSiteTest, SiteBuildsTheInstallerFromTheStub) {
  Result r = publish({"site", release.path(), "--key", secretKey, "-o", site.path(), "--server", "http://a.example",
                      "--stub", testing_support::builtProgram("marlInstall.exe"), "--folder", "default"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string folder = filesFolder("default");
  update::ReleaseStatement statement;
  ASSERT_TRUE(update::parseStatement(fileBytes(folder + "tesselRelease.txt"), statement));
  EXPECT_EQ(statement.installer, update::digestOf(folder + "marlInstall.exe"));
  // The release is carried behind the stub, so an installer no longer than the stub would mean
  // that nothing was added.
  EXPECT_GT(statement.installer.len,
            static_cast<std::int64_t>(fileBytes(testing_support::builtProgram("marlInstall.exe")).size()));
}

// One mistake a row, in a command that is otherwise complete, so the expected fragment of the
// error message has to come from that mistake.
TEST_F(PublishSiteTest, Errors) {
  const std::string damagedKey = keys.write("damaged.key", std::string(128, '0') + "\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  };
  const std::string out = site.path();
  // The version and the folder name become parts of paths on the site: "../x" would climb out of
  // its folder and "a/b" would add a level, so both have to be refused before anything is written.
  const Case cases[] = {
      {"no key", {"site", release.path(), "-o", out, "--server", "http://a", "--installer", installer}, "--key"},
      {"no server", {"site", release.path(), "--key", secretKey, "-o", out, "--installer", installer}, "--server"},
      {"server without scheme",
       {"site", release.path(), "--key", secretKey, "-o", out, "--server", "a.example", "--installer", installer},
       "http://"},
      {"no installer", {"site", release.path(), "--key", secretKey, "-o", out, "--server", "http://a"}, "--stub"},
      {"version climbing out",
       {"site", release.path(), "--key", secretKey, "-o", out, "--server", "http://a", "--installer", installer,
        "--version", "../x"},
       "version"},
      {"folder with a separator",
       {"site", release.path(), "--key", secretKey, "-o", out, "--server", "http://a", "--installer", installer,
        "--folder", "a/b"},
       "folder"},
      {"damaged key",
       {"site", release.path(), "--key", damagedKey, "-o", out, "--server", "http://a", "--installer", installer},
       "not a release secret key"},
      {"validity out of range",
       {"site", release.path(), "--key", secretKey, "-o", out, "--server", "http://a", "--installer", installer,
        "--valid-days", "0"},
       "--valid-days"},
  };
  for (const Case& c : cases) {
    Result r = publish(c.args);
    EXPECT_EQ(r.code, 2) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // The site is shared by all rows and starts empty, so updates.txt turning up after a row shows
    // that a refused command still wrote.
    EXPECT_FALSE(files::isFile(site / "pc-spread-version-update/version/3.6.0.1/updates.txt")) << c.what;
  }
}

// Mistakes an operator makes, each refused with the published site left exactly as it was: the
// statement and signature players are served keep their bytes.
TEST_F(PublishSiteTest, MistakesLeaveThePublishedSiteAsItWas) {
  // A complete command that publishes once and then serves as the start of every row. --installer
  // and its value have to stay the last two entries, because one row cuts them off.
  const std::vector<std::string> base = {"site",     release.path(),     "--key",       secretKey, "-o", site.path(),
                                         "--server", "http://a.example", "--installer", installer};
  Result r = publish(base);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string folder = filesFolder("3.6.0.1");
  const std::string statement = fileBytes(folder + "tesselRelease.txt");
  const std::string signature = fileBytes(folder + "tesselRelease.sig");
  update::ReleaseStatement published;
  ASSERT_TRUE(update::parseStatement(statement, published));

  struct Case {
    const char* what;
    std::vector<std::string> extra;  // after the base arguments
    std::function<bool()> arrange;   // false: this system can't make the case (the row is skipped)
    std::string message;
  };
  // No --serial was given, so the command chose this number itself. The first row repeats it, and
  // the second expects to see it in the message that refuses 5.
  const std::string serial = std::to_string(published.serial);
  const std::vector<Case> cases = {
      {"the serial already published", {"--serial", serial}, [] { return true; }, "must exceed it"},
      {"a serial below the published one", {"--serial", "5"}, [] { return true; }, serial},
      {"a stub that is not there", {}, [] { return true; }, "no such file"},
      {"a link to a file outside the release",
       {},
       [&] {
         // The overload with an error code doesn't throw where links are not allowed, as can
         // happen on Windows; the row is then skipped. u8path is used because these strings are
         // UTF-8, which Windows doesn't assume of a plain path string.
         std::error_code error;
         std::filesystem::create_symlink(std::filesystem::u8path(keys / "release.key"),
                                         std::filesystem::u8path(release / "data.pak"), error);
         return !error;
       },
       "outside the release"},
      {"a linked folder outside the release",
       {},
       [&] {
         std::error_code error;
         std::filesystem::create_directory_symlink(std::filesystem::u8path(keys.path()),
                                                   std::filesystem::u8path(release / "keys"), error);
         return !error;
       },
       "outside the release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.arrange()) {
      std::cout << c.what << ": this system makes no such file; not checked here\n";
      continue;
    }
    std::vector<std::string> args = base;
    if (std::string(c.what) == "a stub that is not there") {
      // Drops "--installer" and its value, 10 entries down to 8, so that the missing stub is the
      // one source of an installer.
      args.resize(args.size() - 2);
      args.insert(args.end(), {"--stub", work / "missing.exe"});
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    r = publish(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(fileBytes(folder + "tesselRelease.txt"), statement);
    EXPECT_EQ(fileBytes(folder + "tesselRelease.sig"), signature);
    EXPECT_EQ(fileBytes(folder + "Tessel.exe"), "MZ client");
    std::error_code ignored;
    // Takes away the links, not what they point to. One left behind would make the next row fail
    // with the same "outside the release" message for the wrong reason, and would spoil the last
    // publish below. Rows that made no link have nothing to remove.
    std::filesystem::remove(std::filesystem::u8path(release / "data.pak"), ignored);
    std::filesystem::remove(std::filesystem::u8path(release / "keys"), ignored);
  }
  // A link that stays inside the release is an ordinary file of it.
  std::error_code error;
  std::filesystem::create_symlink(std::filesystem::u8path(release / "Tessel.exe"),
                                  std::filesystem::u8path(release / "client.exe"), error);
  if (!error) {
    r = publish(base);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(fileBytes(folder + "client.exe"), "MZ client");
  }
}

// The names a launcher can't store or ask for (on either system) are refused by the one rule the
// site check applies too; a name is tried only where this system can make such a file.
TEST_F(PublishSiteTest, NamesNoLauncherCanTakeAreRefused) {
  const char* const names[] = {"what?.pak", "con.txt", "trailing dot.", "tab\tname", "back\\slash.pak", "a:b.pak"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    TempDir odd;
    odd.write("VERSION", "3.6.0.1\n");
    // Names this system can't store as files can't be in a release made here (and some of them
    // open a device instead).
    if (!platform::isStorableRelativePath(name)) continue;
    {
      // The inner scope ends the file object before the folder is listed and published. A name
      // that fails to open, to close or to show up as a file is passed over, not counted as a
      // failure.
      platform::OutputFile file(odd / name, platform::OutputFile::Create::newOnly);
      if (!file.isOpen() || !file.close() || !files::isFile(odd / name)) continue;
    }
    // The system may have made something else of the name (a device, a stream, a cut dot).
    bool listedAsGiven = false;
    for (const std::string& path : files::listAllFiles(odd.path())) {
      // Cuts the folder and one separator off the listed path: with the root /tmp/x, 6 characters,
      // /tmp/x/con.txt gives substr(7), which is con.txt.
      listedAsGiven = listedAsGiven || path.substr(odd.path().size() + 1) == name;
    }
    if (!listedAsGiven) continue;
    Result r = publish({"site", odd.path(), "--key", secretKey, "-o", site.path(), "--server", "http://a.example",
                        "--installer", installer});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("can't take this name"), std::string::npos) << r.err;
    EXPECT_FALSE(files::isFile(site / "pc-spread-version-update/version/3.6.0.1/updates.txt"));
  }
  // Names the launcher stores, and asks for percent-encoded, are fine: blanks, other scripts, the
  // characters an address gives a meaning of its own.
  for (const char* name : {"资源/角色 1.pak", "data/a+b=c(1).pak", "a#b.pak", "50%.pak", "%41.pak"})
    EXPECT_EQ(manifest::unpublishableReason(name), "") << name;
}

// The README's form: every path relative to the current directory.
TEST_F(PublishSiteTest, RelativePathsWork) {
  TempDir here;
  here.write("release/VERSION", "3.6.0.1\n");
  here.write("release/data/a.pak", "a");
  here.write("marlInstall.exe", "MZ installer");
  const std::filesystem::path was = std::filesystem::current_path();
  // The current directory belongs to the whole process, so all four commands run first and the old
  // one is put back before any check. A failing ASSERT returns at once and would leave later tests
  // in a folder that is about to be removed.
  std::filesystem::current_path(std::filesystem::u8path(here.path()));
  Result key = publish({"keygen", "k", "k.pub"});
  Result r = publish({"site", "release", "--key", "k", "-o", "site", "--server", "http://a.example", "--installer",
                      "marlInstall.exe"});
  Result checked = publish({"verify", "site", "--key", "k.pub"});
  Result renewed = publish({"renew", "site", "--key", "k"});
  std::filesystem::current_path(was);
  ASSERT_EQ(key.code, 0) << key.err;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fileBytes(here / "site/pc-spread-version-update/files/3.6.0.1/data/a.pak"), "a");
  EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
  EXPECT_EQ(renewed.code, 0) << renewed.out << renewed.err;
}

// What the operator reads: the expiry as a date beside the seconds; a rollout; several signers.
TEST_F(PublishSiteTest, StatementsSayWhatTheyHold) {
  TempDir more;
  const std::string second = more / "second.key";
  ASSERT_EQ(publish({"keygen", second, more / "second.pub"}).code, 0);
  std::vector<update::PublicKey> secondPublic;
  ASSERT_TRUE(update::parsePublicKeys(fileBytes(more / "second.pub"), secondPublic));

  struct Case {
    const char* what;
    std::vector<std::string> extra;
    int rollout;          // -1: the statement has no rollout line
    std::size_t signers;  // lines of the signature file
  };
  const Case cases[] = {
      {"one key, everyone", {}, -1, 1},
      {"a rollout of 5 %", {"--rollout", "5"}, 5, 1},
      {"a rollout of 0 %", {"--rollout", "0"}, 0, 1},
      {"100 % is everyone, in the form without a rollout", {"--rollout", "100"}, -1, 1},
      {"two keys", {"--key", second}, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"site",     release.path(),     "--key",       secretKey, "-o", site.path(),
                                     "--server", "http://a.example", "--installer", installer};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Result r = publish(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(" UTC ("), std::string::npos) << r.out;
    const std::string folder = filesFolder("3.6.0.1");
    const std::string text = fileBytes(folder + "tesselRelease.txt");
    const std::string signature = fileBytes(folder + "tesselRelease.sig");
    update::ReleaseStatement statement;
    ASSERT_TRUE(update::parseStatement(text, statement));
    EXPECT_EQ(statement.rolloutPercent, c.rollout);
    // A newly published rollout takes the serial as its seed; a renewal keeps the old seed
    // although its serial grows.
    if (c.rollout >= 0) {
      EXPECT_EQ(statement.rolloutSeed, statement.serial);
    }
    // Six lines without a rollout and one more with it; 100 % has to give the six-line form again,
    // not a line saying 100.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.rollout >= 0 ? 7 : 6);
    EXPECT_EQ(static_cast<std::size_t>(std::count(signature.begin(), signature.end(), '\n')), c.signers);
    // Both public keys are offered in every row, so a count of 1 shows that the key that did not
    // sign is not counted.
    EXPECT_EQ(update::signerCount(text, signature, {publicKey, secondPublic[0]}), static_cast<int>(c.signers));
  }
}

}  // namespace
