/*
 * Builds a small installation on disk and a JSON file list in another directory, diffs the two,
 * and checks the returned map, the byte total and the printed lines. The fixture's load turns JSON
 * into a manifest and run hands that to genDiff, which returns the differing assets by key and
 * leaves their summed length in the manifest's totalDiffBytes. The files a test needs must be in
 * place before the diff, and a DebugCapture must be open while it runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>

#include "manifest/manifest.h"
#include "platform/shell.h"
#include "tests/support/temp_dir.h"
#include "files/md5.h"

namespace {

using testing_support::DebugCapture;
using testing_support::TempDir;

// Digests are compared as text and case counts, so these stay in lower case: the same digest in
// capitals makes upper.txt differ.
constexpr const char* kAbc = "900150983cd24fb0d6963f7d28e17f72";    // "abc"
constexpr const char* kHello = "5d41402abc4b2a76b9719d911017c592";  // "hello"
constexpr const char* kEmpty = "d41d8cd98f00b204e9800998ecf8427e";

class DiffTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once, ahead of the suite's first test. The hasher is a shared instance,
  // so the tests don't load it again.
  static void SetUpTestSuite() { ASSERT_TRUE(files::Md5Hasher::instance().load()); }

  // A manifest loaded from `json`, diffed against the `install` directory.
  manifest::ModuleManifest load(const std::string& json) {
    // The list goes into lists, not install, so it isn't part of the tree being diffed. EXPECT is
    // used because ASSERT macros return without a value and don't compile in a function that
    // returns one.
    manifest::ModuleManifest m(lists.write("tesselFiles.dat", json));
    EXPECT_TRUE(m.isValid()) << json;
    return m;
  }
  std::set<std::string> keysOf(const manifest::diff_map& diff) {
    std::set<std::string> keys;
    for (const auto& e : diff) keys.insert(e.first);
    return keys;
  }
  manifest::diff_map run(manifest::ModuleManifest& m) { return m.genDiff(install.root()); }

  TempDir install, lists;
};

// missing-but-empty.txt is absent yet not reported: a missing file probes as an empty digest and
// length 0, which is just what an entry with no members lists.
TEST_F(DiffTest, ComparesMd5AndSizeButNotTime) {
  install.write("same.txt", "abc");
  install.write("other-md5.txt", "abd");
  install.write("other-size.txt", "abc");
  install.write("upper.txt", "abc");
  install.write("no-md5.txt", "abc");
  install.write("old-time.txt", "abc");
  install.setModificationTime("old-time.txt", 1000);
  manifest::ModuleManifest m = load(std::string(R"({"assets":{
      "same.txt":{"len":3,"md5":")") +
                                    kAbc + R"("},
      "other-md5.txt":{"len":3,"md5":")" +
                                    kAbc + R"("},
      "other-size.txt":{"len":4,"md5":")" +
                                    kAbc + R"("},
      "upper.txt":{"len":3,"md5":"900150983CD24FB0D6963F7D28E17F72"},
      "no-md5.txt":{"len":3},
      "old-time.txt":{"len":3,"md5":")" +
                                    kAbc + R"(","timestamp":99999},
      "missing.txt":{"len":3,"md5":")" +
                                    kAbc + R"("},
      "missing-but-empty.txt":{},
      "dir":{"len":0,"md5":""}
  }})");
  install.makeDirectory("dir");
  manifest::diff_map diff = run(m);
  EXPECT_EQ(keysOf(diff),
            (std::set<std::string>{"other-md5.txt", "other-size.txt", "upper.txt", "no-md5.txt", "missing.txt"}));
  for (const auto& [key, entry] : diff) {
    EXPECT_EQ(entry.kind, 2);
    EXPECT_EQ(entry.asset.path, key);
  }
  // Listed lengths are added, not sizes on disk: other-size.txt holds 3 bytes but counts 4, giving
  // 16 in all.
  EXPECT_EQ(m.totalDiffBytes, 3 + 4 + 3 + 3 + 3);
}

TEST_F(DiffTest, TotalIsTheSumOfListedLengths) {
  manifest::ModuleManifest m = load(R"({"assets":{"a":{"len":10,"md5":"x"},"b":{"len":20,"md5":"y"}}})");
  run(m);
  EXPECT_EQ(m.totalDiffBytes, 30);

  install.write("c", "abc");
  manifest::ModuleManifest none = load(std::string(R"({"assets":{"c":{"len":3,"md5":")") + kAbc + R"("}}})");
  // A stale total that would survive if the diff added to the old value or skipped the write when
  // nothing differs.
  none.totalDiffBytes = 77;
  EXPECT_TRUE(run(none).empty());
  EXPECT_EQ(none.totalDiffBytes, 0) << "overwritten by every diff";
}

TEST_F(DiffTest, TotalSaturatesInsteadOfWrapping) {
  // With no digest listed, the missing files differ by length alone. Each length is already the
  // 64-bit maximum; wrapping would turn their sum into -2.
  manifest::ModuleManifest m = load(R"({"assets":{"a":{"len":9223372036854775807},"b":{"len":9223372036854775807}}})");
  run(m);
  EXPECT_EQ(m.totalDiffBytes, INT64_MAX);
}

TEST_F(DiffTest, PrintsThreeLinesPerDifferingPlainAsset) {
  install.write("bin/a.txt", "abd");
  // The printed time is this value plus 60, so 1700000000 appears as 1700000060.
  install.setModificationTime("bin/a.txt", 1700000000);
  // With key a and path bin/a.txt the output shows which is printed where: the three probe lines
  // name the path, the closing diff_map list names the key.
  manifest::ModuleManifest m = load(std::string(R"({"assets":{"a":{"path":"bin/a.txt","len":4,"md5":")") + kAbc +
                                    R"(","timestamp":1690000000}}})");
  DebugCapture capture;
  run(m);
  EXPECT_EQ(capture.text(),
            "ModuleManifest::genDiff path: bin/a.txt md5: 4911e516e5aa21d327512e0c8b197616 bit.second.md5: "
            "900150983cd24fb0d6963f7d28e17f72\n"
            "ModuleManifest::genDiff path: bin/a.txt len: 3 bit.second.len: 4\n"
            "ModuleManifest::genDiff path: bin/a.txt fTime: 1700000060 valueA.timestamp: 1690000000\n\n"
            "ModuleManifest::genDiff diff_map\n"
            "ModuleManifest::genDiff a\n");
}

// Without a file the probes are an empty digest, length 0 and time 0; the added 60 still shows,
// hence fTime 60.
TEST_F(DiffTest, AMissingFilePrintsNeutralProbes) {
  manifest::ModuleManifest m = load(R"({"assets":{"gone.txt":{"len":5,"md5":"abc","timestamp":12}}})");
  DebugCapture capture;
  run(m);
  EXPECT_EQ(capture.text(),
            "ModuleManifest::genDiff path: gone.txt md5:  bit.second.md5: abc\n"
            "ModuleManifest::genDiff path: gone.txt len: 0 bit.second.len: 5\n"
            "ModuleManifest::genDiff path: gone.txt fTime: 60 valueA.timestamp: 12\n\n"
            "ModuleManifest::genDiff diff_map\n"
            "ModuleManifest::genDiff gone.txt\n");
}

TEST_F(DiffTest, CompressedAssetsStopAtTheFirstDifferingContentFile) {
  install.write("p/1", "abc");
  install.write("p/2", "abc");
  // c1 and c2 match, while c3 and c4 are both missing. One of those is enough to report pack, and
  // the other prints nothing.
  manifest::ModuleManifest m =
      load(std::string(R"({"assets":{"pack":{"compressed":true,"len":100,"md5":"ignored","content":{
      "c1":{"path":"p/1","len":3,"md5":")") +
           kAbc + R"("},
      "c2":{"path":"p/2","len":3,"md5":")" +
           kAbc + R"("},
      "c3":{"path":"p/3","len":3,"md5":")" +
           kAbc + R"(","timestamp":5},
      "c4":{"path":"p/4","len":3,"md5":")" +
           kAbc + R"(","timestamp":5}}}}})");
  DebugCapture capture;
  manifest::diff_map diff = run(m);
  EXPECT_EQ(keysOf(diff), std::set<std::string>{"pack"});
  EXPECT_EQ(m.totalDiffBytes, 100) << "the asset's own length, not its content's";
  // Six line breaks are expected: three for the probe lines, one for the blank line, one for the
  // diff_map heading and one for the key. A second reported content file would make it ten.
  std::string text = capture.text();
  // One differing content file is reported, with the content variant of the time line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 1 + 1 + 1) << text;
  EXPECT_NE(text.find("fTime: 60 bit.second.timestamp: 5\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("valueA"), std::string::npos);
  EXPECT_EQ(diff.at("pack").asset.content.size(), 4u) << "a deep copy of the asset";
}

// For a compressed asset only the content files are probed. Neither entry's own file exists, yet
// neither is reported; with no content listed there is nothing to differ.
TEST_F(DiffTest, CompressedAssetsIgnoreTheirOwnFile) {
  install.write("p/1", "abc");
  manifest::ModuleManifest m = load(std::string(R"({"assets":{
      "empty":{"compressed":true,"len":5,"md5":"x"},
      "matching":{"compressed":true,"len":5,"md5":"x","content":{"c":{"path":"p/1","len":3,"md5":")") +
                                    kAbc + R"("}}}}})");
  EXPECT_TRUE(run(m).empty());
  EXPECT_EQ(m.totalDiffBytes, 0);
}

TEST_F(DiffTest, UnlistedFilesAreNeverReported) {
  install.write("extra.txt", "x");
  manifest::ModuleManifest m = load(R"({"assets":{}})");
  DebugCapture capture;
  EXPECT_TRUE(run(m).empty());
  EXPECT_EQ(m.totalDiffBytes, 0);
  EXPECT_EQ(capture.text(), "ModuleManifest::genDiff diff_map\n");
}

TEST_F(DiffTest, ANotValidManifestFindsNothing) {
  // Built directly, since load would record a failure for a manifest that isn't valid. The total
  // must still go from 5 to 0.
  manifest::ModuleManifest m(lists.write("bad.dat", "[1]"));
  ASSERT_FALSE(m.isValid());
  m.totalDiffBytes = 5;
  EXPECT_TRUE(m.genDiff(install.root()).empty());
  EXPECT_EQ(m.totalDiffBytes, 0);
}

TEST_F(DiffTest, EitherSeparatorAndNonAsciiNamesFindTheFile) {
  install.write("数据/子目录/地图 1.pak", "hello");
  manifest::ModuleManifest m = load(std::string(R"({"assets":{
      "slash":{"path":"数据/子目录/地图 1.pak","len":5,"md5":")") +
                                    kHello + R"("},
      "backslash":{"path":"数据\\子目录\\地图 1.pak","len":5,"md5":")" +
                                    kHello + R"("}}})");
  EXPECT_TRUE(run(m).empty());
}

TEST_F(DiffTest, PathsLeavingTheInstallationAreRefused) {
  // Present and matching outside the root, and missing: either way they must not count, since
  // counting them would download over files outside the installation.
  lists.write("outside.txt", "abc");
  const std::vector<std::string> unsafe = {
      "../outside.txt",   "sub/../../outside.txt", "..\\outside.txt", "/etc/passwd",
      "\\Windows\\x.dll", "C:\\Windows\\x.dll",    "C:x.dll",         "\\\\server\\share\\x",
      "\\\\?\\C:\\x",     "\\\\.\\PhysicalDrive0", "a/.../b",         "a/. ./b"};
  std::string json = R"({"assets":{)";
  for (size_t i = 0; i < unsafe.size(); ++i) {
    std::string escaped;
    for (char c : unsafe[i]) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    json += "\"k" + std::to_string(i) + "\":{\"path\":\"" + escaped + "\",\"len\":3},";
  }
  json += std::string(R"("pack":{"compressed":true,"len":9,"content":{"c":{"path":"../outside.txt","len":3}}},)");
  // Dots inside a longer name are ordinary characters, so this path is accepted; as the file is
  // missing, it is the one entry reported, with its 3 bytes.
  json += std::string(R"("fine":{"path":"a/..b/c..d","len":3}}})");
  manifest::ModuleManifest m = load(json);

  DebugCapture capture;
  manifest::diff_map diff = run(m);
  EXPECT_EQ(keysOf(diff), std::set<std::string>{"fine"});
  EXPECT_EQ(m.totalDiffBytes, 3);
  std::string text = capture.text();
  size_t refusals = 0;
  for (size_t at = 0; (at = text.find("refused path outside the installation: ", at)) != std::string::npos; ++at) {
    ++refusals;
  }
  // Twelve table paths plus the one inside pack: a refused content file is printed too, but does
  // not mark its asset as differing.
  EXPECT_EQ(refusals, unsafe.size() + 1);
  EXPECT_NE(text.find("ModuleManifest::genDiff refused path outside the installation: ../outside.txt\n"),
            std::string::npos);
}

TEST_F(DiffTest, NamesTheSystemCannotStoreAreRefusedAndTheRestGoesOn) {
  // JSON texts of listed paths: a component longer than any file system takes, a line break (it
  // would also forge a line of the diagnostics), a control character; on Windows device names.
  std::vector<std::string> unstorable = {"data/" + std::string(256, 'a') + ".pak", "a\\nb.pak", "tab\\tname"};
  if (std::string(platform::kExecutableSuffix) == ".exe") {
    for (const char* name : {"CON", "nul.txt", "data/COM1", "lpt9.pak", "trailing."}) unstorable.push_back(name);
  }
  std::string json = R"({"assets":{)";
  for (size_t i = 0; i < unstorable.size(); ++i) {
    json += "\"k" + std::to_string(i) + "\":{\"path\":\"" + unstorable[i] + "\",\"len\":3},";
  }
  json += R"("fine":{"path":"data/)" + std::string(255, 'b') + R"(","len":3}}})";
  manifest::ModuleManifest m = load(json);

  DebugCapture capture;
  manifest::diff_map diff = run(m);
  EXPECT_EQ(keysOf(diff), std::set<std::string>{"fine"}) << "a name of 255 bytes is stored";
  const std::string text = capture.text();
  size_t refusals = 0;
  for (size_t at = 0; (at = text.find("refused path the system can't store: ", at)) != std::string::npos; ++at) {
    ++refusals;
  }
  EXPECT_EQ(refusals, unstorable.size()) << text;
  EXPECT_EQ(text.find("\nb.pak"), std::string::npos) << "the line break is written out, not obeyed";
}

TEST_F(DiffTest, ResultAndLinesDoNotDependOnTheNumberOfWorkers) {
  std::string json = R"({"assets":{)";
  for (int i = 0; i < 300; ++i) {
    std::string name = "f" + std::to_string(i);
    std::string content = std::string(static_cast<size_t>(i * 37 % 5000), 'x') + name;
    // Every third file is 7 bytes longer on disk than its listed length, so it differs whatever
    // digest it gets.
    install.write("d" + std::to_string(i % 7) + "/" + name, i % 3 ? content : content + "changed");
    if (i % 11 == 0) {  // listed but missing below
      json += "\"" + name + "\":{\"path\":\"nowhere/" + name + "\",\"len\":1},";
      continue;
    }
    json += "\"" + name + "\":{\"path\":\"d" + std::to_string(i % 7) + "/" + name +
            "\",\"len\":" + std::to_string(content.size()) + ",\"md5\":\"" + (i % 5 ? "" : kEmpty) + "\"},";
  }
  json += R"("last":{"compressed":true,"len":1,"content":{"a":{"path":"d0/f0"},"b":{"path":"d1/f1"}}}}})";
  // Give half of them their real digest, computed the slow way.
  manifest::ModuleManifest probe = load(json);
  std::string fixed = R"({"assets":{)";
  for (const auto& [key, asset] : probe.assets) {
    // The key last has no number after its first letter, so stoi would throw on it; the entry is
    // appended again below.
    if (asset.compressed) continue;
    // Odd entries get the digest of what is on disk; even ones keep the placeholder and so differ.
    std::string md5 = std::stoi(key.substr(1)) % 2 ? files::getFileMd5(install / asset.path) : asset.md5;
    fixed += "\"" + key + "\":{\"path\":\"" + asset.path + "\",\"len\":" + std::to_string(asset.len) + ",\"md5\":\"" +
             md5 + "\",\"timestamp\":" + std::to_string(asset.len) + "},";
  }
  fixed += R"("last":{"compressed":true,"len":1,"content":{"a":{"path":"d0/f0"},"b":{"path":"d1/f1"}}}}})";

  // genDiff writes its total into the manifest, so each run needs its own copy for the totals to
  // be compared.
  manifest::ModuleManifest one = load(fixed), many = load(fixed);
  DebugCapture sequential;
  manifest::diff_map a = one.genDiff(install.root(), 1);
  // Read before the second capture opens, so it holds the single-worker run alone.
  std::string linesA = sequential.text();
  DebugCapture parallel;
  manifest::diff_map b = many.genDiff(install.root(), 4);
  std::string linesB = parallel.text();

  EXPECT_EQ(keysOf(a), keysOf(b));
  // Only odd numbers divisible by neither 3 nor 11 match: 91 of 300. The other 209 and last make
  // 210, so both bounds hold and the comparison covers matching and differing entries alike.
  EXPECT_GT(a.size(), 50u);
  EXPECT_LT(a.size(), 250u);
  EXPECT_EQ(one.totalDiffBytes, many.totalDiffBytes);
  EXPECT_EQ(linesA, linesB);
}

}  // namespace
