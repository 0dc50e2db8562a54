/*
 * Computes MD5 digests through three Cryptdll.dll entry points looked up at run time.
 * Md5Library::load must succeed first; a Md5Context then initialises its own state through the
 * stored pointers, takes the message in pieces through update, and gives the 16-byte digest from
 * finish.
 */
#include "platform/md5.h"

#include <cstring>

#include "platform/win/win32.h"

namespace platform {

namespace {

// The documented layout of the context that Cryptdll's three entry points work on.
struct Md5Ctx {
  ULONG count[2];
  ULONG state[4];
  unsigned char input[64];
  unsigned char digest[16];
};

using InitFn = void(WINAPI*)(Md5Ctx*);
using UpdateFn = void(WINAPI*)(Md5Ctx*, const unsigned char*, unsigned int);
using FinalFn = void(WINAPI*)(Md5Ctx*);

// The fields take 8 + 16 + 64 + 16 = 104 bytes, within the 128.
static_assert(sizeof(Md5Ctx) <= 128, "context must fit the storage of Md5Context");

Md5Ctx* ctxOf(unsigned char* storage) { return reinterpret_cast<Md5Ctx*>(storage); }

// void (*)() is the generic function pointer type: casts through it carry no signature claims.
template <typename Fn, typename From>
Fn entry(From p) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
}

}  // namespace

bool Md5Library::load() {
  if (m_loaded) return true;
  HMODULE module = win::loadSystemLibrary(L"Cryptdll.dll");
  if (!module) return false;
  FARPROC init = GetProcAddress(module, "MD5Init");
  FARPROC update = GetProcAddress(module, "MD5Update");
  FARPROC final = GetProcAddress(module, "MD5Final");
  // All three or none: the members are set only past this check, so a failed load leaves them
  // unchanged and can be tried again.
  if (!init || !update || !final) {
    FreeLibrary(module);
    return false;
  }
  m_module = module;
  m_init = entry<AnyFunction>(init);
  m_update = entry<AnyFunction>(update);
  m_final = entry<AnyFunction>(final);
  m_loaded = true;
  return true;
}

Md5Context::Md5Context(const Md5Library& library) : m_library(library) {
  std::memset(m_state, 0, sizeof m_state);
  // Calls the stored pointer without a null check, hence the need for a loaded library.
  entry<InitFn>(m_library.m_init)(ctxOf(m_state));
}

Md5Context::~Md5Context() = default;

void Md5Context::update(const void* data, std::uint32_t size) {
  entry<UpdateFn>(m_library.m_update)(ctxOf(m_state), static_cast<const unsigned char*>(data), size);
}

std::array<std::uint8_t, 16> Md5Context::finish() {
  // MD5Final leaves the digest inside the context, from where it is copied out.
  entry<FinalFn>(m_library.m_final)(ctxOf(m_state));
  std::array<std::uint8_t, 16> out;
  std::memcpy(out.data(), ctxOf(m_state)->digest, out.size());
  return out;
}

}  // namespace platform
