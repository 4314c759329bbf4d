#include "agent_messages.h"
