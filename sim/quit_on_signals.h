#pragma once

#include <QCoreApplication>

namespace kv318::sim {

// Makes SIGTERM and SIGINT quit the application from its event loop, so that whatever the
// program tidies up after exec() returns (a state file saved, a socket or a test bed's folder
// removed) still happens. The signals reach the event loop through link/termination_signals.h.
void QuitOnTerminationSignals(QCoreApplication& app);

}  // namespace kv318::sim
