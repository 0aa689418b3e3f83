// The device pairing library: a host computer reaches a service through the pairing service,
// which checks each host connection in at the service as an interprocess message (platform/rqm.h)
// holding the check-in information under "CheckInInfo" and the connection's socket as its one
// descriptor. The service copies that information out, checks in with it and talks to the host
// through the pairing connection it gets back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/rqm.h"

namespace platform::brantle {

inline constexpr const char *kCheckInInfoKey = "CheckInInfo";
// The key of the dictionary that secureCheckIn takes.
inline constexpr const char *kCheckInConnectionInfoKey = "CheckInConnectionInfo";

struct CheckInInfo {
    Dictionary description;
    std::shared_ptr<UniqueFd> descriptor;
};

// Takes the information and the descriptor out of a check-in message: 0 on success, -1 when the
// message has no "CheckInInfo" dictionary or not exactly one descriptor.
int copyCheckInInfo(rqm::Message &message, std::optional<CheckInInfo> &info);

// A pairing connection to one host.
class Connection {
public:
    virtual ~Connection();
    virtual int socket() const = 0;
    // The count sent, which may be short; -1 on failure (the host has gone).
    virtual long send(const uint8_t *bytes, size_t count) = 0;
    // The count received; 0 when nothing has arrived yet; -1 on failure or when the host has
    // ended the connection.
    virtual long receive(uint8_t *buffer, size_t count) = 0;
    virtual void disconnect() = 0;
};

// The pairing connection of a socket: non-blocking and closed on exec from now on.
std::shared_ptr<Connection> socketConnection(UniqueFd fd);

// Checks in with {kCheckInConnectionInfoKey: information}; 0 and the connection on success,
// else a negative code (no such key, no descriptor, a descriptor that is not a stream socket).
int secureCheckIn(const std::map<std::string, CheckInInfo> &info, uint32_t flags,
                  std::shared_ptr<Connection> &connection);

// The pairing service's side: hands the host's socket to the named service in a check-in
// message. False, and `error` says why, when the service cannot be reached.
bool checkIn(const std::string &service, int fd, std::chrono::nanoseconds timeout = std::chrono::seconds(5),
             std::string *error = nullptr);

} // namespace platform::brantle
