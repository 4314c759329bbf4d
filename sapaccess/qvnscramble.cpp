#include "qvnscramble.h"
