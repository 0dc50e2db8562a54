// Owns one reference to a COM interface. Include after platform/win/win32.h.
#pragma once

namespace kit::win {

template <typename Interface>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      m_ptr = other.m_ptr;
      other.m_ptr = nullptr;
    }
    return *this;
  }

  Interface* get() const { return m_ptr; }
  Interface* operator->() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }
  // For the calls that hand out a new reference through an out parameter.
  Interface** put() {
    reset();
    return &m_ptr;
  }
  void reset() {
    if (m_ptr) m_ptr->Release();
    m_ptr = nullptr;
  }

 private:
  Interface* m_ptr = nullptr;
};

}  // namespace kit::win
