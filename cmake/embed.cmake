# kessimbar_embed_file(<out_var> FILE <file> NAME <symbol> NAMESPACE <namespace> [RAW])
#
# Compiles a file into a program: at build time the file is Brotli-compressed (quality 11;
# RAW keeps its bytes as they are) and written as the C++ byte array <namespace>::<symbol>
# with <symbol>_size. <out_var> receives the generated source, to be added to a target. The
# program decodes the compressed bytes with common::brotliDecode.
find_program(BROTLI_TOOL brotli REQUIRED)
set(KESSIMBAR_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(kessimbar_embed_file out_var)
  cmake_parse_arguments(ARG "RAW" "FILE;NAME;NAMESPACE" "" ${ARGN})
  set(_gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${_gen})
  set(_bytes ${ARG_FILE})
  if(NOT ARG_RAW)
    set(_bytes ${_gen}/${ARG_NAME}.br)
    add_custom_command(
      OUTPUT ${_bytes}
      COMMAND ${BROTLI_TOOL} -q 11 -f -o ${_bytes} ${ARG_FILE}
      DEPENDS ${ARG_FILE} VERBATIM)
  endif()
  set(_cpp ${_gen}/embedded_${ARG_NAME}.cpp)
  add_custom_command(
    OUTPUT ${_cpp}
    COMMAND ${CMAKE_COMMAND} -DIN=${_bytes} -DOUT=${_cpp} -DNAME=${ARG_NAME}
            -DNAMESPACE=${ARG_NAMESPACE} -P ${KESSIMBAR_EMBED_SCRIPT}
    DEPENDS ${_bytes} ${KESSIMBAR_EMBED_SCRIPT} VERBATIM)
  set(${out_var} ${_cpp} PARENT_SCOPE)
endfunction()
