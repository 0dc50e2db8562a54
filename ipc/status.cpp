#include "ipc/status.h"

#include <rapidjson/document.h>

#include <algorithm>

#include "platform/process_info.h"

namespace {

// The parse runs on timer worker threads, whose stacks are small. The library's recursive parser
// uses stack in proportion to nesting, and a channel text (any process may write one) can nest
// ten thousand levels; past this depth its iterative parser, which accepts and rejects the same
// texts, takes over.
constexpr std::size_t kRecursiveDepthLimit = 256;

std::size_t nestingDepth(const char* text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (const char* p = text; *p; ++p) {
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

std::uint32_t lowBitsOf(const rapidjson::Value& object, const char* name) {
  auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsInt64()) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->value.GetInt64()));
}

}  // namespace

ProcessStamp currentProcessStamp() {
  ProcessStamp stamp;
  stamp.pid = platform::currentProcessId();
  stamp.seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(platform::performanceCounterSeconds()) & 0xFFFFFFFFu));
  return stamp;
}

std::string statusMessage(const ProcessStamp& stamp) {
  return "{\"pid\":" + std::to_string(stamp.pid) + ", \"time\":" + std::to_string(stamp.seconds) + "}";
}

std::string stampArgument(const ProcessStamp& stamp) {
  return std::to_string(stamp.pid) + "-" + std::to_string(stamp.seconds);
}

StatusFields parseStatusMessage(const std::string& text) {
  StatusFields fields;
  const char* json = text.c_str();
  rapidjson::Document document;
  if (nestingDepth(json) > kRecursiveDepthLimit) {
    document.Parse<rapidjson::kParseIterativeFlag>(json);
  } else {
    document.Parse(json);
  }
  if (document.HasParseError() || !document.IsObject()) return fields;
  fields.isObject = true;
  fields.pid = lowBitsOf(document, "pid");
  fields.time = lowBitsOf(document, "time");
  return fields;
}
