# Script mode (cmake -P): writes HTML to OUT with the line "/*@START_PAGE_LOGIC@*/" replaced by
# the text of SCRIPT, so the start page is one self-contained file.
file(READ "${HTML}" _html)
file(READ "${SCRIPT}" _script)
string(FIND "${_html}" "/*@START_PAGE_LOGIC@*/\n" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "${HTML} has no /*@START_PAGE_LOGIC@*/ line")
endif()
string(REPLACE "/*@START_PAGE_LOGIC@*/\n" "${_script}" _page "${_html}")
file(WRITE "${OUT}" "${_page}")
