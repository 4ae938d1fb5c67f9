# cmake -DEXAMPLES=<examples folder> -DBUNDLE=<bundle folder> -P make_bundle.cmake
#
# Lays out the bundle folder that kessimbar-manager reads beside itself: the example server
# application packed as server.tar.gz (its files, named relative to examples/server) and the
# example toolboxes copied to toolboxes/, one folder each. The folder is rebuilt whole, so a
# file removed from the examples leaves the bundle too.
file(REMOVE_RECURSE ${BUNDLE})
file(MAKE_DIRECTORY ${BUNDLE})
file(GLOB_RECURSE _files RELATIVE ${EXAMPLES}/server ${EXAMPLES}/server/*)
list(SORT _files)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${BUNDLE}/server.tar.gz --format=gnutar -- ${_files}
                WORKING_DIRECTORY ${EXAMPLES}/server RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "packing ${EXAMPLES}/server failed: ${_status}")
endif()
file(COPY ${EXAMPLES}/toolboxes/ DESTINATION ${BUNDLE}/toolboxes)
