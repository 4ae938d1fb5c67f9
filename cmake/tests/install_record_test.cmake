# cmake -DBUILD_DIR=<configured build folder> -P install_record_test.cmake
#
# An install that fails part-way (here: a file stands where the install needs its first folder)
# leaves the build folder's install_record.cmake and install_manifest.txt as they were, so that
# `make uninstall` still removes what the last finished install wrote, under its own prefix. The
# prefix is the default one: the menu entry that the install writes into the build folder first
# comes out as it always does.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/temp_folder.cmake")

function(_records out)
  set(_state "")
  foreach(_name install_record.cmake install_manifest.txt)
    set(_content "(none)")
    if(EXISTS "${BUILD_DIR}/${_name}")
      file(READ "${BUILD_DIR}/${_name}" _content)
    endif()
    string(APPEND _state "${_name}: ${_content}\n")
  endforeach()
  set(${out} "${_state}" PARENT_SCOPE)
endfunction()

set(_dest "${TEMP_FOLDER}/dest")
file(WRITE "${_dest}/opt/kessimbar/manager" "a file where the install needs a folder\n")
_records(_before)
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${_dest}"
                        "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /opt/kessimbar
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
_records(_after)
if(_rc EQUAL 0)
  temp_folder_fail("the install succeeded:\n${_out}${_err}")
endif()
if(NOT _after STREQUAL _before)
  temp_folder_fail("the failed install changed the records:\n${_after}\nbefore:\n${_before}")
endif()
temp_folder_remove()
