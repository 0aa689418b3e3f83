/*
 * Helpers for judging and logging a connection: one tests an entitlement, and the other two render
 * the caller's pid, uid and executable as the connection reports them, not as the client states
 * them. An empty executable path is shown as a dash.
 */
#include "GVService.h"

#include "LumoLog.h"
#include "platform/format.h"

bool GVValidateClientEntitlement(const platform::ipc::Connection &connection, const std::string &entitlement) {
    const std::optional<platform::Value> value = connection.valueForEntitlement(entitlement);
    // The type is tested before the truth value, so a string is refused whatever it says. A number
    // that yields no truth value falls back to false and is refused as well.
    if (!value || !value->isNumber()) {
        return false;
    }
    return value->boolValue().value_or(false);
}

std::string GVConnectionDescription(const platform::ipc::Connection &connection) {
    const platform::ipc::Credentials credentials = connection.credentials();
    return platform::format("<%s pid %d uid %u executable %s>", connection.serviceName(), credentials.pid,
                            credentials.uid, credentials.executable.empty() ? "-" : credentials.executable);
}

void GVLogConnectionCredentials(const char *prefix, const std::shared_ptr<platform::ipc::Connection> &connection) {
    if (!connection) {
        return;
    }
    const platform::ipc::Credentials credentials = connection->credentials();
    lumo::generalLog().notice("%s: RQM connection credentials. pid: %d, uid: %u, executable: %s", prefix,
                              credentials.pid, credentials.uid,
                              credentials.executable.empty() ? std::string("-") : credentials.executable);
}
