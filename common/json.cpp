#include "common/json.h"

#include <algorithm>
#include <cstddef>

#include <rapidjson/reader.h>

namespace {

// Far below what a 256 KiB stack holds at any optimisation level, far above any real document.
constexpr std::size_t kRecursiveDepthLimit = 256;

// The deepest nesting of arrays and objects, outside strings; stops counting past the limit.
std::size_t nestingDepth(const char* text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (const char* p = text; *p && deepest <= kRecursiveDepthLimit; ++p) {
    const char c = *p;
    if (inString) {
      if (c == '\\') {
        if (!*++p) break;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

void parseJson(rapidjson::Document& document, const char* text) {
  if (nestingDepth(text) > kRecursiveDepthLimit) {
    document.Parse<rapidjson::kParseIterativeFlag>(text);
  } else {
    document.Parse(text);
  }
}

void parseJsonInPlace(rapidjson::Document& document, char* text) {
  if (nestingDepth(text) > kRecursiveDepthLimit) {
    document.ParseInsitu<rapidjson::kParseIterativeFlag>(text);
  } else {
    document.ParseInsitu(text);
  }
}

rapidjson::ParseResult jsonError(const char* text) {
  rapidjson::BaseReaderHandler<> ignore;
  rapidjson::Reader reader;
  rapidjson::StringStream in(text);
  if (nestingDepth(text) > kRecursiveDepthLimit) return reader.Parse<rapidjson::kParseIterativeFlag>(in, ignore);
  return reader.Parse(in, ignore);
}
