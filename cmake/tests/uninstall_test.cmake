# cmake -DSOURCE_DIR=<repository> -P uninstall_test.cmake
#
# cmake/uninstall.cmake on fixture installs in a temporary folder (DESTDIR), each a build folder
# with its install_manifest.txt and install_record.cmake beside the files they name:
# - a prefix holding "[" or "]": exactly the installed files and the folders they leave empty go,
#   a file of the user's and the folders that hold it stay, and so does the menu folder outside
#   the prefix;
# - run by a user who may not remove the installed files (root runs the script as nobody): the
#   script fails naming every file, and the empty folder, that stayed, keeps the manifest and the
#   record, and a second run with the rights removes everything.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/temp_folder.cmake")
# The script is copied where any user can read it.
file(COPY "${SOURCE_DIR}/cmake/uninstall.cmake" DESTINATION "${TEMP_FOLDER}")

set(_entry /usr/local/share/applications/kessimbar-manager-desktop.desktop)

# _fixture(<case> <prefix>): <case>/build (writable by anyone) with the record and manifest of an
# install into DESTDIR <case>/dest under <prefix>, and the files it names.
function(_fixture case prefix)
  set(_build "${TEMP_FOLDER}/${case}/build")
  set(_dest "${TEMP_FOLDER}/${case}/dest")
  set(_manifest "")
  foreach(_file manager/kessimbar-manager manager/bundle/server.tar.gz
                manager/bundle/toolboxes/hello/toolbox.json share/icons/kessimbar-manager-desktop.png)
    file(WRITE "${_dest}${prefix}/${_file}" "${_file}\n")
    string(APPEND _manifest "${prefix}/${_file}\n")
  endforeach()
  file(WRITE "${_dest}${_entry}" "[Desktop Entry]\n")
  string(APPEND _manifest "${_entry}")
  file(WRITE "${_build}/install_manifest.txt" "${_manifest}")
  file(WRITE "${_build}/install_record.cmake"
       "set(INSTALLED_DESTDIR [==[${_dest}]==])\nset(INSTALLED_PREFIX [==[${prefix}]==])\n")
  file(CHMOD "${_build}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_WRITE
             GROUP_EXECUTE WORLD_READ WORLD_WRITE WORLD_EXECUTE)
endfunction()

# _uninstall(<case> [<command prefix>...]): runs the script on the case's build folder; sets
# _rc and _err.
function(_uninstall case)
  execute_process(COMMAND ${ARGN} "${CMAKE_COMMAND}" "-DBUILD_DIR=${TEMP_FOLDER}/${case}/build"
                          -P "${TEMP_FOLDER}/uninstall.cmake"
                  WORKING_DIRECTORY "${TEMP_FOLDER}" RESULT_VARIABLE _rc OUTPUT_QUIET
                  ERROR_VARIABLE _err)
  set(_rc "${_rc}" PARENT_SCOPE)
  set(_err "${_err}" PARENT_SCOPE)
endfunction()

# _expect_tree(<case> <expected>): every path below the case's DESTDIR, one a line, sorted.
function(_expect_tree case expected)
  execute_process(COMMAND find . -mindepth 1 COMMAND env LC_ALL=C sort
                  WORKING_DIRECTORY "${TEMP_FOLDER}/${case}/dest" OUTPUT_VARIABLE _tree)
  if(NOT _tree STREQUAL expected)
    temp_folder_fail("${case}: left below DESTDIR:\n${_tree}\nexpected:\n${expected}")
  endif()
endfunction()

function(_expect_records case expected)
  foreach(_name install_manifest.txt install_record.cmake)
    if(EXISTS "${TEMP_FOLDER}/${case}/build/${_name}")
      set(_present TRUE)
    else()
      set(_present FALSE)
    endif()
    if(NOT _present STREQUAL expected)
      temp_folder_fail("${case}: ${_name} present: ${_present}, expected ${expected}")
    endif()
  endforeach()
endfunction()

# A prefix with pattern characters, closed and unclosed.
foreach(_prefix "/opt/p[1]" "/opt/q[")
  string(MAKE_C_IDENTIFIER "${_prefix}" _case)
  _fixture(${_case} "${_prefix}")
  file(WRITE "${TEMP_FOLDER}/${_case}/dest${_prefix}/manager/notes.txt" "mine\n")
  _uninstall(${_case})
  if(NOT _rc EQUAL 0)
    temp_folder_fail("${_case}: uninstall failed (${_rc}):\n${_err}")
  endif()
  _expect_tree(${_case} "./opt\n.${_prefix}\n.${_prefix}/manager\n.${_prefix}/manager/notes.txt
./usr\n./usr/local\n./usr/local/share\n./usr/local/share/applications\n")
  _expect_records(${_case} FALSE)
endforeach()

# Without the rights: nothing below DESTDIR may be written. The icon is already gone, which
# leaves its folder empty, and that folder cannot be removed either.
set(_prefix /opt/kessimbar)
_fixture(rights ${_prefix})
set(_root "${TEMP_FOLDER}/rights/dest${_prefix}")
file(REMOVE "${_root}/share/icons/kessimbar-manager-desktop.png")
execute_process(COMMAND find . -mindepth 1 COMMAND env LC_ALL=C sort
                WORKING_DIRECTORY "${TEMP_FOLDER}/rights/dest" OUTPUT_VARIABLE _before)
execute_process(COMMAND chmod -R a-w "${TEMP_FOLDER}/rights/dest" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_as_user "")
if(_uid EQUAL 0)
  set(_as_user setpriv --reuid=65534 --regid=65534 --clear-groups)
endif()
_uninstall(rights ${_as_user})
if(_rc EQUAL 0)
  temp_folder_fail("rights: uninstall reported success:\n${_err}")
endif()
foreach(_stayed "could not remove (run as root?)" "${_root}/manager/kessimbar-manager"
                "${_root}/manager/bundle/server.tar.gz"
                "${_root}/manager/bundle/toolboxes/hello/toolbox.json" "${_root}/share/icons\n"
                "${TEMP_FOLDER}/rights/dest${_entry}")
  string(FIND "${_err}" "${_stayed}" _at)
  if(_at EQUAL -1)
    temp_folder_fail("rights: the error does not name ${_stayed}:\n${_err}")
  endif()
endforeach()
_expect_tree(rights "${_before}")
_expect_records(rights TRUE)

# With the rights, the same command finishes the work.
execute_process(COMMAND chmod -R u+w "${TEMP_FOLDER}/rights/dest" COMMAND_ERROR_IS_FATAL ANY)
_uninstall(rights)
if(NOT _rc EQUAL 0)
  temp_folder_fail("rights: the second uninstall failed (${_rc}):\n${_err}")
endif()
_expect_tree(rights "./opt\n./usr\n./usr/local\n./usr/local/share\n./usr/local/share/applications\n")
_expect_records(rights FALSE)

temp_folder_remove()
