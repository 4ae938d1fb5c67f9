# cmake -DBUILD_DIR=<build folder> -P uninstall.cmake
#
# Removes what the last `cmake --install` of that build wrote: each file that its
# install_manifest.txt lists, below the DESTDIR that install used (install_record.cmake), then
# each folder under the install prefix that this leaves empty, the prefix included. Anything
# else, a file that the install did not write included, stays where it is, and so do the folders
# that hold it.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${BUILD_DIR}/install_manifest.txt" OR NOT EXISTS "${BUILD_DIR}/install_record.cmake")
  message(FATAL_ERROR "nothing to uninstall: ${BUILD_DIR} holds no record of an install")
endif()
include("${BUILD_DIR}/install_record.cmake")
file(STRINGS "${BUILD_DIR}/install_manifest.txt" _files)
set(_root "${INSTALLED_DESTDIR}${INSTALLED_PREFIX}")

set(_dirs "")
foreach(_entry IN LISTS _files)
  set(_f "${INSTALLED_DESTDIR}${_entry}")
  if(IS_SYMLINK "${_f}" OR EXISTS "${_f}")
    message(STATUS "Removing ${_f}")
    file(REMOVE "${_f}")
  endif()
  # The folders between the file and the prefix.
  get_filename_component(_d "${_f}" DIRECTORY)
  while(TRUE)
    string(FIND "${_d}" "${_root}/" _at)
    if(NOT _at EQUAL 0)
      break()
    endif()
    list(APPEND _dirs "${_d}")
    get_filename_component(_d "${_d}" DIRECTORY)
  endwhile()
endforeach()

# The deepest folders first, so a folder is emptied before its parent is looked at.
list(REMOVE_DUPLICATES _dirs)
list(SORT _dirs ORDER DESCENDING)
list(APPEND _dirs "${_root}")
foreach(_d IN LISTS _dirs)
  file(GLOB _left LIST_DIRECTORIES true "${_d}/*" "${_d}/.*")
  if(IS_DIRECTORY "${_d}" AND NOT IS_SYMLINK "${_d}" AND NOT _left)
    message(STATUS "Removing ${_d}")
    file(REMOVE_RECURSE "${_d}")
  endif()
endforeach()
file(REMOVE "${BUILD_DIR}/install_manifest.txt" "${BUILD_DIR}/install_record.cmake")
