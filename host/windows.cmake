# The host on Windows (included by CMakeLists.txt beside this file). Without
# the sources scripts/fetch-windows-deps.sh fetches into the build folder
# (Debian's Brotli source, the WebView2 SDK) only the configuration and
# folders are built, which morvane-patch reads by the launcher's own rules.
set(MORVANE_BROTLI_SOURCE ${CMAKE_BINARY_DIR}/brotli-src CACHE PATH "Brotli's source tree, for its decoder")
set(MORVANE_WEBVIEW2_VERSION 1.0.2903.40 CACHE STRING "The WebView2 SDK version fetch.csproj restores")
set(MORVANE_WEBVIEW2_NATIVE
  ${CMAKE_BINARY_DIR}/webview2-packages/microsoft.web.webview2/${MORVANE_WEBVIEW2_VERSION}/build/native
  CACHE PATH "The WebView2 package's build/native folder")

if(NOT EXISTS ${MORVANE_BROTLI_SOURCE}/c/dec/decode.c)
  message(STATUS "No Brotli source in ${MORVANE_BROTLI_SOURCE}: the Windows launcher and its command surface are skipped")
  add_library(morvane_host STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/config.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/news.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/navigation.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/platform_win32.cpp)
  target_include_directories(morvane_host PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(morvane_host PUBLIC morvane_patching PRIVATE morvane_warnings shell32 ole32 uuid)
  return()
endif()

# Brotli's decoder, for the page files (Debian builds the library for Linux only).
enable_language(C)
file(GLOB MORVANE_BROTLI_DECODER_SOURCES
  ${MORVANE_BROTLI_SOURCE}/c/common/*.c
  ${MORVANE_BROTLI_SOURCE}/c/dec/*.c)
add_library(morvane_brotli_decoder STATIC ${MORVANE_BROTLI_DECODER_SOURCES})
target_include_directories(morvane_brotli_decoder SYSTEM PUBLIC ${MORVANE_BROTLI_SOURCE}/c/include)

# The page files are compressed by tools/embed_page built for this machine
# (the cross build's own programs are Windows programs).
find_program(MORVANE_NATIVE_CXX NAMES c++ g++ REQUIRED)
set(MORVANE_NATIVE_EMBED_PAGE ${CMAKE_BINARY_DIR}/native/morvane-embed-page)
add_custom_command(
  OUTPUT ${MORVANE_NATIVE_EMBED_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/native
  COMMAND ${MORVANE_NATIVE_CXX} -std=c++23 -O2 ${CMAKE_SOURCE_DIR}/tools/embed_page/embed_page.cpp -lbrotlienc
          -o ${MORVANE_NATIVE_EMBED_PAGE}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/embed_page/embed_page.cpp
  COMMENT "Building the page compressor for this machine"
  VERBATIM)
file(GLOB MORVANE_PAGE_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/page/index.html
  ${CMAKE_SOURCE_DIR}/page/styles.css
  ${CMAKE_SOURCE_DIR}/page/main.js)
set(MORVANE_PAGE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/page_files_data.cpp)
add_custom_command(
  OUTPUT ${MORVANE_PAGE_SOURCE}
  COMMAND ${MORVANE_NATIVE_EMBED_PAGE} ${MORVANE_PAGE_SOURCE} ${CMAKE_SOURCE_DIR}/page ${MORVANE_PAGE_FILES}
  DEPENDS ${MORVANE_NATIVE_EMBED_PAGE} ${MORVANE_PAGE_FILES}
  COMMENT "Compressing the page files"
  VERBATIM)

file(GLOB MORVANE_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
add_library(morvane_host STATIC
  ${MORVANE_HOST_SOURCES}
  ${MORVANE_PAGE_SOURCE}
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/platform_win32.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/release_platform_win32.cpp)
target_include_directories(morvane_host PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(morvane_host
  PUBLIC morvane_patching morvane_version
  PRIVATE morvane_warnings morvane_brotli_decoder shell32 ole32 uuid)

if(EXISTS ${MORVANE_WEBVIEW2_NATIVE}/include/WebView2.h)
  add_subdirectory(shell)
else()
  message(STATUS "No WebView2 SDK in ${MORVANE_WEBVIEW2_NATIVE}: the Windows launcher is skipped")
endif()
