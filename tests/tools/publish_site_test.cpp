// The signing side of brannock-publish: key pairs and the whole signed site of a release.
#include <gtest/gtest.h>

#include <sstream>

#include "files/fileutil.h"
#include "manifest/manifest.h"
#include "platform/fs.h"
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
  damaged[70] = damaged[70] == '0' ? '1' : '0';
  EXPECT_FALSE(update::parseSecretKey(damaged, parsed, derived));
}

TEST_F(PublishSiteTest, SiteHoldsEverythingTheServersServeSigned) {
  Result r = publish({"site", release.path(), "--key", secretKey, "-o", site.path(), "--server", "http://a.example:8080",
                      "--server", "https://b.example/", "--installer", installer, "--from", "3.6.0.0", "--serial",
                      "42", "--valid-days", "2"});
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
  EXPECT_EQ(statement.list, update::digestOf(folder + "tesselFiles.txt"));
  EXPECT_EQ(statement.installer, update::digestOf(folder + "marlInstall.exe"));
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_GT(statement.expires, now + 2 * 24 * 3600 - 600);
  EXPECT_LE(statement.expires, now + 2 * 24 * 3600);
}

TEST_F(PublishSiteTest, SiteBuildsTheInstallerFromTheStub) {
  Result r = publish({"site", release.path(), "--key", secretKey, "-o", site.path(), "--server", "http://a.example",
                      "--stub", testing_support::builtProgram("marlInstall.exe"), "--folder", "default"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string folder = filesFolder("default");
  update::ReleaseStatement statement;
  ASSERT_TRUE(update::parseStatement(fileBytes(folder + "tesselRelease.txt"), statement));
  EXPECT_EQ(statement.installer, update::digestOf(folder + "marlInstall.exe"));
  EXPECT_GT(statement.installer.len, static_cast<std::int64_t>(fileBytes(testing_support::builtProgram("marlInstall.exe")).size()));
}

TEST_F(PublishSiteTest, Errors) {
  const std::string damagedKey = keys.write("damaged.key", std::string(128, '0') + "\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  };
  const std::string out = site.path();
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
    EXPECT_FALSE(files::isFile(site / "pc-spread-version-update/version/3.6.0.1/updates.txt")) << c.what;
  }
}

}  // namespace
