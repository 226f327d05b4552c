# Cross-compiling for Windows with Debian's mingw-w64 compilers.
#
# Not used directly: mingw-w64-x86_64.cmake and mingw-w64-i686.cmake set
# DURABLES_MINGW_ARCH and include this file.
#
# The posix thread model (x86_64-w64-mingw32-g++-posix and the i686 twin)
# is used on purpose: the core uses std::thread and std::mutex, which the
# win32 thread model of gcc 12 does not provide. The posix model's runtime
# (winpthreads) is linked statically together with libgcc and libstdc++
# (see the MINGW branch of CMakeLists.txt), so the DLLs need no mingw DLL
# at run time.
if(NOT DEFINED DURABLES_MINGW_ARCH)
  message(FATAL_ERROR "Use mingw-w64-x86_64.cmake or mingw-w64-i686.cmake, not mingw-w64.cmake")
endif()

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${DURABLES_MINGW_ARCH})
set(DURABLES_MINGW_TRIPLE ${DURABLES_MINGW_ARCH}-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${DURABLES_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${DURABLES_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${DURABLES_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DURABLES_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The 32-bit build's floating-point flags (SSE2 in place of the x87 unit)
# are in CMakeLists.txt, so that a native 32-bit mingw build gets them too.
