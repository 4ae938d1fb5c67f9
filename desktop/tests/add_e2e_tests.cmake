# Registers the desktop end-to-end tests when CTest starts (a TEST_INCLUDE_FILES script; the
# build sets E2E_PROGRAMS, E2E_SESSION and E2E_ARTIFACTS): one CTest test "desktop_e2e.<case>"
# for each case each test program lists with --gtest_list_tests, so no case is left out. Each
# runs in an X session of its own:
#   xvfb-run -a -n <display> ... dbus-run-session -- x_session.sh <program> --gtest_filter=<case>
# Every case starts looking for a free display at its own number, so parallel runs do not race
# for the same one.

set(_display 120)
foreach(E2E_PROGRAM IN LISTS E2E_PROGRAMS)
  get_filename_component(_name "${E2E_PROGRAM}" NAME)
  if(NOT EXISTS "${E2E_PROGRAM}")
    add_test(${_name}_NOT_BUILT "${E2E_PROGRAM}")
    continue()
  endif()

  execute_process(COMMAND "${E2E_PROGRAM}" --gtest_list_tests
                  OUTPUT_VARIABLE _list ERROR_VARIABLE _err RESULT_VARIABLE _rc TIMEOUT 60)
  if(NOT _rc EQUAL 0)
    # Running it again as a test shows why the list could not be had, and fails.
    add_test(${_name}_LIST_FAILED "${E2E_PROGRAM}" --gtest_list_tests)
    continue()
  endif()

  string(REPLACE "\n" ";" _lines "${_list}")
  set(_suite "")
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
        # Two starts of the real daemon (each with its self-test) on a busy machine. The cases
        # run one at a time: each start runs the memory-bound self-test, and several at once
        # can hold a companion past its 10 s announce deadline.
        set_tests_properties(desktop_e2e.${_case} PROPERTIES TIMEOUT 420
          ENVIRONMENT "KESSIMBAR_TEST_ARTIFACTS=${E2E_ARTIFACTS};KESSIMBAR_X_SESSION_SECONDS=380"
          RESOURCE_LOCK desktop_real_manager)
      endif()
      if(_case MATCHES "(^|\\.)DISABLED_")
        set_tests_properties(desktop_e2e.${_case} PROPERTIES DISABLED TRUE)
      endif()
      math(EXPR _display "${_display} + 10")
    endif()
  endforeach()
endforeach()
