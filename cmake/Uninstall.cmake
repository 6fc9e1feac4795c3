# Removes from PREFIX exactly the files that installing BUILD there puts in place, and nothing
# else. Run as: cmake -DBUILD=<build dir> -DPREFIX=<prefix> -P cmake/Uninstall.cmake
if(NOT BUILD OR NOT PREFIX)
  message(FATAL_ERROR "BUILD and PREFIX are needed")
endif()
get_filename_component(PREFIX "${PREFIX}" ABSOLUTE)
string(RANDOM LENGTH 12 tag)
set(stage "${BUILD}/uninstall-stage-${tag}")
# Install into a staging area first: its manifest names every file, relative to the prefix.
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage}
                        ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  file(REMOVE_RECURSE "${stage}")
  message(FATAL_ERROR "cannot work out what was installed")
endif()
file(STRINGS "${BUILD}/install_manifest.txt" staged)
file(REMOVE_RECURSE "${stage}")
foreach(file IN LISTS staged)
  string(REPLACE "${stage}" "" installed "${file}")
  if(EXISTS "${installed}" OR IS_SYMLINK "${installed}")
    message(STATUS "Removing ${installed}")
    file(REMOVE "${installed}")
  endif()
endforeach()
