// An environment variable set (or removed) for the life of the object, then put back as it was,
// so that no test leaves its settings to the tests after it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/env.h"

namespace testing_support {

class ScopedEnv {
 public:
  // An empty value removes the variable meanwhile.
  ScopedEnv(std::string name, const std::string& value)
      : m_name(std::move(name)), m_old(platform::environmentVariable(m_name)) {
    set(value);
  }
  // A null value removes the variable meanwhile.
  ScopedEnv(std::string name, const char* value) : ScopedEnv(std::move(name), std::string(value ? value : "")) {}
  ~ScopedEnv() { platform::setEnvironmentVariable(m_name, m_old); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // A new value for the rest of the object's life; its end still brings back the one before it.
  void set(const std::string& value) {
    EXPECT_TRUE(platform::setEnvironmentVariable(m_name, value)) << "setting " << m_name;
  }

 private:
  std::string m_name;
  std::string m_old;  // empty: it was not set
};

}  // namespace testing_support
