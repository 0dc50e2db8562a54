#include "update/release_statement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "tests/support/release_test_key.h"
#include "tests/support/temp_dir.h"

using namespace update;
using testing_support::TempDir;

namespace {

SecretKey testSecretKey() {
  std::vector<PublicKey> halves;
  const std::string hex = testing_support::kTestReleaseSecretKey;
  EXPECT_TRUE(parsePublicKeys(hex.substr(0, 64) + " " + hex.substr(64), halves));
  SecretKey key{};
  std::copy(halves[0].begin(), halves[0].end(), key.begin());
  std::copy(halves[1].begin(), halves[1].end(), key.begin() + 32);
  return key;
}

PublicKey testPublicKey() {
  std::vector<PublicKey> keys;
  EXPECT_TRUE(parsePublicKeys(std::string(testing_support::kTestReleaseSecretKey).substr(64), keys));
  return keys.at(0);
}

ReleaseStatement sample() {
  ReleaseStatement s;
  s.version = "3.6.0.1";
  s.serial = 7;
  s.expires = 2000000000;
  s.list = digestOfText("{}");
  s.installer = digestOfText("installer");
  return s;
}

}  // namespace

TEST(ReleaseStatement, FormatsAndReadsBack) {
  const ReleaseStatement s = sample();
  const std::string text = formatStatement(s);
  EXPECT_EQ(text.substr(0, 19), "brannock-release 1\n");
  ReleaseStatement read;
  ASSERT_TRUE(parseStatement(text, read));
  EXPECT_EQ(read.version, s.version);
  EXPECT_EQ(read.serial, s.serial);
  EXPECT_EQ(read.expires, s.expires);
  EXPECT_EQ(read.list, s.list);
  EXPECT_EQ(read.installer, s.installer);
  EXPECT_EQ(read.chunks.len, -1) << "a release without chunk indices";
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << "keeps the six-line form";

  ReleaseStatement chunked = s;
  chunked.chunks = digestOfText("brannock-chunk-catalogue 1\n");
  const std::string seven = formatStatement(chunked);
  EXPECT_EQ(seven, text + "chunks " + std::to_string(chunked.chunks.len) + " " + chunked.chunks.sha256 + "\n");
  ASSERT_TRUE(parseStatement(seven, read));
  EXPECT_EQ(read.chunks, chunked.chunks);
  EXPECT_FALSE(parseStatement(seven + "chunks 1 " + chunked.chunks.sha256 + "\n", read)) << "one catalogue at most";
  EXPECT_FALSE(parseStatement(text + "indices 1 " + chunked.chunks.sha256 + "\n", read)) << "no other seventh line";
}

// Only the one spelling formatStatement writes is a statement: a signed text means one thing.
TEST(ReleaseStatement, RefusesEveryOtherForm) {
  const std::string good = formatStatement(sample());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string sha = sample().list.sha256;
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"no final line end", good.substr(0, good.size() - 1)},
      {"carriage returns", replaced("\n", "\r\n")},
      {"other format", replaced("brannock-release 1", "brannock-release 2")},
      {"extra line", good + "note x\n"},
      {"missing line", replaced("serial 7\n", "")},
      {"lines swapped", replaced("serial 7\nexpires 2000000000", "expires 2000000000\nserial 7")},
      {"signed serial", replaced("serial 7", "serial +7")},
      {"leading zero", replaced("serial 7", "serial 07")},
      {"serial too large", replaced("serial 7", "serial 18446744073709551616")},
      {"negative expiry", replaced("expires 2000000000", "expires -1")},
      {"negative list length", replaced("list 2 ", "list -2 ")},
      {"upper-case digest", replaced(sha, std::string(64, 'A'))},
      {"short digest", replaced(sha, sha.substr(1))},
      {"blank in version", replaced("version 3.6.0.1", "version 3.6 0.1")},
      {"two blanks", replaced("version 3.6.0.1", "version  3.6.0.1")},
      {"oversized", good.substr(0, good.size() - 1) + std::string(kStatementCap, ' ') + "\n"},
  };
  for (const auto& [what, text] : cases) {
    ReleaseStatement read;
    EXPECT_FALSE(parseStatement(text, read)) << what;
  }
}

TEST(ReleaseStatement, PublicKeyLists) {
  const std::string a(64, 'a'), b(64, 'B');
  const std::pair<std::string, size_t> good[] = {{"", 0}, {a, 1}, {a + ";" + b, 2}, {a + ", " + b + "\n", 2}};
  for (const auto& [text, count] : good) {
    std::vector<PublicKey> keys;
    EXPECT_TRUE(parsePublicKeys(text, keys)) << text;
    EXPECT_EQ(keys.size(), count) << text;
  }
  for (const std::string& text : {a.substr(1), a + "0", a + ";xyz", std::string(64, 'g')}) {
    std::vector<PublicKey> keys;
    EXPECT_FALSE(parsePublicKeys(text, keys)) << text;
    EXPECT_TRUE(keys.empty());
  }
}

TEST(ReleaseStatement, SignaturesVerifyOnlyForTheirKeyAndText) {
  const std::string text = formatStatement(sample());
  const std::string signature = signatureOf(text, testSecretKey());
  ASSERT_EQ(signature.size(), 129u);
  PublicKey otherPublic;
  SecretKey otherSecret;
  ASSERT_TRUE(generateKeyPair(otherPublic, otherSecret));

  EXPECT_TRUE(verifySignature(text, signature, {testPublicKey()}));
  // Rotation: any of the built-in keys may have signed.
  EXPECT_TRUE(verifySignature(text, signature, {otherPublic, testPublicKey()}));
  EXPECT_FALSE(verifySignature(text, signature, {otherPublic}));
  EXPECT_FALSE(verifySignature(text, signature, {}));
  EXPECT_FALSE(verifySignature(text + " ", signature, {testPublicKey()}));
  EXPECT_FALSE(verifySignature(text, signatureOf(text, otherSecret), {testPublicKey()}));
  std::string flipped = signature;
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  EXPECT_FALSE(verifySignature(text, flipped, {testPublicKey()}));
  EXPECT_FALSE(verifySignature(text, signature.substr(2), {testPublicKey()}));
  // The all-zero key, which a malformed key list becomes, verifies nothing.
  EXPECT_FALSE(verifySignature(text, signature, {PublicKey{}}));
}

TEST(ReleaseStatement, RefusalsSayWhy) {
  const SecretKey key = testSecretKey();
  const std::vector<PublicKey> keys{testPublicKey()};
  const ReleaseStatement good = sample();
  auto signedText = [&](const ReleaseStatement& s) { return formatStatement(s); };
  ReleaseStatement expired = good;
  expired.expires = 1000;
  struct Case {
    const char* what;
    std::string text;
    std::string signature;
    std::uint64_t highestSerial;
    const char* reason;  // empty: accepted
  };
  const std::string text = signedText(good);
  const Case cases[] = {
      {"good", text, signatureOf(text, key), 0, ""},
      {"same serial again", text, signatureOf(text, key), 7, ""},
      {"older serial", text, signatureOf(text, key), 8, "older than 8"},
      {"expired", signedText(expired), signatureOf(signedText(expired), key), 0, "expired"},
      {"no signature", text, "", 0, "not signed by a trusted key"},
      {"signed malformed text", "hello\n", signatureOf("hello\n", key), 0, "malformed"},
  };
  for (const Case& c : cases) {
    ReleaseStatement accepted;
    const std::string reason = refusalOf(c.text, c.signature, keys, 1700000000, c.highestSerial, accepted);
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(reason, "") << c.what;
      EXPECT_EQ(accepted.serial, 7u) << c.what;
    } else {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    }
  }
}

TEST(ReleaseStatement, FileDigestIsLengthAndSha256) {
  TempDir dir;
  const std::string path = dir.write("a.bin", "abc");
  const FileDigest digest = digestOf(path);
  EXPECT_EQ(digest.len, 3);
  EXPECT_EQ(digest.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest, digestOfText("abc"));
  EXPECT_EQ(digestOf(dir / "missing").len, -1);
  EXPECT_EQ(digestOfText("").sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ReleaseStatement, ARolloutIsOneMoreLineAfterTheChunks) {
  ReleaseStatement s = sample();
  const std::string plain = formatStatement(s);
  s.rolloutPercent = 5;
  s.rolloutSeed = 1797400000;
  const std::string staged = formatStatement(s);
  EXPECT_EQ(staged, plain + "rollout 5 1797400000\n");
  ReleaseStatement read;
  ASSERT_TRUE(parseStatement(staged, read));
  EXPECT_EQ(read.rolloutPercent, 5);
  EXPECT_EQ(read.rolloutSeed, 1797400000u);
  ASSERT_TRUE(parseStatement(plain, read));
  EXPECT_EQ(read.rolloutPercent, -1) << "a statement without the line is for every device";

  s.chunks = digestOfText("brannock-chunk-catalogue 1\n");
  const std::string chunksLine = "chunks " + std::to_string(s.chunks.len) + " " + s.chunks.sha256 + "\n";
  ASSERT_TRUE(parseStatement(formatStatement(s), read));
  EXPECT_EQ(read.chunks, s.chunks);
  EXPECT_EQ(read.rolloutPercent, 5);
  const std::string malformed[] = {
      plain + "rollout 5 1797400000\n" + chunksLine,  // out of order
      plain + "rollout 101 1\n",
      plain + "rollout 05 1\n",
      plain + "rollout 5\n",
      plain + "rollout 5 1 2\n",
      plain + "rollout 5 1\nrollout 5 1\n",
  };
  for (const std::string& text : malformed) EXPECT_FALSE(parseStatement(text, read)) << text;
}

// A threshold counts distinct trusted keys among the signature file's lines.
TEST(ReleaseStatement, SignersAreCountedOncePerKey) {
  const std::string text = formatStatement(sample());
  const SecretKey first = testSecretKey();
  PublicKey secondPublic, thirdPublic;
  SecretKey second, third;
  ASSERT_TRUE(generateKeyPair(secondPublic, second));
  ASSERT_TRUE(generateKeyPair(thirdPublic, third));
  const std::vector<PublicKey> keys{testPublicKey(), secondPublic};
  const std::string a = signatureOf(text, first), b = signatureOf(text, second), c = signatureOf(text, third);
  std::string upper = a;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char ch) { return static_cast<char>(std::toupper(ch)); });
  struct Case {
    const char* what;
    std::string signature;
    int signers;  // -1: not a signature file
  };
  const Case cases[] = {
      {"one line", a, 1},
      {"one line without its end", a.substr(0, 128), 1},
      {"upper-case digits", upper, 1},
      {"a CRLF line end", a.substr(0, 128) + "\r\n", 1},
      {"two keys", a + b, 2},
      {"two keys, CRLF", a.substr(0, 128) + "\r\n" + b.substr(0, 128) + "\r\n", 2},
      {"the same key twice", a + a, 1},
      {"an untrusted key beside a trusted one", c + a, 1},
      {"an untrusted key alone", c, 0},
      {"an empty line between", a + "\n" + b, -1},
      {"a line that is no signature", a + "hello\n", -1},
      {"nothing", "", -1},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(signerCount(text, k.signature, keys), k.signers) << k.what;
    EXPECT_EQ(verifySignature(text, k.signature, keys, 2), k.signers >= 2) << k.what;
    EXPECT_EQ(verifySignature(text, k.signature, keys), k.signers >= 1) << k.what;
  }
  // A key the build lists twice still counts once.
  EXPECT_EQ(signerCount(text, a + b, {testPublicKey(), testPublicKey()}), 1);
  ReleaseStatement accepted;
  EXPECT_NE(refusalOf(text, a, keys, 1700000000, 0, accepted, 2).find("not signed by 2 trusted keys"),
            std::string::npos);
  EXPECT_EQ(refusalOf(text, a + b, keys, 1700000000, 0, accepted, 2), "");
}

TEST(ReleaseStatement, ARolloutShareOnlyGrowsAndSplitsDevicesEvenly) {
  ReleaseStatement s = sample();
  s.rolloutSeed = 1797400000;
  int inside[4] = {};
  const int shares[4] = {0, 5, 50, 100};
  for (int device = 0; device < 2000; ++device) {
    const std::string id = "00E04C" + std::to_string(100000 + device) + "-" + std::to_string(device * 31);
    bool wasInside = false;
    for (int i = 0; i < 4; ++i) {
      s.rolloutPercent = shares[i];
      const bool in = inRolloutShare(s, id);
      EXPECT_TRUE(in || !wasInside) << id << ": a device inside " << shares[i - 1] << " % stays inside";
      wasInside = in;
      inside[i] += in;
    }
  }
  EXPECT_EQ(inside[0], 0);
  EXPECT_GT(inside[1], 40);
  EXPECT_LT(inside[1], 160);
  EXPECT_GT(inside[2], 850);
  EXPECT_LT(inside[2], 1150);
  EXPECT_EQ(inside[3], 2000);
  s.rolloutPercent = -1;
  EXPECT_TRUE(inRolloutShare(s, "any"));
  // Another rollout picks other devices.
  s.rolloutPercent = 50;
  int same = 0;
  for (int device = 0; device < 200; ++device) {
    const std::string id = "device " + std::to_string(device);
    s.rolloutSeed = 1;
    const bool first = inRolloutShare(s, id);
    s.rolloutSeed = 2;
    same += first == inRolloutShare(s, id);
  }
  EXPECT_LT(same, 160);
}
