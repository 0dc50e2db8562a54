#include "platform/shell.h"

#include "platform/win/win32.h"  // before any other system header

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace platform {

namespace {

// Releases a COM interface on every path out.
template <typename Interface>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (m_p) m_p->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  Interface* operator->() const { return m_p; }
  Interface* get() const { return m_p; }
  void** out() { return reinterpret_cast<void**>(&m_p); }

 private:
  Interface* m_p = nullptr;
};

// A shell item identifier, freed with the task allocator that made it.
class ItemIdList {
 public:
  ItemIdList() = default;
  ~ItemIdList() {
    if (m_pidl) CoTaskMemFree(m_pidl);
  }
  ItemIdList(const ItemIdList&) = delete;
  ItemIdList& operator=(const ItemIdList&) = delete;
  PIDLIST_ABSOLUTE* out() { return &m_pidl; }
  PIDLIST_ABSOLUTE get() const { return m_pidl; }

 private:
  PIDLIST_ABSOLUTE m_pidl = nullptr;
};

}  // namespace

std::string desktopFolder() {
  ItemIdList desktop;
  if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOP, desktop.out())) || !desktop.get()) return {};
  wchar_t path[MAX_PATH] = {};
  if (!SHGetPathFromIDListW(desktop.get(), path)) return {};
  return win::narrow(path);
}

bool saveShortcut(const std::string& path, const std::string& target, const std::string& description, int showCmd) {
  if (path.empty() || target.empty()) return false;
  ComPtr<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.out()))) {
    return false;
  }
  ComPtr<IPersistFile> file;
  if (FAILED(link->QueryInterface(IID_IPersistFile, file.out()))) return false;
  // A link with a missing piece is still worth saving; the save tells whether it exists.
  link->SetPath(win::widen(target).c_str());
  link->SetDescription(win::widen(description).c_str());
  link->SetShowCmd(showCmd);
  return SUCCEEDED(file->Save(win::widen(path).c_str(), TRUE));
}

ComScope::ComScope() : m_initialised(SUCCEEDED(CoInitialize(nullptr))) {}

ComScope::~ComScope() {
  if (m_initialised) CoUninitialize();
}

}  // namespace platform
