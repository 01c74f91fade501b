#pragma once
// The older name of testSupport::logCapture, whose lines() gave the typed
// form ("E:..."). Kept for the tests that still include it.

#include <string>
#include <vector>

#include "support/logCapture.h"

namespace configTestSupport {

class logCapture : public testSupport::logCapture {
public:
    std::vector<std::string> lines() { return typedLines(); }
};

} // namespace configTestSupport
