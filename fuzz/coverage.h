// What the module's code did with one input, as GCC's coverage instrumentation
// reports it (-fsanitize-coverage=trace-pc,trace-cmp on the module's sources
// compiled into wa_fuzz.exe): the places it ran, each with a rough hit count,
// and the constants it compared input against. An input that reaches a place
// or a count no input reached before is kept to mutate further; the constants
// become tokens the mutator inserts.
//
//   coverage::BeginInput();
//   RunInput(bytes);
//   if (coverage::NewFeatures() > 0) corpus.push_back(bytes);
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace coverage {

// Forgets what the previous input hit.
void BeginInput();
// How many (place, hit-count class) pairs the input since BeginInput reached
// that no input reached before; they count as reached from now on.
size_t NewFeatures();
// Every pair reached so far.
size_t SeenFeatures();
// Constants compared against since the last call, each once, as the bytes the
// input would carry (little-endian, and as decimal text where small).
std::vector<std::string> TakeComparedTokens();

}  // namespace coverage
