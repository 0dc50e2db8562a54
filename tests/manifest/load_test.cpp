/*
 * Writes JSON texts to a file, loads a manifest from it and checks the resulting fields together
 * with what the loader printed. Loaded does both steps in its constructor, with collect gathering
 * the messages into a string that tests can compare exactly. Wrongly typed members fall back to
 * defaults and leave the manifest valid, whereas a root array, a parse error, an empty or missing
 * file or an exceeded cap makes it not valid.
 */
#include <gtest/gtest.h>

#include "manifest/manifest.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;

// The context must point to a std::string, as the void pointer carries no type to check. Appending
// rather than assigning keeps earlier messages when several arrive.
void collect(const std::string& message, void* context) { *static_cast<std::string*>(context) += message; }

// Loads `json` from a file and keeps what the loader printed.
struct Loaded {
  // Declaration order matters: members are initialised top to bottom, and building manifest writes
  // into dir and appends to messages, so both must exist by then.
  TempDir dir;
  std::string messages;
  manifest::ModuleManifest manifest;
  explicit Loaded(const std::string& json) : manifest(dir.write("tesselFiles.dat", json), collect, &messages) {}
};

// at throws for an unknown key, so a missing asset fails the test instead of being created empty.
// The reference is good only as long as the manifest lives.
const manifest::ManifestAsset& assetOf(const manifest::ModuleManifest& m, const std::string& key) {
  return m.assets.at(key);
}

TEST(ManifestLoad, RootMembersAndTheirDefaults) {
  Loaded l(R"({"remoteManifestUrl":"http://m/x.txt","forceUpdate":true,"forceAlert":true,
              "packageUrl":"http://p/pkg","searchPaths":["a",1,"b",null]})");
  ASSERT_TRUE(l.manifest.isValid());
  EXPECT_EQ(l.manifest.remoteManifestUrl, "http://m/x.txt");
  EXPECT_TRUE(l.manifest.forceUpdate);
  EXPECT_TRUE(l.manifest.forceAlert);
  EXPECT_EQ(l.manifest.packageUrl, "http://p/pkg/");
  EXPECT_EQ(l.manifest.searchPaths, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(l.manifest.assets.empty());
  EXPECT_EQ(l.manifest.totalDiffBytes, 0);
  EXPECT_EQ(l.messages, "");
}

TEST(ManifestLoad, EmptyObjectIsAValidManifestWithNothingInIt) {
  Loaded l("{}");
  ASSERT_TRUE(l.manifest.isValid());
  EXPECT_FALSE(l.manifest.forceUpdate);
  EXPECT_EQ(l.manifest.packageUrl, "");
  EXPECT_TRUE(l.manifest.assets.empty());
  EXPECT_TRUE(l.manifest.searchPaths.empty());
}

TEST(ManifestLoad, OnlyTheLiteralTrueIsTrue) {
  for (const char* value : {"1", "\"true\"", "\"yes\"", "false", "null", "{}"}) {
    Loaded l(std::string(R"({"forceUpdate":)") + value + R"(,"forceAlert":)" + value + "}");
    ASSERT_TRUE(l.manifest.isValid()) << value;
    EXPECT_FALSE(l.manifest.forceUpdate) << value;
    EXPECT_FALSE(l.manifest.forceAlert) << value;
  }
}

// The slash is added only where the text doesn't already end in one. An empty URL stays empty
// rather than becoming a lone slash, and a non-string gives the same empty result.
TEST(ManifestLoad, PackageUrlGetsOneFinalSlash) {
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"({"packageUrl":"http://p/a"})", "http://p/a/"},
      {R"({"packageUrl":"http://p/a/"})", "http://p/a/"},
      {R"({"packageUrl":""})", ""},
      {R"({"packageUrl":5})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Loaded(c.json).manifest.packageUrl, c.expected) << c.json;
}

// len and timestamp hold 64 bits, downloadState 32. A value out of range becomes 0 instead of
// being cut: 5000000000 fits len, but downloadState must read 0, not the 705032704 its low 32 bits
// would give. 12.0 and 1e3 are whole in value but not written as integers, so they give 0 too.
TEST(ManifestLoad, IntegerMembersTakeOnlyIntegersInRange) {
  struct Case {
    const char* value;
    std::int64_t len;
    std::int32_t downloadState;
  } cases[] = {
      {"12", 12, 12},
      {"-5", -5, -5},
      {"12.0", 0, 0},
      {"1e3", 0, 0},
      {"\"12\"", 0, 0},
      {"true", 0, 0},
      {"5000000000", 5000000000LL, 0},
      {"2147483647", 2147483647LL, 2147483647},
      {"2147483648", 2147483648LL, 0},
      {"-2147483648", -2147483648LL, -2147483647 - 1},
      {"9223372036854775807", 9223372036854775807LL, 0},
      {"9223372036854775808", 0, 0},
  };
  for (const Case& c : cases) {
    Loaded l(std::string(R"({"assets":{"a":{"len":)") + c.value + R"(,"timestamp":)" + c.value +
             R"(,"downloadState":)" + c.value + R"(,"content":{"c":{"len":)" + c.value + "}}}}}");
    ASSERT_TRUE(l.manifest.isValid()) << c.value;
    const manifest::ManifestAsset& a = assetOf(l.manifest, "a");
    EXPECT_EQ(a.len, c.len) << c.value;
    EXPECT_EQ(a.timestamp, c.len) << c.value;
    EXPECT_EQ(a.downloadState, c.downloadState) << c.value;
    EXPECT_EQ(a.content.at("c").len, c.len) << c.value;
  }
}

TEST(ManifestLoad, AssetsAndContentFiles) {
  // odd is no object, yet it still becomes an entry with default fields and its key as path, which
  // is why four assets are expected.
  Loaded l(R"({"assets":{
      "bin/Tessel.exe":{"len":10,"md5":"0123456789abcdef0123456789abcdef","timestamp":1700000000,
                        "path":"bin\\Tessel.exe","downloadState":1},
      "maps.pak":{"compressed":true,"len":30,"content":{"maps/a.map":{"len":3,"md5":"m"},
                                                         "b":{"path":"maps/b.map","timestamp":7}}},
      "plain":{"compressed":false,"content":{"x":{}}},
      "odd":5
  }})");
  ASSERT_TRUE(l.manifest.isValid());
  ASSERT_EQ(l.manifest.assets.size(), 4u);

  const manifest::ManifestAsset& exe = assetOf(l.manifest, "bin/Tessel.exe");
  EXPECT_EQ(exe.len, 10);
  EXPECT_EQ(exe.md5, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(exe.timestamp, 1700000000);
  EXPECT_EQ(exe.path, "bin\\Tessel.exe");
  EXPECT_EQ(exe.downloadState, 1);
  EXPECT_FALSE(exe.compressed);
  EXPECT_TRUE(exe.content.empty());

  const manifest::ManifestAsset& maps = assetOf(l.manifest, "maps.pak");
  EXPECT_TRUE(maps.compressed);
  EXPECT_EQ(maps.path, "maps.pak") << "the key stands in for a missing path";
  ASSERT_EQ(maps.content.size(), 2u);
  EXPECT_EQ(maps.content.at("maps/a.map").path, "maps/a.map");
  EXPECT_EQ(maps.content.at("maps/a.map").md5, "m");
  EXPECT_EQ(maps.content.at("b").path, "maps/b.map");
  EXPECT_EQ(maps.content.at("b").timestamp, 7);

  EXPECT_EQ(assetOf(l.manifest, "plain").content.size(), 1u) << "content is read whatever compressed says";

  const manifest::ManifestAsset& odd = assetOf(l.manifest, "odd");
  EXPECT_EQ(odd.path, "odd");
  EXPECT_EQ(odd.len, 0);
  EXPECT_EQ(odd.md5, "");
}

TEST(ManifestLoad, TheFirstOfTwoEqualNamesWins) {
  // Duplicates sit at four levels: a field, a content key, an asset key and the root's assets. The
  // later root object is dropped whole, not merged, so z never appears.
  Loaded l(R"({"assets":{"a":{"len":1,"len":2,"content":{"c":{"len":3},"c":{"len":4}}},"a":{"len":9}},
              "assets":{"z":{}}})");
  ASSERT_TRUE(l.manifest.isValid());
  ASSERT_EQ(l.manifest.assets.size(), 1u);
  EXPECT_EQ(assetOf(l.manifest, "a").len, 1);
  EXPECT_EQ(assetOf(l.manifest, "a").content.at("c").len, 3);
}

// Every member is looked for once, by name: a later member of the same name never stands in for a
// first one of the wrong type, and what is nested where a member isn't read is skipped whole.
TEST(ManifestLoad, OnlyTheFirstMemberOfANameIsReadWhateverItsType) {
  Loaded l(R"({"packageUrl":5,"packageUrl":"http://p/a","forceUpdate":false,"forceUpdate":true,
              "searchPaths":"a","searchPaths":["b"],"assets":[{"x":{}}],"assets":{"y":{}},
              "other":{"assets":{"z":{}},"searchPaths":["c"]}})");
  ASSERT_TRUE(l.manifest.isValid());
  EXPECT_EQ(l.manifest.packageUrl, "");
  EXPECT_FALSE(l.manifest.forceUpdate);
  EXPECT_TRUE(l.manifest.searchPaths.empty());
  EXPECT_TRUE(l.manifest.assets.empty());

  // Content is read one level deep: d inside c is skipped, and the md5 after it is still picked
  // up, so skipping must end at the matching bracket. An object as path leaves the key in its
  // place, and an array as len leaves 0.
  Loaded nested(R"({"searchPaths":[["a"],{"b":"c"},"d"],"assets":{"a":{"path":{"len":1},"len":[2],
                   "content":{"c":{"content":{"d":{}},"md5":"m"}},"content":{"e":{}}}}})");
  ASSERT_TRUE(nested.manifest.isValid());
  EXPECT_EQ(nested.manifest.searchPaths, (std::vector<std::string>{"d"}));
  const manifest::ManifestAsset& a = assetOf(nested.manifest, "a");
  EXPECT_EQ(a.path, "a");
  EXPECT_EQ(a.len, 0);
  ASSERT_EQ(a.content.size(), 1u);
  EXPECT_EQ(a.content.at("c").md5, "m");
}

// The URL is cut before the final slash is added, so its own slash after the NUL is lost and one
// is put back.
TEST(ManifestLoad, TextsEndAtAnEscapedNul) {
  Loaded l(R"({"packageUrl":"http://p\u0000/x","assets":{"a":{"md5":"ab\u0000cd","path":"x\u0000y"}}})");
  ASSERT_TRUE(l.manifest.isValid());
  EXPECT_EQ(l.manifest.packageUrl, "http://p/");
  EXPECT_EQ(assetOf(l.manifest, "a").md5, "ab");
  EXPECT_EQ(assetOf(l.manifest, "a").path, "x");
}

// The snippet starts at offset 0 if no byte precedes the error, and stops early where the text
// ends. For {"a":1 the error is at offset 6, past the last byte, so only the byte 1 is shown.
// Bytes are counted, not characters: the byte-order mark takes three of the ten.
TEST(ManifestLoad, ParseErrorsPrintTheLibraryTextAndTenBytesFromJustBeforeTheError) {
  struct Case {
    std::string json, message;
  } cases[] = {
      // The byte-order mark is not skipped: the error sits at offset 0.
      {"\xEF\xBB\xBF{\"assets\":{}}", "File parse error Invalid value. at <\xEF\xBB\xBF{\"asset>\n"},
      // Missing colon at offset 5: the snippet starts at offset 4.
      {"{\"ab\"x:1, \"more\":2}",
       "File parse error Missing a colon after a name of object member. at <\"x:1, \"mor>\n"},
      {"{\"a\":1", "File parse error Missing a comma or '}' after an object member. at <1>\n"},
      {"{} x", "File parse error The document root must not be followed by other values. at < x>\n"},
  };
  for (const Case& c : cases) {
    Loaded l(c.json);
    EXPECT_FALSE(l.manifest.isValid()) << c.json;
    EXPECT_EQ(l.messages, c.message) << c.json;
  }
}

TEST(ManifestLoad, ARootArrayIsNotValidAndSaysNothing) {
  // This is well-formed JSON, so no parse error is printed; isValid is the only sign that the list
  // can't be used.
  Loaded l(R"([{"assets":{}}])");
  EXPECT_FALSE(l.manifest.isValid());
  EXPECT_EQ(l.messages, "");
}

TEST(ManifestLoad, MissingEmptyAndUnnamedFiles) {
  TempDir dir;
  std::string messages;
  // A missing file, a directory and an empty name fail silently, while a file that exists but
  // holds nothing is reported.
  EXPECT_FALSE(manifest::ModuleManifest(dir / "missing.dat", collect, &messages).isValid());
  EXPECT_FALSE(manifest::ModuleManifest(dir.path(), collect, &messages).isValid());
  EXPECT_FALSE(manifest::ModuleManifest("", collect, &messages).isValid());
  EXPECT_EQ(messages, "");

  std::string empty = dir.write("empty.dat", "");
  EXPECT_FALSE(manifest::ModuleManifest(empty, collect, &messages).isValid());
  EXPECT_EQ(messages, "Fail to retrieve local file content: " + empty + "\n");
}

TEST(ManifestLoad, MessagesGoToStandardOutputByDefault) {
  TempDir dir;
  std::string path = dir.write("empty.dat", "");
  ::testing::internal::CaptureStdout();
  // Loading and printing happen in the constructor, so it has to run while standard output is
  // being captured.
  manifest::ModuleManifest manifest(path);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Fail to retrieve local file content: " + path + "\n");
}

TEST(ManifestLoad, DeepNestingNeitherCrashesNorHidesTheAssets) {
  const size_t depth = 200000;
  // A parser that called itself for each level would need 200000 nested calls here. assets comes
  // after the nested value, so it is found only if skipping ends at the matching bracket.
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  Loaded ok(R"({"ignored":)" + nested + R"(,"assets":{"a":{"len":1}}})");
  ASSERT_TRUE(ok.manifest.isValid());
  EXPECT_EQ(assetOf(ok.manifest, "a").len, 1);

  Loaded broken(std::string(depth, '{'));
  EXPECT_FALSE(broken.manifest.isValid());
  EXPECT_EQ(broken.messages.rfind("File parse error ", 0), 0u) << broken.messages;
}

// A list of more entries (assets and the content files they list) or more values than any
// release has is refused while it is parsed, with one line; a list at the cap loads.
TEST(ManifestLoad, ListsBeyondTheCapsAreRefused) {
  using manifest::kMaxJsonValues;
  using manifest::kMaxListedEntries;
  // Gives count members named 0, 1 and so on: with 2 and an empty inEach the text is
  // {"assets":{"0":{},"1":{}}}.
  auto assets = [](std::size_t count, const std::string& inEach, const char* member = "assets") {
    std::string text = std::string("{\"") + member + "\":{";
    for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":{" + inEach + "}";
    return text + "}}";
  };
  // The zeros alone just reach the cap, so the refusal relies on what encloses them being counted
  // as values too.
  std::string manyValues = R"({"searchPaths":[)";
  for (std::size_t i = 0; i < kMaxJsonValues; ++i) manyValues += i ? ",0" : "0";
  manyValues += "]}";
  const std::string tooManyFiles =
      "File list refused: it lists more than " + std::to_string(kMaxListedEntries) + " files\n";
  // Assets and content files share one count. Half the cap with one content file each comes to the
  // cap at most and loads; with two each it is about one and a half times the cap and is refused.
  struct Case {
    const char* what;
    std::string json;
    bool valid;
    std::string messages;
  } cases[] = {
      {"as many assets as the cap", assets(kMaxListedEntries, ""), true, ""},
      {"one asset more", assets(kMaxListedEntries + 1, ""), false, tooManyFiles},
      {"assets and content files up to the cap", assets(kMaxListedEntries / 2, R"("content":{"c":{}})"), true, ""},
      {"content files count as entries", assets(kMaxListedEntries / 2, R"("content":{"c":{},"d":{"len":1}})"), false,
       tooManyFiles},
      {"members of other objects are no entries", assets(kMaxListedEntries + 1, "", "elsewhere"), true, ""},
      {"more values than the cap", manyValues, false,
       "File list refused: it holds more than " + std::to_string(kMaxJsonValues) + " values\n"},
  };
  for (const Case& c : cases) {
    Loaded l(c.json);
    EXPECT_EQ(l.manifest.isValid(), c.valid) << c.what;
    EXPECT_EQ(l.messages, c.messages) << c.what;
    // The prefix picks the accepted rows whose members are under assets; the elsewhere row is
    // accepted as well, but nothing in it is an asset.
    if (c.valid && c.json.rfind(R"({"assets")", 0) == 0) {
      EXPECT_FALSE(l.manifest.assets.empty()) << c.what;
    }
  }
}

TEST(ManifestLoad, NonAsciiKeysAndPaths) {
  Loaded l(R"({"assets":{"资源/地图 1.pak":{"len":3}}})");
  ASSERT_TRUE(l.manifest.isValid());
  EXPECT_EQ(assetOf(l.manifest, "资源/地图 1.pak").path, "资源/地图 1.pak");
}

}  // namespace
