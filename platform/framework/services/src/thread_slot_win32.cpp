// The Windows part of thread_slot.h: the objects of a thread's slots are
// destroyed by the system's end-of-thread cleanup of fiber-local storage,
// which does not go through the compiler's emulated thread-local storage.
#include <windows.h>

#include "thread_slot.h"

namespace qvn::fw::detail {

namespace {

// The objects of the calling thread's slots, newest first.
struct ThreadSlotObject {
  void* object;
  void (*destroy)(void*);
  ThreadSlotObject* next;
};

void WINAPI EndThreadSlots(void* list) {
  for (auto* o = static_cast<ThreadSlotObject*>(list); o != nullptr;) {
    ThreadSlotObject* next = o->next;
    o->destroy(o->object);
    delete o;
    o = next;
  }
}

}  // namespace

void DestroyAtThreadEnd(void* object, void (*destroy)(void*)) {
  static const DWORD index = FlsAlloc(EndThreadSlots);
  if (index == FLS_OUT_OF_INDEXES) return;
  auto* o = new ThreadSlotObject{object, destroy, static_cast<ThreadSlotObject*>(FlsGetValue(index))};
  if (!FlsSetValue(index, o)) delete o;
}

}  // namespace qvn::fw::detail
