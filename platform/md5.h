// The system's MD5 primitives (RFC 1321): Cryptdll's MD5Init, MD5Update and MD5Final on Windows,
// loaded by name at run time; OpenSSL's digest elsewhere.
#pragma once

#include <array>
#include <cstdint>

namespace platform {

class Md5Library {
 public:
  // Loads the primitives. On failure nothing stays loaded. Call before any Md5Context exists.
  bool load();
  bool isLoaded() const { return m_loaded; }

 private:
  friend class Md5Context;
  bool m_loaded = false;
#ifdef _WIN32
  using AnyFunction = void (*)();
  void* m_module = nullptr;
  AnyFunction m_init = nullptr;
  AnyFunction m_update = nullptr;
  AnyFunction m_final = nullptr;
#endif
};

// One digest in progress. Each hash has its own context, so several may run at once.
class Md5Context {
 public:
  explicit Md5Context(const Md5Library& library);
  ~Md5Context();
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;

  void update(const void* data, std::uint32_t size);
  std::array<std::uint8_t, 16> finish();

 private:
#ifdef _WIN32
  const Md5Library& m_library;
#endif
  alignas(8) unsigned char m_state[128];
};

}  // namespace platform
