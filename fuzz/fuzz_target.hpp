// A fuzz target: one function that feeds arbitrary bytes to one parser of outside input.
//
// Each target file defines fuzzOne(). It must return normally for every input; a crash, an
// uncaught exception, a sanitizer report or an abort() in it is a finding. Targets that write
// files do so below a private temporary folder and abort() when anything appears outside it.
//
// The same target file builds two ways (fuzz/engine.cpp): a replay program that runs the
// stored corpus (a regression test in `make test`) and, with coverage instrumentation, the
// fuzzer itself (`make fuzz`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kessimbar::fuzz {

void fuzzOne(std::string_view data);

}  // namespace kessimbar::fuzz
