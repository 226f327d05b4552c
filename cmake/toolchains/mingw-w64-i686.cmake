# 32-bit Windows (i686) with Debian's mingw-w64, posix thread model.
set(DURABLES_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
