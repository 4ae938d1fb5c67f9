# cmake -DSOURCE_DIR=<repository> -P make_install_test.cmake
#
# `make install` names the install prefix to `cmake --install` (/opt/kessimbar, or PREFIX), so a
# build folder's cached CMAKE_INSTALL_PREFIX, /usr/local in one configured before that default
# existed, decides nothing. `make -n` prints the commands without running them.
cmake_minimum_required(VERSION 3.25)
foreach(_case "|/opt/kessimbar" "PREFIX=/home/ann/kessimbar|/home/ann/kessimbar")
  string(REPLACE "|" ";" _case "${_case}")
  list(GET _case 0 _argument)
  list(GET _case 1 _prefix)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=PREFIX make -n -C "${SOURCE_DIR}"
                          install ${_argument}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  string(FIND "${_out}" "\ncmake --install build/release --prefix \"${_prefix}\"\n" _at)
  if(NOT _rc EQUAL 0 OR _at EQUAL -1)
    message(FATAL_ERROR "make -n install ${_argument} (${_rc}) does not install under ${_prefix}:\n"
                        "${_out}${_err}")
  endif()
endforeach()
