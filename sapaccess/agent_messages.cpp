/*
 * Keeps two message slots behind one mutex, with an atomic flag per slot that lets pending and
 * take see an empty slot without locking. Changes go through store, which needs g_lock held and
 * updates text, id and flag together. An index other than 0 or 1 changes nothing.
 */
#include "agent_messages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "plosk_log.h"

namespace {

std::mutex g_lock;
AgentMessage g_slots[2];
std::atomic<bool> g_pending[2];

bool validSlot(int slot) { return slot == 0 || slot == 1; }

void store(int slot, const char* id, const char* text) {
  AgentMessage& m = g_slots[slot];
  std::snprintf(m.text, sizeof m.text, "%s", text ? text : "");
  std::snprintf(m.id, sizeof m.id, "%s", id ? id : "");
  // An empty text counts as no message even when an id is given, which is how clear works.
  g_pending[slot].store(m.text[0] != '\0', std::memory_order_release);
}

}  // namespace

AgentMessageSlots agent_message;

AgentMessage AgentMessageSlots::operator[](int slot) const {
  AgentMessage copy{};
  if (!validSlot(slot)) return copy;
  std::lock_guard<std::mutex> hold(g_lock);
  copy = g_slots[slot];
  return copy;
}

bool AgentMessageSlots::pending(int slot) const {
  return validSlot(slot) && g_pending[slot].load(std::memory_order_acquire);
}

void AgentMessageSlots::set(int slot, const char* id, const char* text) {
  if (!validSlot(slot)) return;
  std::lock_guard<std::mutex> hold(g_lock);
  store(slot, id, text);
}

void AgentMessageSlots::setf(int slot, const char* id, const char* format, ...) {
  // Formatted before set takes g_lock; a text longer than 1023 bytes is cut.
  char text[sizeof(AgentMessage::text)];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  set(slot, id, text);
}

void AgentMessageSlots::clear(int slot) { set(slot, "", ""); }

bool AgentMessageSlots::clearIf(int slot, const char* id) {
  if (!validSlot(slot) || !id) return false;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_slots[slot].text[0] == '\0' || std::strcmp(g_slots[slot].id, id) != 0) return false;
  store(slot, "", "");
  return true;
}

bool AgentMessageSlots::take(int slot, AgentMessage* out) {
  if (!validSlot(slot)) return false;
  // Asked for every row the agent reads: an empty slot is seen without the
  // lock. A message set just after this look is taken by the next call.
  if (!g_pending[slot].load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> hold(g_lock);
  // Tested again because another thread may have emptied the slot between the flag test and the
  // lock.
  if (g_slots[slot].text[0] == '\0') return false;
  if (out) *out = g_slots[slot];
  store(slot, "", "");
  return true;
}

int agent_message_send(int slot) {
  AgentMessage m;
  if (!agent_message.take(slot, &m)) return 0;
  // take has released g_lock by now, so a slow log does not hold up threads setting messages.
  PLOSK_insert_log(m.id, m.text, KELTO_AGENT);
  return 1;
}
