# Script mode (cmake -P): writes the page IN to OUT with every "<!-- inline: NAME -->" line
# replaced by a <script> element holding the file NAME from IN's folder, so that the served
# console is one HTML file. A script that holds "</script" would end its element early and
# fails the build.
get_filename_component(_dir ${IN} DIRECTORY)
file(READ ${IN} _page)
string(REGEX MATCHALL "<!-- inline: [A-Za-z0-9_.-]+ -->" _markers "${_page}")
foreach(_marker IN LISTS _markers)
  string(REGEX REPLACE "<!-- inline: ([A-Za-z0-9_.-]+) -->" "\\1" _name "${_marker}")
  file(READ ${_dir}/${_name} _script)
  string(FIND "${_script}" "</script" _bad)
  if(NOT _bad EQUAL -1)
    message(FATAL_ERROR "${_name} holds </script and cannot be inlined")
  endif()
  string(REPLACE "${_marker}" "<script>\n${_script}</script>" _page "${_page}")
endforeach()
file(WRITE ${OUT} "${_page}")
