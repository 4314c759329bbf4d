// A per-thread object that ends safely with its thread in every build.
//
// The Windows build's compiler emulates thread-local storage, and when a
// thread ends the emulation frees the storage of the thread's thread_local
// objects before their destructors run: a thread_local vector or string is
// then destroyed in freed memory, which brings the process down once that
// memory was taken again (the sampling threads ending at the agent's stop did
// so). There a ThreadSlot holds only a pointer, which needs no destructor, and
// the object it points to is destroyed by the system's own end-of-thread
// cleanup (fiber-local storage), which does not go through the emulated
// storage. Elsewhere a ThreadSlot is the object itself.
//
// A ThreadSlot is declared thread_local:
//   thread_local qvn::fw::ThreadSlot<std::vector<int>> held;
//   held.get().push_back(1);
#pragma once

#ifdef _WIN32
#include <type_traits>
#endif

namespace qvn::fw {

#ifdef _WIN32

namespace detail {

// Hands `object` to the end of the calling thread, which calls `destroy` on
// it (src/thread_slot_win32.cpp, through fiber-local storage). Without a
// fiber-local index (none left) the object outlives its thread.
void DestroyAtThreadEnd(void* object, void (*destroy)(void*));

}  // namespace detail

template <class T>
class ThreadSlot {
 public:
  constexpr ThreadSlot() = default;

  T& get() {
    static_assert(std::is_trivially_destructible_v<ThreadSlot>);
    if (object_ == nullptr) {
      object_ = new T();
      detail::DestroyAtThreadEnd(object_, [](void* p) { delete static_cast<T*>(p); });
    }
    return *object_;
  }

 private:
  T* object_ = nullptr;
};

#else

template <class T>
class ThreadSlot {
 public:
  T& get() { return object_; }

 private:
  T object_{};
};

#endif

}  // namespace qvn::fw
