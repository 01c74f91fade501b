#pragma once
// The parts the layers below reach only through their seams, named once:
// the handler a new connection gets for each protocol
// (core/protocolHandlers.h), the handler the front door gives admin requests
// (listeners/frontDoorRoutes.h) and the directory clients the streams report
// to (core/streamDirectory.h).
//
// install() is called by the main thread before any network thread starts;
// what it installs lives to the end of the process.

namespace programAssembly {

void install();

} // namespace programAssembly
