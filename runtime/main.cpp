// qvnagent: the monitoring agent for SAP ABAP systems.
#include "qvnagent.h"

int main(int argc, char** argv) { return AgentMain(argc, argv); }
