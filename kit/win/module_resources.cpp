// Windows executables carry their resources themselves: the resource compiler put them in the
// module that the kit was told of (the executable's own when it was told of none).
#include "kit/paint_manager.h"
#include "kit/resources.h"
#include "platform/win/win32.h"

namespace kit {

bool systemResourceBytes(const std::string& upperType, int id, std::string& out) {
  HMODULE module = static_cast<HMODULE>(CPaintManagerUI::GetInstance());
  if (!module) module = GetModuleHandleW(nullptr);
  const std::wstring wideType = platform::win::widen(upperType);
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), wideType.c_str());
  if (!found) return false;
  HGLOBAL loaded = LoadResource(module, found);
  const DWORD size = SizeofResource(module, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) return false;
  out.assign(static_cast<const char*>(data), size);
  return true;
}

}  // namespace kit
