# The BLAS and LAPACK implementation the matrix library runs on, one of Debian's packages. The
# choice is made here, not by the system's alternatives: the library's folder goes into the
# run-time search path of every binary (build and install), so a build always runs on what it was
# built and measured with. bench/README.md compares them on the filter's sizes; the serial OpenBLAS
# was the fastest there, with no thread pool of its own.
#
#   value              package(s)
#   openblas-pthread   libopenblas0-pthread
#   openblas-serial    libopenblas0-serial
#   openblas-openmp    libopenblas0-openmp
#   blis-serial        libblis4-serial, liblapack3 (reference LAPACK over BLIS)
#   blis-pthread       libblis4-pthread, liblapack3
#   blis-openmp        libblis4-openmp, liblapack3
#   atlas              libatlas3-base
#   reference          libblas3, liblapack3
set(OSTRAND_BLAS_LAPACK "openblas-serial" CACHE STRING "BLAS and LAPACK implementation (see cmake/BlasLapack.cmake)")
set_property(CACHE OSTRAND_BLAS_LAPACK PROPERTY STRINGS openblas-pthread openblas-serial openblas-openmp blis-serial
                                                        blis-pthread blis-openmp atlas reference)

set(_ostrand_libdir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
if(OSTRAND_BLAS_LAPACK MATCHES "^openblas-(pthread|serial|openmp)$")
  set(_ostrand_blas_files ${_ostrand_libdir}/${OSTRAND_BLAS_LAPACK}/libopenblas.so.0)
  set(_ostrand_blas_package libopenblas0-${CMAKE_MATCH_1})
elseif(OSTRAND_BLAS_LAPACK MATCHES "^blis-(pthread|serial|openmp)$")
  set(_ostrand_blas_files ${_ostrand_libdir}/${OSTRAND_BLAS_LAPACK}/libblas.so.3 ${_ostrand_libdir}/lapack/liblapack.so.3)
  set(_ostrand_blas_package "libblis4-${CMAKE_MATCH_1} liblapack3")
elseif(OSTRAND_BLAS_LAPACK STREQUAL "atlas")
  set(_ostrand_blas_files ${_ostrand_libdir}/atlas/libblas.so.3 ${_ostrand_libdir}/atlas/liblapack.so.3)
  set(_ostrand_blas_package libatlas3-base)
elseif(OSTRAND_BLAS_LAPACK STREQUAL "reference")
  set(_ostrand_blas_files ${_ostrand_libdir}/blas/libblas.so.3 ${_ostrand_libdir}/lapack/liblapack.so.3)
  set(_ostrand_blas_package "libblas3 liblapack3")
else()
  message(FATAL_ERROR "OSTRAND_BLAS_LAPACK: unknown implementation '${OSTRAND_BLAS_LAPACK}'")
endif()

set(_ostrand_blas_dirs "")
foreach(file IN LISTS _ostrand_blas_files)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "OSTRAND_BLAS_LAPACK=${OSTRAND_BLAS_LAPACK} needs ${file}: apt-get install ${_ostrand_blas_package}")
  endif()
  get_filename_component(dir ${file} DIRECTORY)
  list(APPEND _ostrand_blas_dirs ${dir})
endforeach()
list(REMOVE_DUPLICATES _ostrand_blas_dirs)

add_library(ostrand-blas-lapack INTERFACE IMPORTED GLOBAL)
add_library(ostrand::blas-lapack ALIAS ostrand-blas-lapack)
set_target_properties(ostrand-blas-lapack PROPERTIES INTERFACE_LINK_LIBRARIES "${_ostrand_blas_files}")
# Before the targets exist: both are the initial values of every target's search path.
list(APPEND CMAKE_BUILD_RPATH ${_ostrand_blas_dirs})
list(APPEND CMAKE_INSTALL_RPATH ${_ostrand_blas_dirs})
message(STATUS "BLAS and LAPACK: ${OSTRAND_BLAS_LAPACK} (${_ostrand_blas_files})")
