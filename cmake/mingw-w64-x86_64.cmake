# Cross-building for 64-bit Windows with Debian's mingw-w64 (POSIX threads flavour, which gives
# std::thread and std::mutex). Libraries and headers are looked up only under the mingw sysroot and
# under VDISKD_WINDOWS_DEPS, where scripts/build-windows puts OpenSSL and the header links.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VDISKD_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VDISKD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VDISKD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VDISKD_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VDISKD_MINGW_TRIPLE} ${VDISKD_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No MinGW runtime DLLs beside the executables: libgcc, libstdc++ and winpthread go inside.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VDISKD_WINDOWS_DEPS)
# Release executables without their symbol tables: a third of the size.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
