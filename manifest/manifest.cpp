/*
 * Fills a manifest from a file list's JSON, whether named by a path or already in memory; both
 * routes end in loadFromText. That parses into a separate ListContents and moves the result over
 * only after a successful reading, so a refused list changes no member. Validity is set last.
 */
#include "manifest/manifest.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "files/fileutil.h"
#include "manifest/list_reader.h"

namespace manifest {

// The sink is stored before the body runs, because loading can already report through it.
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
  // A path that is no file leaves the manifest invalid without a message.
  if (!files::isFile(path)) return;
  const std::string text = files::readWholeFile(path);
  if (text.empty()) {
    message("Fail to retrieve local file content: " + path + "\n");
    return;
  }
  loadFromText(text);
}

void ModuleManifest::loadFromText(const std::string& text) {
  // The text is read as a C string: it ends at its first zero byte.
  const char* json = text.c_str();
  ListContents contents;
  const ListReading reading = readList(json, text.size(), contents);
  switch (reading.outcome) {
    case ListReading::Outcome::read:
      break;
    case ListReading::Outcome::notAnObject:
      return;
    case ListReading::Outcome::tooManyEntries:
      message("File list refused: it lists more than " + std::to_string(kMaxListedEntries) + " files\n");
      return;
    case ListReading::Outcome::tooManyValues:
      message("File list refused: it holds more than " + std::to_string(kMaxJsonValues) + " values\n");
      return;
    case ListReading::Outcome::malformed: {
      const size_t length = std::char_traits<char>::length(json);
      size_t offset = reading.errorOffset;
      // Steps back one byte, then stays within the C string: in 30 bytes, offset 29 quotes the
      // last two, offset 40 quotes nothing.
      if (offset > 0) --offset;
      offset = std::min(offset, length);
      const std::string near(json + offset, std::min<size_t>(10, length - offset));
      message(std::string("File parse error ") + reading.error + " at <" + near + ">\n");
      return;
    }
  }

  // On a repeated load an absent address keeps the earlier one, while both flags are overwritten,
  // falling back to false when absent.
  if (contents.hasRemoteManifestUrl) remoteManifestUrl = std::move(contents.remoteManifestUrl);
  forceUpdate = contents.forceUpdate;
  forceAlert = contents.forceAlert;
  if (contents.hasPackageUrl) packageUrl = std::move(contents.packageUrl);
  // An empty address stays empty rather than becoming "/".
  if (!packageUrl.empty() && packageUrl.back() != '/') packageUrl += '/';
  if (assets.empty()) {
    assets.swap(contents.assets);
  } else {
    for (auto& entry : contents.assets) assets.insert(std::move(entry));  // the first of a name stays
  }
  // Search paths accumulate across loads, duplicates included.
  searchPaths.insert(searchPaths.end(), std::make_move_iterator(contents.searchPaths.begin()),
                     std::make_move_iterator(contents.searchPaths.end()));
  valid = true;
}

}  // namespace manifest
