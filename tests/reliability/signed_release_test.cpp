// Signed releases against the attacks secure update systems are tested against, each run by the
// launcher built with the test release key against a release signed on loopback: nothing the
// operator did not sign is installed or run, every installed file stays old or becomes new, the
// run shows its box and ends with exit code 0.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "files/fileutil.h"
#include "files/md5.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "tests/reliability/update_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/release_test_key.h"
#include "tests/tools/publish_runner.h"
#include "tools/publish/verify.h"
#include "update/chunk_index.h"
#include "update/release_statement.h"
#include "update/run_log.h"

namespace reliability {
namespace {

using testing_support::builtProgram;
using testing_support::fileBytes;
using testing_support::TempDir;
using Behaviour = testing_support::HttpServer::Behaviour;

const char* const kFreshListBox = "box: 提示 | 获取升级配置文件失败！请检查网络后重试！";

update::SecretKey testKey() {
  update::SecretKey key;
  update::PublicKey ignored;
  EXPECT_TRUE(update::parseSecretKey(testing_support::kTestReleaseSecretKey, key, ignored));
  return key;
}

update::SecretKey otherKey() {
  update::SecretKey key;
  update::PublicKey ignored;
  EXPECT_TRUE(update::generateKeyPair(ignored, key));
  return key;
}

struct Signing {
  std::uint64_t serial = 100;
  std::int64_t validFor = 3600;  // seconds from now; negative: already expired
  update::SecretKey key = testKey();
};

class SignedReleaseTest : public UpdateFixture {
 protected:
  // Signs what `folder` of the site serves now: its list and its installer (when it has one).
  void sign(const std::string& folder = "r/", const Signing& signing = {}) {
    update::ReleaseStatement statement;
    statement.version = "3.6.0.0";
    statement.serial = signing.serial;
    statement.expires = static_cast<std::int64_t>(std::time(nullptr)) + signing.validFor;
    statement.list = update::digestOf(site / (folder + "tesselFiles.txt"));
    const std::string installer = site / (folder + "marlInstall.exe");
    statement.installer = files::isFile(installer) ? update::digestOf(installer) : update::digestOfText("");
    const std::string catalogue = site / (folder + update::kChunkCatalogueName);
    if (files::isFile(catalogue)) statement.chunks = update::digestOf(catalogue);
    const std::string text = update::formatStatement(statement);
    site.write(folder + update::kStatementName, text);
    site.write(folder + update::kSignatureName, update::signatureOf(text, signing.key));
  }

  // The fixture's publication, without a statement an earlier case left in the folder (which
  // would otherwise be listed as a game file).
  void publishUnsigned(const Files& files, const std::string& folder, bool withInstaller) {
    platform::removeFile(site / (folder + update::kStatementName));
    platform::removeFile(site / (folder + update::kSignatureName));
    publish(files, folder, withInstaller);
  }

  platform::ProcessResult runSigned() const {
    TempDir out;
    return platform::runProcess({builtProgram(std::string("Brannock-signed-test") + platform::kExecutableSuffix)},
                                out / "output.txt", 180000);
  }

  bool installerStarted() const { return files::isFile(d / "installer-started.txt"); }
  void keepSerial(std::uint64_t serial) { d.write(".release-serial", std::to_string(serial) + "\n"); }
};

TEST_F(SignedReleaseTest, AnUpdateIsTakenOnlyAsSigned) {
  struct Case {
    const char* what;
    std::function<void()> arrange;  // after the release in r/ is published and signed
    const char* failing;            // the game file that must keep its old bytes; null: none
    const char* box;                // null: the update completes
    const char* logged = nullptr;   // what the run's log says of the refusal
  };
  const Files old = release("a");
  const Files fresh = changed(old, {"data/f3.pak", "maps/sea reef.dat", "资源/角色.pak"});
  const std::vector<Case> cases = {
      {"the signed release", [] {}, nullptr, nullptr},
      {"a tampered file", [&] { site.write("r/data/f3.pak", "attacker's bytes"); }, "data/f3.pak", kDownloadBox},
      {"a tampered file listed with its own digest",
       [&] {
         Files tampered = fresh;
         tampered["data/f3.pak"] = "attacker's bytes";
         const std::string statement = fileBytes(site / "r/tesselRelease.txt");
         const std::string signature = fileBytes(site / "r/tesselRelease.sig");
         publishUnsigned(tampered, "r/", false);
         site.write("r/tesselRelease.txt", statement);
         site.write("r/tesselRelease.sig", signature);
       },
       nullptr, kFileListBox},
      {"a tampered list",
       [&] {
         std::string list = fileBytes(site / "r/tesselFiles.txt");
         site.write("r/tesselFiles.txt", list.substr(0, list.rfind('}')) + ", \"x\": 1}\n");
       },
       nullptr, kFileListBox},
      {"a statement signed by another key",
       [&] {
         sign("r/", Signing{100, 3600, otherKey()});
       },
       nullptr, kFileListBox, "is refused: the release statement is not signed by a trusted key"},
      {"an expired statement",
       [&] {
         sign("r/", Signing{100, -60});
       },
       nullptr, kFileListBox, "is refused: the release statement expired at "},
      {"an older serial than the installation has seen (rollback)", [&] { keepSerial(101); }, nullptr, kFileListBox,
       "is refused: the release statement's serial 100 is older than 101, already seen"},
      {"the statement of another release (mix-and-match)",
       [&] {
         publishUnsigned(changed(old, {"data/f5.pak"}), "c/", false);
         sign("c/", Signing{200});
         site.write("r/tesselRelease.txt", fileBytes(site / "c/tesselRelease.txt"));
         site.write("r/tesselRelease.sig", fileBytes(site / "c/tesselRelease.sig"));
       },
       nullptr, kFileListBox},
      {"no statement", [&] { platform::removeFile(site / "r/tesselRelease.txt"); }, nullptr, kFileListBox,
       "tesselRelease.txt -> 404"},
      {"an endless file list", [&] { server.on("/r/tesselFiles.txt", Behaviour::endless()); }, nullptr, kFileListBox},
      {"an endless statement", [&] { server.on("/r/tesselRelease.txt", Behaviour::endless()); }, nullptr, kFileListBox},
      {"an endless signature", [&] { server.on("/r/tesselRelease.sig", Behaviour::endless()); }, nullptr, kFileListBox},
      // Two bytes a second never trip the low-speed abort, and a mebibyte at that pace would
      // outlast the suite; the deadline of a capped transfer ends it, and the next pass gets the
      // statement.
      {"a statement trickling above the low-speed limit, once",
       [&] {
         server.on("/r/tesselRelease.txt", Behaviour::paced(2, std::chrono::milliseconds(1000))
                                               .withBody(std::string(std::size_t{1} << 20, ' '))
                                               .forFirst(1));
       },
       nullptr, nullptr},
      {"a mirror with a bad statement before the good one",
       [&] {
         publishUnsigned(fresh, "m/", false);
         sign("m/", Signing{100, 3600, otherKey()});
         serverList(filesUrl("m/") + "\n" + filesUrl() + "\n");
       },
       nullptr, nullptr},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.forgetAll();
    d.remove();
    publishUnsigned({}, "r/", false);
    prepare(old, fresh);
    sign();
    c.arrange();
    before = installed();
    const auto run = runSigned();
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0);
    if (c.box) {
      EXPECT_EQ(boxesOf(run), std::vector<std::string>{c.box}) << run.output;
      expectOldOrNew(c.failing ? c.failing : "");
      if (!c.failing) expectUnchanged();
      EXPECT_FALSE(files::isFile(clientRecord())) << "a refused release starts nothing";
    } else {
      EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
      expectUpdated();
    }
    expectNoPartials();
    if (c.logged) {
      const std::string log = files::readWholeFile(d / update::kRunLogName);
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

// A large changed file is built from its installed copy only with chunk indices the signed
// statement vouches for; indices it does not vouch for are left aside and the file comes whole.
TEST_F(SignedReleaseTest, ChunkIndicesAreUsedOnlyAsSigned) {
  Files old = release("a");
  std::string pack;
  for (int i = 0; pack.size() < (6u << 20); ++i)
    pack += "block " + std::to_string(i * 7919 % 100003) + " of the pack\n";
  old["pack.bin"] = pack;
  Files fresh = old;
  fresh["pack.bin"] = pack.substr(0, pack.size() / 2) + std::string(100000, 'n') + pack.substr(pack.size() / 2);
  struct Case {
    const char* what;
    std::function<void()> arrange;  // after the indices are published and the release signed
    int rangeRequests;
  };
  const std::vector<Case> cases = {
      {"indices the statement vouches for", [] {}, 1},
      {"a catalogue changed after signing",
       [&] { site.write("r/tesselChunks.txt", fileBytes(site / "r/tesselChunks.txt") + "\n"); }, 0},
      {"a catalogue the statement does not name",
       [&] {
         const std::string catalogue = fileBytes(site / "r/tesselChunks.txt");
         platform::removeFile(site / "r/tesselChunks.txt");
         sign();
         site.write("r/tesselChunks.txt", catalogue);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.forgetAll();
    server.clearLog();
    server.setRanges(testing_support::HttpServer::Ranges::honoured);
    // What the last case published beside the release would otherwise be listed as game files.
    for (const char* name : {update::kStatementName, update::kSignatureName, update::kChunkCatalogueName}) {
      platform::removeFile(site / (std::string("r/") + name));
    }
    std::filesystem::remove_all(std::filesystem::u8path(site / "r/tesselChunks"));
    prepare(old, fresh);
    publishChunkIndex("pack.bin");
    ASSERT_FALSE(HasFatalFailure());
    sign();
    c.arrange();
    const auto run = runSigned();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
    expectUpdated();
    int ranged = 0;
    for (const auto& request : server.requests()) {
      if (request.target.rfind("/r/pack.bin?", 0) == 0 && !request.header("Range").empty()) ++ranged;
    }
    EXPECT_EQ(ranged, c.rangeRequests);
  }
}

TEST_F(SignedReleaseTest, TheInstallerRunsOnlyAsSigned) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* box;  // null: the installer runs
  };
  const Files files = release("a");
  const std::vector<Case> cases = {
      {"the signed installer", [] {}, nullptr},
      {"a tampered installer of the signed length",
       [&] {
         std::string bytes = fileBytes(site / "r/marlInstall.exe");
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
         site.write("r/marlInstall.exe", bytes);
       },
       kDownloadBox},
      {"another program as the installer",
       [&] { site.write("r/marlInstall.exe", fileBytes(builtProgram("Tessel.exe"))); }, kDownloadBox},
      {"an endless installer", [&] { server.on("/r/marlInstall.exe", Behaviour::endless()); }, kDownloadBox},
      {"an empty file list of another signer with any installer",
       [&] {
         site.write("r/tesselFiles.txt", "{}");
         site.write("r/marlInstall.exe", fileBytes(builtProgram("Tessel.exe")));
         sign("r/", Signing{100, 3600, otherKey()});
       },
       kFreshListBox},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.forgetAll();
    d.remove();
    publishUnsigned(files, "r/", true);
    serverList(filesUrl() + "\n");
    sign();
    c.arrange();
    const auto run = runSigned();
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0);
    if (c.box) {
      EXPECT_EQ(boxesOf(run), std::vector<std::string>{c.box}) << run.output;
      EXPECT_FALSE(installerStarted());
      EXPECT_FALSE(files::isFile(d / "marlInstall.exe")) << "a refused installer is not left to be started";
    } else {
      EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
      // The installer goes on after the launcher has ended; it is done when its log says so
      // (and only then lets go of its own file, which the next case removes).
      EXPECT_TRUE(
          testing_support::eventually([&] { return files::readWholeFile(d / "R").find("done") != std::string::npos; }));
      EXPECT_TRUE(installerStarted());
      EXPECT_TRUE(holds(files));
    }
    expectNoPartials();
  }
}

// Rollback over two runs: once a release is taken, an older signed one is refused, also when one
// of the two places the serial is kept in was deleted or damaged.
TEST_F(SignedReleaseTest, ASeenSerialKeepsOlderReleasesOut) {
  struct Case {
    const char* what;
    std::function<void()> arrange;  // after the first run took serial 300
  };
  const std::string profileSerial = platform::userStateFolder() + platform::kPathSeparator + update::kProfileSerialName;
  const std::vector<Case> cases = {
      {"both places kept", [] {}},
      {"the installation's file deleted", [&] { platform::removeFile(d / ".release-serial"); }},
      {"the installation's file emptied", [&] { d.write(".release-serial", ""); }},
      {"the installation's file damaged", [&] { d.write(".release-serial", "3x0\n"); }},
      {"the user's copy deleted", [&] { platform::removeFile(profileSerial); }},
  };
  const Files old = release("a");
  const Files fresh = changed(old, {"data/f3.pak"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.remove();
    publishUnsigned({}, "r/", false);
    prepare(old, fresh);
    sign("r/", Signing{300});
    auto run = runSigned();
    EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
    expectUpdated();
    EXPECT_EQ(fileBytes(d / ".release-serial"), "300\n");
    EXPECT_EQ(fileBytes(profileSerial), "300\n");

    // The server goes back to the older release, signed properly in its day.
    c.arrange();
    publishUnsigned(old, "r/", false);
    sign("r/", Signing{299});
    before = installed();
    run = runSigned();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(boxesOf(run), std::vector<std::string>{kFileListBox}) << run.output;
    expectUnchanged();
  }
}

// An operator's releases with brannock-publish, taken by the launcher: a site made and checked,
// a tampered file found, a statement about to expire renewed, a roll-back by publishing the
// older release again, and a staged rollout at 0 % and 100 %. The same checks over HTTP as on disk.
class OperatorTest : public SignedReleaseTest {
 protected:
  void SetUp() override {
    keyFile = keys.write("release.key", std::string(testing_support::kTestReleaseSecretKey) + "\n");
    std::vector<update::PublicKey> halves;
    ASSERT_TRUE(update::parsePublicKeys(std::string(testing_support::kTestReleaseSecretKey).substr(64), halves));
    publicKey = update::hexOf(halves[0].data(), halves[0].size());
  }

  // Writes `files` as a release folder and publishes it into the served site.
  void publishRelease(const Files& files, const std::vector<std::string>& extra) {
    TempDir dir;
    for (const auto& [path, content] : files) dir.write(path, content);
    std::vector<std::string> args = {
        "site",      dir.path(), "--key",          keyFile,  "-o",
        site.path(), "--server", server.baseUrl(), "--stub", builtProgram("marlInstall.exe")};
    args.insert(args.end(), extra.begin(), extra.end());
    const publish_testing::Result r = publish_testing::publish(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  publish_testing::Result verify(const std::string& target, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"verify", target, "--key", publicKey};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish_testing::publish(args);
  }
  std::uint64_t keptSerial() const { return std::stoull("0" + fileBytes(d / ".release-serial")); }
  std::string folderUrl(const std::string& folder) const {
    return server.baseUrl() + "/pc-spread-version-update/files/" + folder + "/";
  }

  TempDir keys;
  std::string keyFile, publicKey;
};

TEST_F(OperatorTest, ReleasesArePublishedCheckedRenewedRolledBackAndRolledOut) {
  Files old = release("a");
  Files fresh = changed(old, {"data/f3.pak", "maps/sea reef.dat"});
  fresh["VERSION"] = "3.6.0.1\n";
  install(old);
  const std::string folder = site / "pc-spread-version-update/files/3.6.0.1/";

  // Made for three days: a launcher takes it, verify warns.
  publishRelease(fresh, {"--from", "3.6.0.0", "--valid-days", "3"});
  for (const std::string& target : {site.path(), folderUrl("3.6.0.1")}) {
    SCOPED_TRACE(target);
    const auto r = verify(target);
    EXPECT_EQ(r.code, kSiteExpiresSoon) << r.out << r.err;
    EXPECT_NE(r.out.find("expires: "), std::string::npos) << r.out;
    EXPECT_EQ(verify(target, {"--warn-days", "2"}).code, 0);
  }

  // A file changed on the server: verify names it, on disk and over HTTP.
  const std::string original = fileBytes(folder + files::withNativeSeparators("data/f3.pak"));
  std::string tampered = original;
  tampered[0] = static_cast<char>(tampered[0] ^ 1);
  site.write("pc-spread-version-update/files/3.6.0.1/data/f3.pak", tampered);
  for (const std::string& target : {site.path(), folderUrl("3.6.0.1")}) {
    SCOPED_TRACE(target);
    const auto r = verify(target);
    EXPECT_EQ(r.code, kSiteInvalid) << r.out;
    EXPECT_NE(r.out.find("data/f3.pak"), std::string::npos) << r.out;
  }
  site.write("pc-spread-version-update/files/3.6.0.1/data/f3.pak", original);

  // Renewed: a new serial and expiry, nothing else; the launcher takes the release.
  update::ReleaseStatement made;
  ASSERT_TRUE(update::parseStatement(fileBytes(folder + "tesselRelease.txt"), made));
  auto renewed = publish_testing::publish({"renew", site.path(), "--key", keyFile});
  ASSERT_EQ(renewed.code, 0) << renewed.out << renewed.err;
  update::ReleaseStatement current;
  ASSERT_TRUE(update::parseStatement(fileBytes(folder + "tesselRelease.txt"), current));
  EXPECT_GT(current.serial, made.serial);
  EXPECT_EQ(verify(folderUrl("3.6.0.1")).code, 0);
  auto run = runSigned();
  EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
  EXPECT_TRUE(holds(fresh));
  EXPECT_EQ(keptSerial(), current.serial);

  // Rolled back: the older release published again, with a higher serial, for the version now
  // installed.
  publishRelease(old, {"--from", "3.6.0.1"});
  EXPECT_EQ(verify(site.path()).code, 0);
  run = runSigned();
  EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
  EXPECT_TRUE(holds(old));
  EXPECT_GT(keptSerial(), current.serial);

  // Rolled out to nobody: the launcher passes over the new folder and takes the release it has
  // from the next line of updates.txt.
  Files next = changed(old, {"data/f5.pak"});
  next["VERSION"] = "3.6.0.2\n";
  publishRelease(next, {"--from", "3.6.0.0", "--rollout", "0", "--fallback", folderUrl("3.6.0.0")});
  EXPECT_EQ(verify(site.path()).code, 0);
  const std::uint64_t beforeRollout = keptSerial();
  run = runSigned();
  EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
  EXPECT_TRUE(holds(old));
  EXPECT_EQ(keptSerial(), beforeRollout);

  // Renewed to everyone: the same folder, re-signed only, is taken.
  renewed =
      publish_testing::publish({"renew", site.path(), "--key", keyFile, "--folder", "3.6.0.2", "--rollout", "100"});
  ASSERT_EQ(renewed.code, 0) << renewed.out << renewed.err;
  run = runSigned();
  EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
  EXPECT_TRUE(holds(next));
  EXPECT_GT(keptSerial(), beforeRollout);
  expectNoPartials();
}

// The kept serial holds over its whole range: one near the top is no serial of zero, which would
// let any older release back in. It is written to a new file and moved into place, never through
// whatever sits at a name beside it.
TEST_F(SignedReleaseTest, TheKeptSerialHoldsOverItsWholeRangeAndIsNeverWrittenThroughALink) {
  const Files old = release("a");
  const Files fresh = changed(old, {"data/f3.pak"});
  for (const std::uint64_t kept : {std::uint64_t{18446744073709551610u}, std::uint64_t{18446744073709551615u}}) {
    SCOPED_TRACE(kept);
    d.remove();
    publishUnsigned({}, "r/", false);
    prepare(old, fresh);
    sign("r/", Signing{18446744073709551609u});
    keepSerial(kept);
    before = installed();
    const auto run = runSigned();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(boxesOf(run), std::vector<std::string>{kFileListBox}) << run.output;
    expectUnchanged();
  }

  d.remove();
  publishUnsigned({}, "r/", false);
  prepare(old, fresh);
  sign("r/", Signing{18446744073709551615u});
  keepSerial(300);
  TempDir outside;
  const std::string victim = outside.write("victim.txt", "the player's file");
  std::error_code linked;
  std::filesystem::create_symlink(std::filesystem::u8path(victim), std::filesystem::u8path(d / ".release-serial.new"),
                                  linked);
  if (linked) GTEST_SKIP() << "this system makes no links here: " << linked.message();
  const auto run = runSigned();
  EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
  expectUpdated();
  EXPECT_EQ(fileBytes(victim), "the player's file");
  EXPECT_EQ(fileBytes(d / ".release-serial"), "18446744073709551615\n");
}

}  // namespace
}  // namespace reliability
