# Settings that make two builds of one commit byte-identical, whatever folders
# the source and the build live in and whenever they ran (MORVANE_REPRODUCIBLE,
# which scripts/release.sh turns on). The ordinary build leaves them off: they
# change no behaviour, but a developer's debugger and assert messages are
# better served by the real paths.
#
# Besides these, the release script exports SOURCE_DATE_EPOCH (the commit's
# time) for any tool that would otherwise write the current time.

# Paths the compiler writes into the objects (__FILE__ in assert messages and
# in logging, debug information) name the source as "." and the build folder
# as "build". GCC checks the last prefix given first, so a build folder inside
# the source tree is matched as the build folder. The resource compiler takes
# no such option, and needs none: it embeds no path.
set(MORVANE_PREFIX_MAPS
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${MORVANE_PREFIX_MAPS}>")

# A PE image's header carries the link time unless told not to; the
# resource section's own time stamps are written as zero by windres.
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()

# Static archives without time stamps, owners or modes of their members
# (Debian's binutils default to this already; another toolchain may not).
foreach(language C CXX)
  set(CMAKE_${language}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${language}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${language}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
