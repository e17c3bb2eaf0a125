// Shared helpers for the test programs.
#include "support/temp_dir.h"
