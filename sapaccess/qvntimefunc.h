// Time helpers.
#pragma once

// Offset of local time from GMT in seconds, positive east of GMT; 0 when it
// cannot be worked out.
long qvn_ZuluOffset();
