# Included by the install script with ENTRY_IN (the template) and ENTRY_OUT (the file to write):
# writes the desktop program's XDG menu entry for the prefix this install uses, naming the
# installed program (Exec, TryExec, so a menu hides the entry once the program is gone) and its
# icon by absolute path. A prefix that an entry cannot hold as plain text (a quote, a backslash,
# "$", "`", "%" or a control character) stops the install.
set(ENTRY_EXEC "${CMAKE_INSTALL_PREFIX}/manager/kessimbar-manager-desktop")
set(ENTRY_ICON "${CMAKE_INSTALL_PREFIX}/share/icons/kessimbar-manager-desktop.png")
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}")
  message(FATAL_ERROR "the install prefix must be an absolute path: ${CMAKE_INSTALL_PREFIX}")
endif()
string(ASCII 1 _first_control)
string(ASCII 31 _last_control)
string(ASCII 127 _delete)
if(CMAKE_INSTALL_PREFIX MATCHES "[\"\\$`%${_first_control}-${_last_control}${_delete}]")
  message(FATAL_ERROR "a menu entry cannot name the install prefix ${CMAKE_INSTALL_PREFIX}: "
                      "it holds a quote, a backslash, \"$\", \"`\", \"%\" or a control character")
endif()
configure_file("${ENTRY_IN}" "${ENTRY_OUT}" @ONLY)
