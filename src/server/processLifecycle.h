#pragma once
// The program's frame: the command-line verbs, daemon mode, the signal
// thread and the service run. Used by the main thread; the signal thread
// only runs signalThreadProc, which reaches the rest through the process
// events alone.

#include "core/stdServiceBase.h"
#include "runtime/thread.h"

class config;

extern Tthread<threadFunction> gSignalThread;

int dispatchCommand(argumentList args);
int run_run(const argumentList &args);
int runDaemon(const argumentList &args);
int refuseInstall(const argumentList &args);
int refuseUninstall(const argumentList &args);
int runService(const argumentList &args);
// Loads the named configuration file; throws "Bad cmd line parameters "
// followed by each surplus argument and a blank.
void parseCommandLine(stdServiceBase &service, const argumentList &args);
long signalThreadProc();
