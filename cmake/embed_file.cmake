# Script mode (cmake -P): writes the bytes of IN as a C++ byte array NAME (with NAME_size) in
# namespace NAMESPACE, into OUT. Called by kessimbar_embed_file (cmake/embed.cmake).
file(READ ${IN} _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUT} "// Generated at build time from ${IN}; do not edit.\n"
  "#include <cstddef>\n#include <cstdint>\n"
  "namespace ${NAMESPACE} {\n"
  "extern const std::uint8_t ${NAME}[];\nextern const std::size_t ${NAME}_size;\n"
  "const std::uint8_t ${NAME}[] = {\n${_bytes}\n};\n"
  "const std::size_t ${NAME}_size = sizeof(${NAME});\n}\n")
