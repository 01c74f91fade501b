#include "core/streamDetails.h"

// Every field starts at the default its declaration gives; a stream sets the
// Quavera type and data type when it is created.
streamDetails::streamDetails() = default;
