// Names the BLAS and LAPACK libraries this process runs on in the benchmark's context, so that
// every figure says which implementation produced it.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace ostrandbench {

// The file that defines the symbol, with links resolved; "none" when nothing does.
inline std::string libraryOf(const char *symbol) {
    // Searches the loaded libraries in the default order, so with several BLAS copies present it
    // finds the first, which is the one ordinary dynamic calls normally bind to.
    void *address = dlsym(RTLD_DEFAULT, symbol);
    Dl_info info{};
    // Unlike most calls of its kind, dladdr returns 0 on failure.
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return "none";
    }
    char resolved[PATH_MAX];
    // If the path cannot be resolved, the loader's own name for the file is used. The result is
    // copied into the string before the local buffer goes.
    return realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
}

// One symbol stands for each interface, as BLAS and LAPACK may come from different files. The
// thread entry is the variable's text, not the number of threads running.
inline void addBlasContext() {
    benchmark::AddCustomContext("blas", libraryOf("cblas_dgemm"));
    benchmark::AddCustomContext("lapack", libraryOf("dgetrf_"));
    const char *threads = std::getenv("OPENBLAS_NUM_THREADS");
    benchmark::AddCustomContext("OPENBLAS_NUM_THREADS", threads != nullptr ? threads : "unset");
}

} // namespace ostrandbench

// Takes the place of BENCHMARK_MAIN(). The context is added before the run because the report
// prints it at its head.
#define OSTRAND_BENCHMARK_MAIN_WITH_BLAS_CONTEXT()                                                                     \
    int main(int argc, char **argv) {                                                                                  \
        ostrandbench::addBlasContext();                                                                                \
        benchmark::Initialize(&argc, argv);                                                                            \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {                                                      \
            return 1;                                                                                                  \
        }                                                                                                              \
        benchmark::RunSpecifiedBenchmarks();                                                                           \
        benchmark::Shutdown();                                                                                         \
        return 0;                                                                                                      \
    }
