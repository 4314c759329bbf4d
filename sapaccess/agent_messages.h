// The two pending messages of the agent for the framework's log.
//
// Slot 0 holds the last connection failure ("QVN5000E"), slot 1 the last ABAP
// check message ("QVN5001E", "QVN5002E", "QVN5003E" or "QVN5201I"). A slot is
// empty when the first byte of its text is NUL.
//
// Writers (the SAP access library) and readers (the runtime, the tables) run
// on different threads, so a slot is only ever read or written whole under a
// small lock of its own: `agent_message[slot]` hands out a copy, which can
// never be a mix of two messages.
//
//   if (agent_message[0].text[0]) ...        // pending connection failure?
//   if (agent_message.pending(1)) ...        // the same, without the copy
//   agent_message_send(0);                   // to the framework log, emptied
#pragma once

#define KELTO_AGENT "Kelto-Agent"

struct AgentMessage {
  char text[1024];
  char id[12];
};

class AgentMessageSlots {
 public:
  // A copy of the slot (0 or 1); an empty message for any other index.
  AgentMessage operator[](int slot) const;
  // Whether the slot holds a message.
  bool pending(int slot) const;
  // Replaces the slot's message; text and id are cut to their fields.
  void set(int slot, const char* id, const char* text);
  // The same with a printf-style text.
  void setf(int slot, const char* id, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Empties the slot.
  void clear(int slot);
  // Empties the slot only when it holds a message with identifier `id`, in
  // one step; true when it did.
  bool clearIf(int slot, const char* id);
  // Copies the message out and empties the slot in one step; false (and
  // nothing copied) when the slot was empty.
  bool take(int slot, AgentMessage* out);
};

extern AgentMessageSlots agent_message;

// Sends a pending slot to the framework log (PLOSK_insert_log(id, text,
// "Kelto-Agent")) and empties it; the test, the send and the emptying are one
// step, so a message is logged once even when several threads send at once.
// Returns 1 when a message was sent, 0 when the slot was empty.
int agent_message_send(int slot);
