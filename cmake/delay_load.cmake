# Delay-load import libraries for the system DLLs that are not KnownDLLs.
#
# A DLL that is not a KnownDLL and is imported the ordinary way is looked for
# in the program's own folder first, before any code of ours runs. The
# programs live in the game folder, which the patcher writes and often every
# user can write: a WINHTTP.dll planted there would run inside them. Linked
# through these libraries instead, each such DLL is loaded on the first call
# into it, after the program's first statement has limited the search to the
# system folder (SetDefaultDllDirectories with LOAD_LIBRARY_SEARCH_SYSTEM32).
#
# Debian's MinGW-w64 ships ordinary import libraries only, so each delay-load
# library is made here from the ordinary one: nm lists its functions into a
# .def file, dlltool -y turns that into a delay-load library, and libdelayimp
# supplies the helper the thunks call.
#
# morvane_delay_load_system_dlls(NAME...) writes lib<NAME>.a for each name
# into ${CMAKE_BINARY_DIR}/delay-load and puts that folder before the
# toolchain's own on every link line, so `target_link_libraries(x winhttp)`
# anywhere in the build links the delay-load form. Names without an import
# library in the toolchain are skipped.

find_program(MORVANE_MINGW_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
find_program(MORVANE_MINGW_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)

function(morvane_delay_load_system_dlls)
  set(out ${CMAKE_BINARY_DIR}/delay-load)
  file(MAKE_DIRECTORY ${out})
  foreach(name IN LISTS ARGN)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${name}.a
                    OUTPUT_VARIABLE import_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${import_lib}" OR NOT EXISTS "${import_lib}")
      continue()
    endif()
    set(delay_lib ${out}/lib${name}.a)
    if(EXISTS ${delay_lib} AND NOT ${import_lib} IS_NEWER_THAN ${delay_lib})
      continue()
    endif()
    # The DLL's own spelling of its name, as the import library records it.
    execute_process(COMMAND ${MORVANE_MINGW_DLLTOOL} --identify ${import_lib}
                    OUTPUT_VARIABLE dll OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed OR dll STREQUAL "")
      message(FATAL_ERROR "Couldn't read the DLL name of ${import_lib}")
    endif()
    execute_process(COMMAND ${MORVANE_MINGW_NM} ${import_lib}
                    OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "Couldn't list the functions of ${import_lib}")
    endif()
    # A function's thunk shows as " T name"; its import pointer (__imp_name)
    # comes with the delay-load library.
    string(REGEX MATCHALL "[^\n]* T [^\n]*" code_lines "${symbols}")
    set(exports "")
    foreach(line IN LISTS code_lines)
      string(REGEX REPLACE ".* T " "" symbol "${line}")
      list(APPEND exports ${symbol})
    endforeach()
    list(REMOVE_DUPLICATES exports)
    list(SORT exports)
    list(JOIN exports "\n" export_lines)
    file(WRITE ${out}/${name}.def "LIBRARY ${dll}\nEXPORTS\n${export_lines}\n")
    # dlltool names the library's symbols after the output file as given
    # (__DLL_HANDLE_<path>): a name relative to the folder keeps the build
    # folder's path out of the programs' symbol tables.
    execute_process(COMMAND ${MORVANE_MINGW_DLLTOOL} -d ${name}.def -y lib${name}.a.tmp
                    WORKING_DIRECTORY ${out} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "Couldn't make the delay-load library for ${dll}")
    endif()
    file(RENAME ${delay_lib}.tmp ${delay_lib})
  endforeach()
  # Searched before the toolchain's folder; the thunks' helper comes last.
  add_link_options(-L${out})
  string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -ldelayimp")
  set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_CXX_STANDARD_LIBRARIES}" PARENT_SCOPE)
endfunction()
