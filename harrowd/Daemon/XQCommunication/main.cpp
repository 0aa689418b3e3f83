// harrowd-remote: the factory service's TCP front end. Serves "com.quenta.calvod.messaging" on
// loopback unless told otherwise; any other address needs a token file.
//
//   harrowd-remote [--bind ADDRESS] [--port PORT] [--token-file FILE]
//
// --port 0 takes any free port; the port served is printed.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "WLLog.h"
#include "WLMessaging.h"
#include "platform/signal_source.h"

namespace {

// Returns the exit status for bad arguments, so main can end with `return usage(...)`. A failed
// start gives 1 instead.
int usage(const char *why) {
    std::fprintf(stderr,
                 "harrowd-remote: %s\nusage: harrowd-remote [--bind ADDRESS] [--port PORT] [--token-file FILE]\n", why);
    return 2;
}

bool isLoopback(const std::string &address) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

} // namespace

int main(int argc, char **argv) {
    // Writing to a socket whose peer has closed then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // Must come before any thread starts, because threads inherit the mask; an unblocked thread
    // would take the signal's default action before the sources below see it.
    platform::blockSignals({SIGTERM, SIGINT});
    harrowd::MessagingOptions options;
    std::string tokenFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options come in pairs, so a last word without a value is refused before its name is
        // looked at.
        if (i + 1 >= argc) {
            return usage(("missing value after " + arg).c_str());
        }
        const std::string value = argv[++i];
        if (arg == "--bind") {
            options.listen.bindAddress = value;
        } else if (arg == "--port") {
            char *end = nullptr;
            const unsigned long port = std::strtoul(value.c_str(), &end, 10);
            // `end` catches trailing text such as "80x", and the range check catches 70000 as well
            // as "-1", which strtoul wraps to the largest value.
            if (value.empty() || *end != '\0' || port > 65535) {
                return usage("the port is a number from 0 to 65535");
            }
            options.listen.port = static_cast<uint16_t>(port);
        } else if (arg == "--token-file") {
            tokenFile = value;
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }
    in_addr parsed{};
    if (::inet_pton(AF_INET, options.listen.bindAddress.c_str(), &parsed) != 1) {
        return usage("the bind address is an IPv4 address");
    }
    // The file is read before anything listens, so a bad token file ends the program without
    // opening a port.
    if (!tokenFile.empty()) {
        std::string error;
        options.token = harrowd::readTokenFile(tokenFile, &error);
        if (!options.token) {
            return usage(error.c_str());
        }
    } else if (!isLoopback(options.listen.bindAddress)) {
        return usage("an address other than loopback needs --token-file");
    }

    harrowd::logInit(std::string(harrowd::kServiceName));
    auto messaging = std::make_shared<harrowd::WLMessaging>(std::move(options));
    if (!messaging->startMessaging()) {
        return 1;
    }
    std::printf("harrowd-remote: serving %s on port %u\n", harrowd::kMessagingService,
                static_cast<unsigned>(messaging->hostConnection()->port()));
    // Stdout to a pipe is fully buffered, so without the flush a parent process waiting for the
    // port would not see it.
    std::fflush(stdout);

    auto queue = platform::DispatchQueue::create("com.quenta.calvod.messaging.signals");
    for (int signal : {SIGTERM, SIGINT}) {
        auto source = platform::DispatchSignalSource::create(signal, queue);
        if (source) {
            // Ends at once, without destructors or exit handlers. The separate queue lets this run
            // even while the messaging queue is busy with a message.
            source->setHandler([] { std::_Exit(0); });
            source->resume();
            // Lives for the process.
            new std::shared_ptr<platform::DispatchSignalSource>(std::move(source));
        }
    }
    platform::dispatchMain();
}
