// The action call of qvnr3nfy: one SAPoffice mail through "/VANTOR/ORQ_NOTIFY"
// on a connection of its own.
#pragma once

// Arguments 1 to 11 go, when given and not empty, as "ORQ_RECIPIENT",
// "ORQ_USERTYPE", "ORQ_MESSAGE", "ORQ_EXPRESS", "ORQ_NAME", "ORQ_TITLE",
// "ORQ_SENSITIVITY", "ORQ_PRIORITY", "ORQ_CHANGEABLE", "ORQ_ACTION",
// "ORQ_OBJECT". When argument 1 (3) names a readable file, its text is wiped
// (set to NULs) and the file's lines go as the table "ORQ_RECIPIENTS"
// ("ORQ_MAIL"). Returns 0 when the mail was handed to SAP, -700 no
// connection, -701 the call failed, -723 a table row could not be added,
// -724 a table row could not be stored.
int orq_notify(const char* function, char* a1, const char* a2, char* a3, const char* a4,
               const char* a5, const char* a6, const char* a7, const char* a8, const char* a9,
               const char* a10, const char* a11, char* retcode);
