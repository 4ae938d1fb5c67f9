# Included by the install tests: TEMP_FOLDER, a new folder under /tmp that every user may read
# (a test may run a command as another user there); temp_folder_fail(<message>) removes it and
# fails the test; temp_folder_remove() removes it.
execute_process(COMMAND mktemp -d /tmp/kessimbar-install-test.XXXXXX OUTPUT_VARIABLE TEMP_FOLDER
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${TEMP_FOLDER}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

function(temp_folder_remove)
  # A test may leave folders without write permission.
  execute_process(COMMAND chmod -R u+rwX "${TEMP_FOLDER}")
  file(REMOVE_RECURSE "${TEMP_FOLDER}")
endfunction()

function(temp_folder_fail message)
  temp_folder_remove()
  message(FATAL_ERROR "${message}")
endfunction()
