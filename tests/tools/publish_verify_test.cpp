// brannock-publish verify and renew on a site directory: what a launcher would say of it, and a
// new statement for a release that still holds. Over HTTP they run in the signed-release suite,
// beside the launcher.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "files/fileutil.h"
#include "platform/fs.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/publish_runner.h"
#include "tools/publish/verify.h"
#include "update/chunk_index.h"
#include "update/release_statement.h"

namespace {

using publish_testing::publish;
using publish_testing::Result;
using testing_support::fileBytes;
using testing_support::TempDir;

// Each test starts with a release and a key pair but no site: tests call makeSite themselves, with
// the options they need, then alter the published folder and see what verify or renew makes of it.
class PublishVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release.write("VERSION", "3.6.0.1\n");
    release.write("Tessel.exe", "MZ client");
    release.write("资源/角色 1.pak", "角色");
    // A file large enough for a chunk index.
    std::string pack;
    // Grows the text to at least 5242880 bytes, the same on every run. Line numbers jump about (0,
    // 7919, ..., and for i = 13, 102947 % 100003 = 2944) and repeat only after 100003 lines. A
    // line has at most 13 bytes, so i passes 400000 and i * 7919 goes beyond 32 bits; that is why
    // i is a long long.
    for (long long i = 0; pack.size() < (5u << 20); ++i) pack += "block " + std::to_string(i * 7919 % 100003) + "\n";
    release.write("pack.bin", pack);
    installer = keys.write("marlInstall.exe", "MZ installer");
    secretKey = keys / "release.key";
    publicKeyFile = keys / "release.pub";
    ASSERT_EQ(publish({"keygen", secretKey, publicKeyFile}).code, 0);
  }

  // The extra options go after a complete command. The result is handed back unchecked, so the
  // caller has to look at its code.
  Result makeSite(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"site",     release.path(),     "--key",       secretKey, "-o", site.path(),
                                     "--server", "http://a.example", "--installer", installer};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  }
  std::string folder(const std::string& relative = "") const {
    return site / ("pc-spread-version-update/files/3.6.0.1/" + relative);
  }
  // EXPECT, not ASSERT, because ASSERT returns without a value and can't be used in a function
  // that has to return one. If parsing fails the test is marked failed and the caller gets a
  // statement that may not be filled in.
  update::ReleaseStatement statement() const {
    update::ReleaseStatement read;
    EXPECT_TRUE(update::parseStatement(fileBytes(folder("tesselRelease.txt")), read));
    return read;
  }
  // Signs `s` in place of the folder's statement, as a careless hand would.
  void resign(const update::ReleaseStatement& s) {
    update::SecretKey key;
    update::PublicKey ignored;
    ASSERT_TRUE(update::parseSecretKey(fileBytes(secretKey), key, ignored));
    // One string is both written and signed, so the signature matches the file's bytes whatever
    // the fields say; verify then has to object to the fields themselves.
    const std::string text = update::formatStatement(s);
    ASSERT_TRUE(platform::writeWholeFile(folder("tesselRelease.txt"), text));
    ASSERT_TRUE(platform::writeWholeFile(folder("tesselRelease.sig"), update::signatureOf(text, key)));
  }

  TempDir release, keys, site;
  std::string secretKey, publicKeyFile, installer;
};

TEST_F(PublishVerifyTest, VerifySaysWhatALauncherWouldDo) {
  struct Case {
    const char* what;
    std::function<void()> arrange;  // after a site valid for 30 days is made
    std::vector<std::string> options;
    int code;
    const char* says;  // in the report
  };
  TempDir other;
  ASSERT_EQ(publish({"keygen", other / "other.key", other / "other.pub"}).code, 0);
  // The altered program and installer keep their lengths, 9 and 12 bytes, so their size can't give
  // them away and the digests have to. The sample row counts 4 because the release holds four
  // files; the warning row asks for 31 days against a statement valid for 30.
  const std::vector<Case> cases = {
      {"a whole site", [] {}, {}, 0, "ok"},
      {"a sample of the files", [] {}, {"--sample", "1"}, 0, "1 of 4 checked"},
      {"a tampered file",
       [&] { site.write("pc-spread-version-update/files/3.6.0.1/Tessel.exe", "MZ clienT"); },
       {},
       kSiteInvalid,
       "Tessel.exe: its MD5 differs"},
      {"a missing file",
       [&] { platform::removeFile(folder(files::withNativeSeparators("资源/角色 1.pak"))); },
       {},
       kSiteInvalid,
       "资源/角色 1.pak: missing"},
      {"a tampered installer",
       [&] { site.write("pc-spread-version-update/files/3.6.0.1/marlInstall.exe", "MZ other!!!!"); },
       {},
       kSiteInvalid,
       "marlInstall.exe: does not match"},
      {"a tampered chunk index",
       [&] {
         // The index file's name is not fixed here; it is worked out from the catalogue entry, so
         // the catalogue has to be read first.
         std::vector<update::CatalogueEntry> entries;
         ASSERT_TRUE(update::parseChunkCatalogue(fileBytes(folder("tesselChunks.txt")), entries));
         const std::string index = folder(files::withNativeSeparators(update::chunkIndexName(entries.at(0))));
         std::string bytes = fileBytes(index);
         // Flipping the lowest bit changes the last byte whatever it was and keeps the file's
         // length.
         bytes.back() = static_cast<char>(bytes.back() ^ 1);
         ASSERT_TRUE(platform::writeWholeFile(index, bytes));
       },
       {},
       kSiteInvalid,
       "the chunk index of pack.bin"},
      {"a tampered block index",
       [&] {
         std::vector<update::CatalogueEntry> entries;
         ASSERT_TRUE(update::parseChunkCatalogue(fileBytes(folder("tesselChunks.txt")), entries));
         const auto blocks = update::indicesByPath(entries).at("pack.bin").blocks;
         // Checked before the pointer is followed below. A fatal failure here leaves only the
         // lambda; the loop goes on to run verify, and the test is still marked failed.
         ASSERT_NE(blocks, nullptr);
         const std::string index = folder(files::withNativeSeparators(update::chunkIndexName(*blocks)));
         std::string bytes = fileBytes(index);
         bytes.back() = static_cast<char>(bytes.back() ^ 1);
         ASSERT_TRUE(platform::writeWholeFile(index, bytes));
       },
       {},
       kSiteInvalid,
       "the block index of pack.bin"},
      {"a changed list",
       [&] { site.write("pc-spread-version-update/files/3.6.0.1/tesselFiles.txt", "{}"); },
       {},
       kSiteInvalid,
       "tesselFiles.txt: does not match"},
      {"another operator's key", [] {}, {"--key", "OTHER"}, kSiteInvalid, "not signed by a trusted key"},
      {"two signatures asked of one", [] {}, {"--threshold", "2"}, kSiteInvalid, "not signed by 2 trusted keys"},
      {"expiring within the warning's days",
       [] {},
       {"--warn-days", "31"},
       kSiteExpiresSoon,
       "warning: the statement expires"},
      {"expired",
       [&] {
         update::ReleaseStatement s = statement();
         // A minute in the past, signed again with the right key, so that the expiry is the one
         // thing wrong with the statement.
         s.expires = static_cast<std::int64_t>(std::time(nullptr)) - 60;
         resign(s);
       },
       {},
       kSiteInvalid,
       "expired at"},
      {"a listed name no launcher can take",
       [&] {
         const std::string list =
             "{\"assets\": {\"what?\": {\"path\": \"what?\", \"len\": 1, \"md5\": "
             "\"0cc175b9c0f1b6a831c399e269772661\", \"timestamp\": 1}}}\n";
         site.write("pc-spread-version-update/files/3.6.0.1/tesselFiles.txt", list);
         // The new list gets its own digest and a new signature. Without them verify would stop at
         // a list that does not match the statement, and the name in it would not be what is
         // reported.
         update::ReleaseStatement s = statement();
         s.list = update::digestOfText(list);
         resign(s);
       },
       {},
       kSiteInvalid,
       "\"what?\": a launcher can't take this name"},
      {"not a site",
       [&] { std::filesystem::remove_all(std::filesystem::u8path(site / "pc-spread-version-update")); },
       {},
       2,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row starts from a newly made site, so the damage done by one row can't decide the
    // result of the next.
    std::filesystem::remove_all(std::filesystem::u8path(site / "pc-spread-version-update"));
    Result made = makeSite();
    ASSERT_EQ(made.code, 0) << made.err;
    c.arrange();
    std::vector<std::string> args = {"verify", site.path()};
    bool keyGiven = false;
    for (const std::string& option : c.options) {
      // "OTHER" in a row stands for the path of the second public key and is replaced here. Rows
      // without it get the right key added after the loop, so verify is given one key either way.
      keyGiven = keyGiven || option == "OTHER";
      args.push_back(option == "OTHER" ? other / "other.pub" : option);
    }
    if (!keyGiven) args.insert(args.end(), {"--key", publicKeyFile});
    Result r = publish(args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

TEST_F(PublishVerifyTest, RenewSignsTheSameReleaseAnewInPlace) {
  // Three days lie inside the default warning time, so verify answers kSiteExpiresSoon at first;
  // after a renewal for 20 days the same command has to answer 0.
  ASSERT_EQ(makeSite({"--valid-days", "3", "--rollout", "5"}).code, 0);
  Result soon = publish({"verify", site.path(), "--key", publicKeyFile});
  EXPECT_EQ(soon.code, kSiteExpiresSoon) << soon.out;
  const update::ReleaseStatement before = statement();
  const std::string list = fileBytes(folder("tesselFiles.txt"));

  Result r = publish({"renew", site.path(), "--key", secretKey, "--days", "20"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  update::ReleaseStatement after = statement();
  EXPECT_GT(after.serial, before.serial);
  // The expiry is counted from the moment of renewal, a little before this clock reading, so 19
  // days instead of 20 leaves a day for the run.
  EXPECT_GT(after.expires, static_cast<std::int64_t>(std::time(nullptr)) + 19 * 24 * 3600);
  EXPECT_EQ(after.list, before.list);
  EXPECT_EQ(after.installer, before.installer);
  EXPECT_EQ(after.chunks, before.chunks);
  EXPECT_EQ(after.rolloutPercent, 5);
  EXPECT_EQ(after.rolloutSeed, before.rolloutSeed) << "the same devices stay inside";
  EXPECT_EQ(fileBytes(folder("tesselFiles.txt")), list);
  EXPECT_EQ(publish({"verify", site.path(), "--key", publicKeyFile}).code, 0);

  // The share grows by renewal; 100 % goes back to the form without a rollout.
  ASSERT_EQ(publish({"renew", site.path(), "--key", secretKey, "--rollout", "50"}).code, 0);
  EXPECT_EQ(statement().rolloutPercent, 50);
  EXPECT_EQ(statement().rolloutSeed, before.rolloutSeed);
  ASSERT_EQ(publish({"renew", site.path(), "--key", secretKey, "--rollout", "100"}).code, 0);
  EXPECT_EQ(statement().rolloutPercent, -1);

  // An expired statement is what renewing is for.
  update::ReleaseStatement expired = statement();
  expired.expires = static_cast<std::int64_t>(std::time(nullptr)) - 3600;
  // The serial is left as it was, so the renewed statement below has to exceed the one that ran
  // out.
  resign(expired);
  r = publish({"renew", site.path(), "--key", secretKey});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_GT(statement().serial, expired.serial);
}

TEST_F(PublishVerifyTest, RenewRefusesWhatNoLongerHolds) {
  TempDir other;
  ASSERT_EQ(publish({"keygen", other / "other.key"}).code, 0);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> args;
    int code;
  };
  // kSiteInvalid is for a release or signature that doesn't hold, 2 for a command that can't be
  // carried out as given: an absent folder or a missing key.
  const std::vector<Case> cases = {
      {"a file changed since signing",
       [&] { site.write("pc-spread-version-update/files/3.6.0.1/Tessel.exe", "MZ other"); },
       {"renew", site.path(), "--key", secretKey},
       kSiteInvalid},
      {"a key that did not sign it", [] {}, {"renew", site.path(), "--key", other / "other.key"}, kSiteInvalid},
      {"a folder that is not there", [] {}, {"renew", site.path(), "--key", secretKey, "--folder", "9.9"}, 2},
      {"no key", [] {}, {"renew", site.path()}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(std::filesystem::u8path(site / "pc-spread-version-update"));
    ASSERT_EQ(makeSite().code, 0);
    // Read before the row does its damage and compared after the refusal, so a statement signed
    // again by mistake would show.
    const std::string text = fileBytes(folder("tesselRelease.txt"));
    const std::string signature = fileBytes(folder("tesselRelease.sig"));
    c.arrange();
    Result r = publish(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_EQ(fileBytes(folder("tesselRelease.txt")), text);
    EXPECT_EQ(fileBytes(folder("tesselRelease.sig")), signature);
  }
}

// Names with the characters an address gives a meaning of its own, served over HTTP: verify asks
// for every file as a launcher does, and each must arrive as listed, byte for byte.
TEST_F(PublishVerifyTest, NamesAnAddressGivesAMeaningToArriveByteForByte) {
  // Each name would go astray if put into an address as it stands: '#' would cut a#b.pak short,
  // %41.pak would be decoded to A.pak and literal%20.pak would get a blank.
  const std::vector<std::string> names = {"a#b.pak",    "50%.pak",        "%41.pak",          "literal%20.pak",
                                          "a+b.pak",    "x&y;z=1,2.pak",  "it's (1) [2].pak", "资源/角色 #2.pak",
                                          "tilde~.pak", "at@dollar$!.pak"};
  // The content repeats the name, so a file served in place of another has a different MD5 and
  // fails verify.
  for (const std::string& name : names) release.write(name, "bytes of " + name);
  Result made = makeSite();
  ASSERT_EQ(made.code, 0) << made.err;
  testing_support::HttpServer server(site.path());
  Result checked =
      publish({"verify", server.baseUrl() + "/pc-spread-version-update/files/3.6.0.1/", "--key", publicKeyFile});
  EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
  // The count is looked up by the plain name, not its percent-encoded form. Exactly 1 means that
  // every file was asked for, and none a second time.
  for (const std::string& name : names)
    EXPECT_EQ(server.hits("/pc-spread-version-update/files/3.6.0.1/" + name), 1) << name;
}

}  // namespace
