/*
 * Keeps the installed set in one atomic pointer; a later install replaces it without deleting the
 * old.
 */
#include "core/protocolHandlers.h"

#include <atomic>

namespace {

std::atomic<protocolHandlers *> gInstalled{nullptr};

} // namespace

protocolHandlers *protocolHandlers::installed() { return gInstalled.load(); }

void protocolHandlers::install(protocolHandlers *handlers) { gInstalled.store(handlers); }
