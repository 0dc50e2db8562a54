#include "kit/resources.h"

#include <cctype>

#include "kit/paint_manager.h"

#ifdef _WIN32
#include "platform/win/win32.h"
#else
// Provided by the executable's embedded resource table when it links one; absent otherwise.
extern "C" const kit::EmbeddedResource* brannock_embedded_resources(std::size_t* count) __attribute__((weak));
#endif

namespace kit {

namespace {
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

bool LoadResourceBytes(const std::string& type, int id, std::string& out) {
#ifdef _WIN32
  HMODULE module = static_cast<HMODULE>(CPaintManagerUI::GetInstance());
  if (!module) module = GetModuleHandleW(nullptr);
  const std::wstring wideType = platform::win::widen(upper(type));
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), wideType.c_str());
  if (!found) return false;
  HGLOBAL loaded = LoadResource(module, found);
  const DWORD size = SizeofResource(module, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) return false;
  out.assign(static_cast<const char*>(data), size);
  return true;
#else
  if (!brannock_embedded_resources) return false;
  std::size_t count = 0;
  const EmbeddedResource* table = brannock_embedded_resources(&count);
  const std::string wanted = upper(type);
  for (std::size_t i = 0; i < count; ++i) {
    if (table[i].id == id && upper(table[i].type) == wanted) {
      out.assign(reinterpret_cast<const char*>(table[i].data), table[i].size);
      return true;
    }
  }
  return false;
#endif
}

}  // namespace kit
