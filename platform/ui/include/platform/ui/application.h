// The application object and its key window as a host that shows views makes them. Without a host
// there are neither: shared() is null, as it is in a process that only formats text.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace platform::ui {

enum class LayoutDirection { LeftToRight = 0, RightToLeft = 1 };

class Window {
public:
    explicit Window(LayoutDirection direction) : fDirection(direction) {}
    LayoutDirection effectiveUserInterfaceLayoutDirection() const { return fDirection; }

private:
    LayoutDirection fDirection;
};

class Application {
public:
    // The process's application; null until a host makes one.
    static std::shared_ptr<Application> shared();
    // Makes the process's application (replacing any); null undoes it.
    static std::shared_ptr<Application> makeShared(LayoutDirection direction);
    static void removeShared();

    explicit Application(LayoutDirection direction) : fDirection(direction) {}
    LayoutDirection userInterfaceLayoutDirection() const { return fDirection; }
    std::shared_ptr<Window> keyWindow() const;
    void setKeyWindow(std::shared_ptr<Window> window);

private:
    LayoutDirection fDirection;
    mutable std::mutex fMutex;
    std::shared_ptr<Window> fKeyWindow;
};

} // namespace platform::ui
