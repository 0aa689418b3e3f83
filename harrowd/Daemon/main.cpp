// harrowd: the factory service daemon. Serves host connections that the pairing service checks
// in at "com.quenta.harrowd" until SIGTERM. Arguments are ignored; the state root comes from
// OSTRAND_ROOT.
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "HostLink.h"
#include "WLLog.h"
#include "platform/plugin.h"
#include "platform/signal_source.h"

namespace {

// Whatever the process was started with stays out of the programs it runs.
void closeOnExecInherited() {
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder) {
        return;
    }
    const int own = ::dirfd(folder);
    while (const dirent *entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd > 2 && fd != own) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ::closedir(folder);
}

} // namespace

int main(int, char **) {
    std::signal(SIGPIPE, SIG_IGN);
    closeOnExecInherited();
    platform::blockSignals({SIGTERM});
    harrowd::logInit(std::string(harrowd::kServiceName));

    auto sigterm = platform::DispatchSignalSource::create(SIGTERM, platform::ConcurrentExecutor::global());
    if (sigterm) {
        sigterm->setHandler([] {
            WL_LOG(4, "Got SIGTERM, exiting now.\n");
            std::_Exit(0);
        });
        sigterm->resume();
    }

    std::string error;
    auto link = harrowd::HostLink::create(harrowd::kServiceName, {}, &error);
    if (!link) {
        WL_LOG(4, "Could not create listener for %s", harrowd::kServiceName);
        platform::plugin::getLogHandle(1).error("%s", error);
        return 1;
    }
    link->resume();
    platform::plugin::getLogHandle(1).notice("%s started\n", harrowd::kServiceName);
    platform::dispatchMain();
}
