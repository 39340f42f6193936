# Settings of the Windows cross build, included by the top-level CMakeLists.txt
# when the target system is Windows (cmake/mingw-w64-x86_64.cmake).

# Everything linked in: the programs then need only DLLs that every Windows
# has (KERNEL32, msvcrt, bcrypt, WINHTTP), not MinGW's libstdc++, libgcc and
# libwinpthread.
add_link_options(-static)
# The programs import only KERNEL32 and msvcrt the ordinary way: every other
# system DLL is delay-loaded (cmake/delay_load.cmake), so that it and what it
# imports in turn are loaded after the first statement has limited the search
# to the system folder. MORVANE_DELAY_LOADED_DLLS lists those that are not
# KnownDLLs, which Windows would otherwise look for beside the program;
# tests/windows/planted_dlls_wine.sh plants each of them there. The KnownDLLs
# come from the system folder anyway, but not all of what they import does
# (under Wine, USER32 and SHELL32 import version.dll before any code of ours).
include(${CMAKE_CURRENT_LIST_DIR}/delay_load.cmake)
set(MORVANE_DELAY_LOADED_DLLS winhttp bcrypt ncrypt crypt32 dwmapi uxtheme version wininet iphlpapi dnsapi
    secur32 userenv winmm dbghelp)
morvane_delay_load_system_dlls(${MORVANE_DELAY_LOADED_DLLS}
                               user32 gdi32 shell32 shlwapi shcore ole32 oleaut32 advapi32 comdlg32 imm32)
# Windows 10 is the oldest system the launcher supports.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

# nlohmann/json is header-only, but the cross build's find root hides
# /usr/include (which must stay off the include path: its C library headers
# are Linux's). One link to its folder is enough.
set(MORVANE_NLOHMANN_SHIM ${CMAKE_BINARY_DIR}/nlohmann-shim)
if(NOT EXISTS ${MORVANE_NLOHMANN_SHIM}/nlohmann/json.hpp)
  if(NOT EXISTS /usr/include/nlohmann/json.hpp)
    message(FATAL_ERROR "nlohmann/json.hpp is missing: install nlohmann-json3-dev")
  endif()
  file(MAKE_DIRECTORY ${MORVANE_NLOHMANN_SHIM})
  file(CREATE_LINK /usr/include/nlohmann ${MORVANE_NLOHMANN_SHIM}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${MORVANE_NLOHMANN_SHIM})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# Tests run under Wine in a private prefix inside the build folder.
find_program(MORVANE_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(MORVANE_WINE64 NAMES wine64)
if(MORVANE_WINE64)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
endif()

# The application manifests are resources.
enable_language(RC)

# MinGW's GCC 12 warns that `"text" + std::string(...)` may copy 2^63 bytes
# onto itself (GCC bug 105329, a false positive of its inlined
# basic_string::insert at -O2, fixed in GCC 13). Drop this with GCC 13.
target_compile_options(morvane_warnings INTERFACE -Wno-restrict)
