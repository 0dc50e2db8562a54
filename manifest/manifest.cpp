#include "manifest/manifest.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/json.h"
#include "files/fileutil.h"

namespace manifest {

namespace {

using rapidjson::Value;

const Value* member(const Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// Texts end at their first NUL, as C strings do.
std::string textOf(const Value& v) { return std::string(v.GetString()); }

void readString(const Value& object, const char* name, std::string& out) {
  if (const Value* v = member(object, name); v && v->IsString()) out = textOf(*v);
}

void readBool(const Value& object, const char* name, bool& out) {
  const Value* v = member(object, name);
  out = v && v->IsTrue();
}

void readInt64(const Value& object, const char* name, std::int64_t& out) {
  if (const Value* v = member(object, name); v && v->IsInt64()) out = v->GetInt64();
}

void readInt32(const Value& object, const char* name, std::int32_t& out) {
  if (const Value* v = member(object, name); v && v->IsInt()) out = v->GetInt();
}

// "len", "md5", "timestamp" and "path": the part that assets and content files share.
template <typename Entry>
void readFileFields(const Value& object, Entry& entry) {
  readInt64(object, "len", entry.len);
  readString(object, "md5", entry.md5);
  readInt64(object, "timestamp", entry.timestamp);
  readString(object, "path", entry.path);
}

// A member value that is not an object has no members to read: its entry keeps every default.
ManifestAsset readAsset(const std::string& key, const Value& value) {
  ManifestAsset asset;
  asset.path = key;
  readFileFields(value, asset);
  readBool(value, "compressed", asset.compressed);
  readInt32(value, "downloadState", asset.downloadState);
  if (const Value* content = member(value, "content"); content && content->IsObject()) {
    for (auto it = content->MemberBegin(); it != content->MemberEnd(); ++it) {
      std::string name = textOf(it->name);
      if (asset.content.count(name)) continue;  // the first of a name stays
      ContentFile file;
      file.path = name;
      readFileFields(it->value, file);
      asset.content.emplace(std::move(name), std::move(file));
    }
  }
  return asset;
}

// Counts what a list would hold once loaded, without building any of it, and stops at the first
// entry or value past its cap: a refused list never costs the memory it would take.
class ListCounter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ListCounter> {
 public:
  enum class Over { nothing, entries, values };
  Over over = Over::nothing;
  // Members of "assets", names repeated included: room enough for the map of them.
  std::size_t assets() const { return m_assets; }

  bool Default() { return value(); }
  bool StartObject() { return open(); }
  bool StartArray() { return open(); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  bool Key(const char* name, rapidjson::SizeType length, bool) {
    if (!value()) return false;
    Level& level = m_levels.back();
    auto is = [&](const char* wanted) {
      return length == std::strlen(wanted) && std::memcmp(name, wanted, length) == 0;
    };
    if (level.kind == Kind::assets || level.kind == Kind::content) {
      if (++m_entries > kMaxListedEntries) return stop(Over::entries);
      if (level.kind == Kind::assets) ++m_assets;
      level.member = level.kind == Kind::assets ? Kind::asset : Kind::other;
    } else if (level.kind == Kind::root) {
      level.member = is("assets") ? Kind::assets : Kind::other;
    } else if (level.kind == Kind::asset) {
      level.member = is("content") ? Kind::content : Kind::other;
    }
    return true;
  }

 private:
  // What an object is to the loader; only the members of these are read as entries.
  enum class Kind { other, root, assets, asset, content };
  struct Level {
    Kind kind;
    Kind member = Kind::other;  // what an object as the value of the current member would be
  };

  bool value() { return ++m_values <= kMaxJsonValues || stop(Over::values); }
  bool stop(Over why) {
    over = why;
    return false;
  }
  bool open() {
    if (!value()) return false;
    // The root; else an object as a member's value is what that member names, and anything in an
    // array is nothing the loader reads as an entry.
    const Kind kind = m_levels.empty() ? Kind::root : m_levels.back().member;
    m_levels.push_back(Level{kind});
    return true;
  }
  bool close() {
    m_levels.pop_back();
    if (!m_levels.empty()) m_levels.back().member = Kind::other;
    return true;
  }

  std::vector<Level> m_levels;
  std::size_t m_entries = 0;
  std::size_t m_assets = 0;
  std::size_t m_values = 0;
};

}  // namespace

ModuleManifest::ModuleManifest(const std::string& path, MessageSink sink, void* sinkContext)
    : m_sink(sink), m_sinkContext(sinkContext) {
  if (!path.empty()) loadFromFile(path);
}

void ModuleManifest::message(const std::string& text) const {
  if (m_sink) {
    m_sink(text, m_sinkContext);
  } else {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }
}

void ModuleManifest::loadFromFile(const std::string& path) {
  if (!files::isFile(path)) return;
  std::string text = files::readWholeFile(path);
  if (text.empty()) {
    message("Fail to retrieve local file content: " + path + "\n");
    return;
  }
  loadInPlace(text);
}

void ModuleManifest::loadFromText(const std::string& text) {
  std::string copy = text;
  loadInPlace(copy);
}

void ModuleManifest::loadInPlace(std::string& text) {
  // The text is read as a C string: it ends at its first zero byte.
  const char* json = text.c_str();
  std::size_t listed = 0;
  bool wellFormed = false;
  {
    // The iterative parser: a text of deep nesting must not exhaust the stack here either.
    ListCounter counter;
    rapidjson::Reader reader;
    rapidjson::StringStream in(json);
    wellFormed = !reader.Parse<rapidjson::kParseIterativeFlag>(in, counter).IsError();
    if (counter.over == ListCounter::Over::entries) {
      message("File list refused: it lists more than " + std::to_string(kMaxListedEntries) + " files\n");
      return;
    }
    if (counter.over == ListCounter::Over::values) {
      message("File list refused: it holds more than " + std::to_string(kMaxJsonValues) + " values\n");
      return;
    }
    listed = counter.assets();
  }
  rapidjson::Document doc;
  if (wellFormed) {
    // A list of tens of thousands of files is megabytes of text: parsed where it lies, its names
    // and digests are not copied once more before the assets take them.
    parseJsonInPlace(doc, &text[0]);
  } else {
    // Parsed from the text as it stands, which the message below quotes.
    parseJson(doc, json);
  }
  if (doc.HasParseError()) {
    size_t length = std::char_traits<char>::length(json);
    size_t offset = doc.GetErrorOffset();
    if (offset > 0) --offset;
    offset = std::min(offset, length);
    std::string near(json + offset, std::min<size_t>(10, length - offset));
    message(std::string("File parse error ") + rapidjson::GetParseError_En(doc.GetParseError()) + " at <" + near +
            ">\n");
    return;
  }
  if (!doc.IsObject()) return;

  readString(doc, "remoteManifestUrl", remoteManifestUrl);
  readBool(doc, "forceUpdate", forceUpdate);
  readBool(doc, "forceAlert", forceAlert);
  readString(doc, "packageUrl", packageUrl);
  if (!packageUrl.empty() && packageUrl.back() != '/') packageUrl += '/';
  if (const Value* list = member(doc, "assets"); list && list->IsObject()) {
    assets.reserve(listed);
    for (auto it = list->MemberBegin(); it != list->MemberEnd(); ++it) {
      std::string key = textOf(it->name);
      if (assets.count(key)) continue;  // the first of a name stays
      ManifestAsset asset = readAsset(key, it->value);
      assets.emplace(std::move(key), std::move(asset));
    }
  }
  if (const Value* paths = member(doc, "searchPaths"); paths && paths->IsArray()) {
    for (rapidjson::SizeType i = 0; i < paths->Size(); ++i) {
      if ((*paths)[i].IsString()) searchPaths.push_back(textOf((*paths)[i]));
    }
  }
  valid = true;
}

}  // namespace manifest
