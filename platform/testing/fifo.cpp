#include "platform/testing/fifo.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::testing {

void makeFifo(const std::string &path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (::mkfifo(path.c_str(), 0644) != 0) {
        throw std::runtime_error("makeFifo: cannot create " + path);
    }
}

bool finishesWithoutWaitingOn(const std::string &fifo, const std::function<void()> &work) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::seconds(3)) == std::future_status::ready) {
        done.get();
        return true;
    }
    // Opening for writing lets a reader blocked in open go on; closing gives it end of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    }
    done.wait();
    return false;
}

} // namespace platform::testing
