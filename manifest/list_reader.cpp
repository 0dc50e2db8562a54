#include "manifest/list_reader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "common/json.h"

namespace manifest {

namespace {

// Whether a member's name (of `length` bytes, NULs included) is `wanted`.
bool named(const char* name, rapidjson::SizeType length, const char* wanted) {
  return length == std::strlen(wanted) && std::memcmp(name, wanted, length) == 0;
}

// Counts what a list would hold once loaded, and stops at the first entry or value past its cap:
// a refused list never costs more memory than the largest accepted one.
class ListCounter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ListCounter> {
 public:
  enum class Over { nothing, entries, values };
  Over over = Over::nothing;

  bool Default() { return value(); }
  bool StartObject() { return open(); }
  bool StartArray() { return open(); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  bool Key(const char* name, rapidjson::SizeType length, bool) {
    if (!value()) return false;
    Level& level = m_levels.back();
    if (level.kind == Kind::assets || level.kind == Kind::content) {
      if (++m_entries > kMaxListedEntries) return stop(Over::entries);
      level.member = level.kind == Kind::assets ? Kind::asset : Kind::other;
    } else if (level.kind == Kind::root) {
      level.member = named(name, length, "assets") ? Kind::assets : Kind::other;
    } else if (level.kind == Kind::asset) {
      level.member = named(name, length, "content") ? Kind::content : Kind::other;
    }
    return true;
  }

 private:
  // What an object is to the loader; only the members of these are counted as entries (every
  // member of such an object, names repeated included).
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
  std::size_t m_values = 0;
};

// Texts end at their first NUL, as C strings do.
std::string textOf(const char* text, rapidjson::SizeType length) {
  return std::string(text, std::find(text, text + length, '\0'));
}

// A number as the loader may take it: as a 64-bit integer, as a 32-bit one, or not at all (a
// fraction, an exponent, or out of range).
struct Number {
  bool isInt64 = false;
  bool isInt32 = false;
  std::int64_t value = 0;
};

// Builds the contents from the reader's events, after the counter has let each one pass.
class ListBuilder {
 public:
  explicit ListBuilder(ListContents& contents) : m_contents(contents) {}

  ListCounter counter;
  bool rootIsObject = false;

  bool Null() { return counter.Null() && scalar(nullptr, 0, Number{}, false); }
  bool Bool(bool b) { return counter.Bool(b) && scalar(nullptr, 0, Number{}, b); }
  bool Int(int i) { return counter.Int(i) && scalar(nullptr, 0, Number{true, true, i}, false); }
  bool Uint(unsigned u) {
    return counter.Uint(u) && scalar(nullptr, 0, Number{true, u <= INT_MAX, static_cast<std::int64_t>(u)}, false);
  }
  bool Int64(std::int64_t i) {
    return counter.Int64(i) && scalar(nullptr, 0, Number{true, i >= INT_MIN && i <= INT_MAX, i}, false);
  }
  bool Uint64(std::uint64_t u) {
    const bool fits = u <= static_cast<std::uint64_t>(INT64_MAX);
    return counter.Uint64(u) &&
           scalar(nullptr, 0, Number{fits, u <= INT_MAX, fits ? static_cast<std::int64_t>(u) : 0}, false);
  }
  bool Double(double d) { return counter.Double(d) && scalar(nullptr, 0, Number{}, false); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    return counter.RawNumber(text, length, copy) && scalar(nullptr, 0, Number{}, false);
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return counter.String(text, length, copy) && scalar(text, length, Number{}, false);
  }
  bool StartObject() { return counter.StartObject() && open(true); }
  bool StartArray() { return counter.StartArray() && open(false); }
  bool EndObject(rapidjson::SizeType members) { return counter.EndObject(members) && close(); }
  bool EndArray(rapidjson::SizeType elements) { return counter.EndArray(elements) && close(); }
  bool Key(const char* name, rapidjson::SizeType length, bool copy) {
    if (!counter.Key(name, length, copy)) return false;
    Frame& frame = m_frames.back();
    frame.member = Member::ignored;
    switch (frame.kind) {
      case Kind::root:
        take(frame, name, length, kRootMembers);
        break;
      case Kind::assets: {
        // The first asset of a name stays; its path is its name unless it lists one.
        auto [at, added] = m_contents.assets.try_emplace(textOf(name, length));
        if (added) {
          at->second.path = at->first;
          frame.asset = &at->second;
          frame.member = Member::asset;
        }
        break;
      }
      case Kind::asset:
        take(frame, name, length, kAssetMembers);
        break;
      case Kind::content: {
        std::string fileName = textOf(name, length);
        if (frame.asset->content.count(fileName)) break;
        ContentFile& file = frame.asset->content[fileName];
        file.path = std::move(fileName);
        frame.file = &file;
        frame.member = Member::contentFile;
        break;
      }
      case Kind::contentFile:
        take(frame, name, length, kContentFileMembers);
        break;
      case Kind::searchPaths:
      case Kind::ignored:
        break;
    }
    return true;
  }

 private:
  enum class Kind { root, assets, asset, content, contentFile, searchPaths, ignored };
  // What the value after the current member name is to the loader.
  enum class Member : unsigned {
    ignored,
    remoteManifestUrl,
    forceUpdate,
    forceAlert,
    packageUrl,
    assets,
    searchPaths,
    asset,
    len,
    md5,
    timestamp,
    path,
    compressed,
    downloadState,
    content,
    contentFile,
  };
  struct Frame {
    Kind kind;
    Member member = Member::ignored;
    std::uint32_t seen = 0;  // the members of a read name met so far: only the first counts
    ManifestAsset* asset = nullptr;
    ContentFile* file = nullptr;
  };
  struct Named {
    const char* name;
    Member member;
  };
  // The members read of each kind of object.
  static constexpr Named kRootMembers[] = {
      {"remoteManifestUrl", Member::remoteManifestUrl},
      {"forceUpdate", Member::forceUpdate},
      {"forceAlert", Member::forceAlert},
      {"packageUrl", Member::packageUrl},
      {"assets", Member::assets},
      {"searchPaths", Member::searchPaths},
  };
  static constexpr Named kAssetMembers[] = {
      {"len", Member::len},
      {"md5", Member::md5},
      {"timestamp", Member::timestamp},
      {"path", Member::path},
      {"compressed", Member::compressed},
      {"downloadState", Member::downloadState},
      {"content", Member::content},
  };
  static constexpr Named kContentFileMembers[] = {
      {"len", Member::len}, {"md5", Member::md5}, {"timestamp", Member::timestamp}, {"path", Member::path}};

  // The member of `frame` called `name`, when it is one of `members` met for the first time.
  template <std::size_t N>
  static void take(Frame& frame, const char* name, rapidjson::SizeType length, const Named (&members)[N]) {
    for (const Named& candidate : members) {
      if (!named(name, length, candidate.name)) continue;
      const std::uint32_t bit = 1u << static_cast<unsigned>(candidate.member);
      if (!(frame.seen & bit)) frame.member = candidate.member;
      frame.seen |= bit;
      return;
    }
  }

  // What the value at hand is read for: the current member of an object, or an element of an
  // array of search paths.
  Member meaning() const {
    if (m_frames.empty()) return Member::ignored;
    const Frame& frame = m_frames.back();
    return frame.kind == Kind::searchPaths ? Member::searchPaths : frame.member;
  }

  bool scalar(const char* text, rapidjson::SizeType length, const Number& number, bool isTrue) {
    if (m_frames.empty()) return true;  // a root that is no object: nothing is read
    Frame& frame = m_frames.back();
    if (frame.kind == Kind::searchPaths) {
      if (text) m_contents.searchPaths.push_back(textOf(text, length));
      return true;
    }
    switch (frame.member) {
      case Member::remoteManifestUrl:
        if (text) m_contents.remoteManifestUrl = textOf(text, length), m_contents.hasRemoteManifestUrl = true;
        break;
      case Member::packageUrl:
        if (text) m_contents.packageUrl = textOf(text, length), m_contents.hasPackageUrl = true;
        break;
      case Member::forceUpdate:
        m_contents.forceUpdate = isTrue;
        break;
      case Member::forceAlert:
        m_contents.forceAlert = isTrue;
        break;
      case Member::len:
        if (number.isInt64) (frame.file ? frame.file->len : frame.asset->len) = number.value;
        break;
      case Member::timestamp:
        if (number.isInt64) (frame.file ? frame.file->timestamp : frame.asset->timestamp) = number.value;
        break;
      case Member::md5:
        if (text) (frame.file ? frame.file->md5 : frame.asset->md5) = textOf(text, length);
        break;
      case Member::path:
        if (text) (frame.file ? frame.file->path : frame.asset->path) = textOf(text, length);
        break;
      case Member::compressed:
        frame.asset->compressed = isTrue;
        break;
      case Member::downloadState:
        if (number.isInt32) frame.asset->downloadState = static_cast<std::int32_t>(number.value);
        break;
      default:
        break;  // an asset or content file that is no object keeps every default
    }
    return true;
  }

  bool open(bool object) {
    if (m_frames.empty()) {
      rootIsObject = object;
      m_frames.push_back(Frame{object ? Kind::root : Kind::ignored});
      return true;
    }
    const Frame& parent = m_frames.back();
    Frame frame{Kind::ignored};
    switch (meaning()) {
      case Member::assets:
        if (object) frame.kind = Kind::assets;
        break;
      case Member::searchPaths:
        if (!object && parent.kind == Kind::root) frame.kind = Kind::searchPaths;
        break;
      case Member::asset:
        if (object) frame.kind = Kind::asset, frame.asset = parent.asset;
        break;
      case Member::content:
        if (object) frame.kind = Kind::content, frame.asset = parent.asset;
        break;
      case Member::contentFile:
        if (object) frame.kind = Kind::contentFile, frame.asset = parent.asset, frame.file = parent.file;
        break;
      default:
        break;
    }
    m_frames.push_back(frame);
    return true;
  }

  bool close() {
    m_frames.pop_back();
    if (!m_frames.empty()) m_frames.back().member = Member::ignored;
    return true;
  }

  ListContents& m_contents;
  std::vector<Frame> m_frames;
};

}  // namespace

ListReading readList(const char* text, std::size_t length, ListContents& contents) {
  ListReading reading;
  // Room for the assets a text of this length may list (a listed file takes over a hundred bytes
  // of it), within the cap: the map is not rebuilt again and again as it grows.
  contents.assets.reserve(std::min(length / 128, kMaxListedEntries + 1));
  ListBuilder builder(contents);
  rapidjson::Reader reader;
  rapidjson::StringStream in(text);
  // The iterative parser: a text of deep nesting must not exhaust the stack.
  const rapidjson::ParseResult parsed = reader.Parse<rapidjson::kParseIterativeFlag>(in, builder);
  if (builder.counter.over == ListCounter::Over::entries) {
    reading.outcome = ListReading::Outcome::tooManyEntries;
  } else if (builder.counter.over == ListCounter::Over::values) {
    reading.outcome = ListReading::Outcome::tooManyValues;
  } else if (parsed.IsError()) {
    reading.outcome = ListReading::Outcome::malformed;
    const rapidjson::ParseResult fault = jsonError(text);
    reading.error = rapidjson::GetParseError_En(fault.Code());
    reading.errorOffset = fault.Offset();
  } else if (!builder.rootIsObject) {
    reading.outcome = ListReading::Outcome::notAnObject;
  }
  if (reading.outcome != ListReading::Outcome::read) contents = ListContents{};
  return reading;
}

}  // namespace manifest
