// tamsel: the test plug-in service "quenta.Tamsel". Serves until SIGTERM, then exits 0; exits 1
// when it cannot serve (its socket is taken or cannot be made).
#include <csignal>

#include "Tamsel.h"
#include "platform/process_log.h"
#include "platform/signal_source.h"

int main() {
    // Before any thread starts, so that SIGTERM only ever reaches the server's signal source.
    platform::blockSignals({SIGTERM});
    platform::systemLog().notice("Launching Test Plugin");
    tamsel::Tamsel plugin(tamsel::kServiceName);
    return plugin.resume() ? 0 : 1;
}
