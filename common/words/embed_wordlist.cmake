# Writes the word list file as a C++ string constant (one word and a line feed per line).
file(READ ${IN} _words)
file(WRITE ${OUT} "// Generated from english.txt; do not edit.\n#include <string_view>\nnamespace kessimbar::common::words {\nextern const std::string_view bip39Raw;\nconst std::string_view bip39Raw = R\"WORDS(${_words})WORDS\";\n}\n")
