/*
 * Turns a process stamp into the channel's JSON text or the command line's pair, and reads such
 * JSON back. Reading never fails outright: text that is no JSON object gives fields that are all
 * at their defaults.
 */
#include "ipc/status.h"

#include <rapidjson/document.h>

#include <algorithm>

#include "common/json.h"
#include "platform/process_info.h"

namespace ipc {

namespace {

std::uint32_t lowBitsOf(const rapidjson::Value& object, const char* name) {
  auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsInt64()) return 0;
  // Going through unsigned keeps the low 32 bits as they are: 4294967301 gives 5, and -1 gives
  // 4294967295, which is how negative seconds come back.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->value.GetInt64()));
}

}  // namespace

ProcessStamp currentProcessStamp() {
  ProcessStamp stamp;
  stamp.pid = platform::currentProcessId();
  stamp.seconds = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(platform::performanceCounterSeconds()) & 0xFFFFFFFFu));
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
  parseJson(document, json);
  // FindMember may only be called on an object, so the root is checked before lowBitsOf runs.
  if (document.HasParseError() || !document.IsObject()) return fields;
  fields.isObject = true;
  fields.pid = lowBitsOf(document, "pid");
  fields.time = lowBitsOf(document, "time");
  return fields;
}

}  // namespace ipc
