# cmake -DBUILD_DIR=<build folder> -P uninstall.cmake
#
# Removes what the last `cmake --install` of that build wrote: each file that its
# install_manifest.txt lists, below the DESTDIR that install used (install_record.cmake), and
# after each file the folders between it and the install prefix, the prefix included, that this
# leaves empty. Anything else, a file that the install did not write included, stays where it is,
# and so do the folders that hold it. A file or an empty folder that could not be removed (no
# right to) stops the script with an error that names it, and the manifest and the record then
# stay, so that a second run (as root) can finish the work.
#
# Paths are taken as they are: the manifest is read line by line rather than as a CMake list (a
# "[" in a path would join list items), and a folder is removed by rmdir, which refuses one that
# still holds anything, rather than judged empty by a wildcard match.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${BUILD_DIR}/install_manifest.txt" OR NOT EXISTS "${BUILD_DIR}/install_record.cmake")
  message(FATAL_ERROR "nothing to uninstall: ${BUILD_DIR} holds no record of an install")
endif()
include("${BUILD_DIR}/install_record.cmake")
set(_root "${INSTALLED_DESTDIR}${INSTALLED_PREFIX}")
# What stayed, one "\n  <path>" each.
set(_stayed "")

# _remove_empty_folders(<folder>): removes the folder and then each parent, up to and including
# the install root, until one holds something else. An empty folder that stays is noted.
function(_remove_empty_folders _d)
  while(TRUE)
    string(FIND "${_d}/" "${_root}/" _at)
    if(NOT _at EQUAL 0 OR IS_SYMLINK "${_d}" OR (EXISTS "${_d}" AND NOT IS_DIRECTORY "${_d}"))
      break()
    endif()
    if(IS_DIRECTORY "${_d}")
      execute_process(COMMAND rmdir -- "${_d}" OUTPUT_QUIET ERROR_QUIET)
      if(IS_DIRECTORY "${_d}")
        execute_process(COMMAND ls -A -- "${_d}" OUTPUT_VARIABLE _left ERROR_QUIET)
        string(FIND "${_stayed}\n" "\n  ${_d}\n" _noted)
        if(_left STREQUAL "" AND _noted EQUAL -1)
          set(_stayed "${_stayed}\n  ${_d}" PARENT_SCOPE)
        endif()
        break()
      endif()
      message(STATUS "Removing ${_d}")
    endif()
    if(_d STREQUAL _root)
      break()
    endif()
    get_filename_component(_d "${_d}" DIRECTORY)
  endwhile()
endfunction()

file(READ "${BUILD_DIR}/install_manifest.txt" _manifest)
while(NOT _manifest STREQUAL "")
  string(FIND "${_manifest}" "\n" _end)
  if(_end EQUAL -1)
    set(_entry "${_manifest}")
    set(_manifest "")
  else()
    string(SUBSTRING "${_manifest}" 0 ${_end} _entry)
    math(EXPR _end "${_end} + 1")
    string(SUBSTRING "${_manifest}" ${_end} -1 _manifest)
  endif()
  if(_entry STREQUAL "")
    continue()
  endif()
  set(_f "${INSTALLED_DESTDIR}${_entry}")
  if(IS_SYMLINK "${_f}" OR EXISTS "${_f}")
    message(STATUS "Removing ${_f}")
    file(REMOVE "${_f}")
    if(IS_SYMLINK "${_f}" OR EXISTS "${_f}")
      set(_stayed "${_stayed}\n  ${_f}")
      continue()
    endif()
  endif()
  get_filename_component(_d "${_f}" DIRECTORY)
  _remove_empty_folders("${_d}")
endwhile()

if(NOT _stayed STREQUAL "")
  message(FATAL_ERROR "could not remove (run as root?):${_stayed}\n"
                      "${BUILD_DIR}/install_manifest.txt and install_record.cmake stay, so that "
                      "this uninstall can be run again")
endif()
file(REMOVE "${BUILD_DIR}/install_manifest.txt" "${BUILD_DIR}/install_record.cmake")
