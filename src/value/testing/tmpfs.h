#pragma once

// Moved to the test-support library; this path stays for the includes that still name it.

#include "testing/tmpfs.h"
