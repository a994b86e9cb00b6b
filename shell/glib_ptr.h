#pragma once

#include <glib-object.h>
#include <utility>

namespace tarnwick::shell {

// Owns one reference to a GObject and drops it when destroyed.
template <typename T> class GObjectPtr {
  public:
    GObjectPtr() = default;
    // Takes over a reference the caller already owns (the result of a *_new() call).
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    // Takes a new reference, for objects the caller only borrows.
    static GObjectPtr ref(T* object) {
        if (object)
            g_object_ref(object);
        return GObjectPtr(object);
    }

    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_object, nullptr));
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() { reset(); }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    void reset(T* object = nullptr) {
        if (m_object)
            g_object_unref(m_object);
        m_object = object;
    }

  private:
    explicit GObjectPtr(T* object) : m_object(object) {}
    T* m_object = nullptr;
};

} // namespace tarnwick::shell
