/*
 * Supplies the root certificates of the Windows ROOT store as PEM text when the process runs under
 * Wine, and an empty string otherwise. An unreadable store also gives an empty string.
 */
#include "platform/system_roots.h"

#include "platform/win/win32.h"

#include <wincrypt.h>

namespace platform {

namespace {

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function, Windows' own doesn't.
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

class SystemStore {
 public:
  explicit SystemStore(const wchar_t* name) : m_store(CertOpenSystemStoreW(0, name)) {}
  ~SystemStore() {
    if (m_store) CertCloseStore(m_store, 0);
  }
  SystemStore(const SystemStore&) = delete;
  SystemStore& operator=(const SystemStore&) = delete;
  HCERTSTORE get() const { return m_store; }

 private:
  HCERTSTORE m_store;
};

std::string rootsAsPem() {
  SystemStore roots(L"ROOT");
  if (!roots.get()) return {};
  std::string pem;
  // The enumeration frees each context as it hands out the next one.
  for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(roots.get(), cert)) != nullptr;) {
    DWORD size = 0;
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr, &size)) {
      // A certificate that can't be converted is left out; the loop still passes its context on,
      // which frees it.
      continue;
    }
    std::string text(size, '\0');
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, text.data(),
                              &size)) {
      continue;
    }
    // The first call's size includes the terminator, the second call's doesn't: this cuts it off.
    text.resize(size);
    pem += text;
  }
  return pem;
}

}  // namespace

const std::string& rootsForOwnCheck() {
  // Built once, on the first call; later calls return the same string.
  static const std::string roots = underWine() ? rootsAsPem() : std::string();
  return roots;
}

}  // namespace platform
