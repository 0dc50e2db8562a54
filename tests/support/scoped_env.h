// An environment variable set (or removed) for the life of the object, then put back.
#pragma once

#include <string>

#include "platform/env.h"

namespace testing_support {

class ScopedEnv {
 public:
  // A null value removes the variable meanwhile.
  ScopedEnv(const char* name, const char* value) : m_name(name), m_old(platform::environmentVariable(name)) {
    platform::setEnvironmentVariable(m_name, value ? value : "");
  }
  ~ScopedEnv() { platform::setEnvironmentVariable(m_name, m_old); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::string m_old;  // empty: it was not set
};

}  // namespace testing_support
