# Registers the desktop end-to-end tests when CTest starts (a TEST_INCLUDE_FILES script; the
# build sets E2E_PROGRAM, E2E_SESSION and E2E_ARTIFACTS): one CTest test "desktop_e2e.<case>"
# for each case the test program lists with --gtest_list_tests, so no case is left out. Each
# runs in an X session of its own:
#   xvfb-run -a -n <display> ... dbus-run-session -- x_session.sh <program> --gtest_filter=<case>
# Every case starts looking for a free display at its own number, so parallel runs do not race
# for the same one.

if(NOT EXISTS "${E2E_PROGRAM}")
  add_test(desktop_e2e_NOT_BUILT "${E2E_PROGRAM}")
  return()
endif()

execute_process(COMMAND "${E2E_PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE _list ERROR_VARIABLE _err RESULT_VARIABLE _rc TIMEOUT 60)
if(NOT _rc EQUAL 0)
  # Running it again as a test shows why the list could not be had, and fails.
  add_test(desktop_e2e_LIST_FAILED "${E2E_PROGRAM}" --gtest_list_tests)
  return()
endif()

string(REPLACE "\n" ";" _lines "${_list}")
set(_suite "")
set(_display 120)
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(_suite "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^  ([A-Za-z0-9_/]+)" AND NOT _suite STREQUAL "")
    set(_case "${_suite}.${CMAKE_MATCH_1}")
    set(_session xvfb-run -a -n ${_display} -s "-screen 0 1280x1024x24"
      dbus-run-session -- "${E2E_SESSION}" "${E2E_PROGRAM}" --gtest_filter=${_case})
    if(_suite STREQUAL "RealManager")
      # The real daemon's fixed ports: the whole X session in a network namespace of its own,
      # whose ephemeral ports lie above them (a poll of a fixed port before the daemon listens
      # could otherwise be given that port as its source and connect to itself).
      set(_session unshare --net -- sh -c
        "echo '49152 65535' >/proc/sys/net/ipv4/ip_local_port_range && ip link set lo up && exec \"$@\""
        sh ${_session})
    endif()
    add_test(desktop_e2e.${_case} ${_session})
    set_tests_properties(desktop_e2e.${_case} PROPERTIES LABELS e2e TIMEOUT 300
      ENVIRONMENT "KESSIMBAR_TEST_ARTIFACTS=${E2E_ARTIFACTS}")
    if(_suite STREQUAL "RealManager")
      # Two starts of the real daemon (each with its self-test) on a busy machine.
      set_tests_properties(desktop_e2e.${_case} PROPERTIES TIMEOUT 420
        ENVIRONMENT "KESSIMBAR_TEST_ARTIFACTS=${E2E_ARTIFACTS};KESSIMBAR_X_SESSION_SECONDS=380")
    endif()
    if(_case MATCHES "(^|\\.)DISABLED_")
      set_tests_properties(desktop_e2e.${_case} PROPERTIES DISABLED TRUE)
    endif()
    math(EXPR _display "${_display} + 10")
  endif()
endforeach()
