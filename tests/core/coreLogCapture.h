#pragma once
// The older name of testSupport::logCapture, kept for the tests that still
// include it.

#include "support/logCapture.h"

using coreLogCapture = testSupport::logCapture;
