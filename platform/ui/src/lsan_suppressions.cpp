// Compiled into every program that links the UI library: fontconfig keeps its configuration and
// font cache for the process and never frees them, which the leak checker would report at exit.
#if defined(__SANITIZE_ADDRESS__)
#define OSTRAND_UI_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTRAND_UI_LSAN 1
#endif
#endif

#ifdef OSTRAND_UI_LSAN
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif
