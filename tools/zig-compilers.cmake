# Points CMake at the Zig toolchain of the `ziglang` package for the published wheel: C, C++
# and assembly built for glibc 2.17 with libc++ and libunwind linked in. Included before project().

# The interpreter that runs the build: scikit-build-core hands it over, a plain cmake run
# finds one. It stays the compiler's first word, so the command (and every object built with it)
# is unchanged from one build environment to the next.
set(_zig_python "${Python_EXECUTABLE}")
if(NOT _zig_python)
  find_program(_zig_python NAMES python3 python REQUIRED)
endif()
execute_process(COMMAND "${_zig_python}" -m ziglang version
  OUTPUT_VARIABLE _zig_version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _zig_status ERROR_QUIET)
if(NOT _zig_status EQUAL 0)
  message(FATAL_ERROR "RIVEZOR_COMPILER=zig needs the ziglang package in ${_zig_python}'s environment "
    "(pip installs it as a build requirement); RIVEZOR_COMPILER=native builds with the system compiler.")
endif()

# The machine's own architecture (uname -m; project() has not set CMAKE_HOST_SYSTEM_PROCESSOR
# yet) in zig's spelling. Architectures without kernels are refused after project().
cmake_host_system_information(RESULT _zig_arch QUERY OS_PLATFORM)
string(REGEX REPLACE "^(AMD64|amd64)$" "x86_64" _zig_arch "${_zig_arch}")
string(REGEX REPLACE "^(arm64|ARM64)$" "aarch64" _zig_arch "${_zig_arch}")
# The oldest glibc the wheel asks for: its symbol versions are all the module may reference.
set(RIVEZOR_GLIBC_FLOOR 2.17)
set(_zig_target ${_zig_arch}-linux-gnu.${RIVEZOR_GLIBC_FLOOR})
message(STATUS "Compiler: zig ${_zig_version} for ${_zig_target}")

set(CMAKE_C_COMPILER "${_zig_python};-m;ziglang;cc;-target;${_zig_target}")
set(CMAKE_CXX_COMPILER "${_zig_python};-m;ziglang;c++;-target;${_zig_target}")
set(CMAKE_ASM_COMPILER "${CMAKE_C_COMPILER}")
