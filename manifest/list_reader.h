// Reads a file list's JSON in one pass of the library's event reader, building each asset as its
// members arrive. A list of tens of thousands of files is megabytes of text: a document tree of it
// took several times the text's size in memory, and its pages cost more than the reading itself.
//
// What is read is what reading the whole document and then looking members up by name gave:
// the first member of a name counts, a member of the wrong type leaves its default, texts end at
// their first NUL, and everything else in the text is skipped (but still counted against the caps
// of manifest.h, which stop the reading as soon as a list passes one of them).
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "manifest/manifest.h"

namespace manifest {

// The members of a list's root object the launcher reads; a `has…` flag is set when the first
// member of that name held the type the member is read as.
struct ListContents {
  bool hasRemoteManifestUrl = false;
  std::string remoteManifestUrl;
  bool hasPackageUrl = false;
  std::string packageUrl;
  bool forceUpdate = false;
  bool forceAlert = false;
  std::unordered_map<std::string, ManifestAsset> assets;
  std::vector<std::string> searchPaths;
};

struct ListReading {
  enum class Outcome { read, notAnObject, tooManyEntries, tooManyValues, malformed } outcome = Outcome::read;
  // For a malformed text: the library's error text and the offset it reports.
  const char* error = "";
  std::size_t errorOffset = 0;
};

// Reads the NUL-terminated `text` (it ends at its first zero byte) of `length` bytes into
// `contents`, which must be empty; after any outcome but `read`, `contents` holds nothing.
ListReading readList(const char* text, std::size_t length, ListContents& contents);

}  // namespace manifest
