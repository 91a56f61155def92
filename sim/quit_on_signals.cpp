/*
 * Turns SIGTERM and SIGINT into a quit of the event loop; a repeated call finds the first listener
 * and adds none.
 */
#include "sim/quit_on_signals.h"

#include "link/termination_signals.h"

namespace kv318::sim {

void QuitOnTerminationSignals(QCoreApplication& app) {
  if (app.findChild<TerminationSignals*>() != nullptr) return;
  auto* signals_heard = new TerminationSignals(&app);
  QObject::connect(signals_heard, &TerminationSignals::Received, &app,
                   [] { QCoreApplication::quit(); });
}

}  // namespace kv318::sim
