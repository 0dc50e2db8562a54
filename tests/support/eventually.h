// Waiting for something another thread or process brings about, without a fixed sleep.
#pragma once

#include <chrono>
#include <functional>

namespace testing_support {

// Polls until `condition` holds; false when it still does not after `bound`. The bound only keeps
// a test whose condition never comes from hanging the suite (a cold wine is slow to start a
// program), so it is generous; the wait ends as soon as the condition holds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace testing_support
