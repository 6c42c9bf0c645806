// Byte-level mutations of a seed, as a mutation fuzzer makes its inputs: bits
// flipped, bytes and words set to edge values, ranges removed, repeated or
// spliced in from another seed, tokens of the format inserted, long runs grown.
//
//   Mutator mutator(12345);
//   std::string input = mutator.Mutate(seeds[mutator.Below(seeds.size())], seeds, tokens);
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

class Mutator {
public:
    explicit Mutator(uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}

    // A uniformly chosen number in [0, n); 0 when n is 0.
    uint32_t Below(size_t n);

    // One to eight stacked mutations of `input`, never longer than maxBytes.
    // `others` are spliced from, `tokens` inserted.
    std::string Mutate(const std::string& input, const std::vector<std::string>& others,
                       const std::vector<std::string>& tokens, size_t maxBytes = 1 << 20);

private:
    uint64_t Next();
    void MutateOnce(std::string* data, const std::vector<std::string>& others,
                    const std::vector<std::string>& tokens);

    uint64_t state_;
};

// A policy that stays well-formed: one to four of its attribute values
// mutated, kept to printable ASCII and escaped, so that the input reaches the
// module's policy parser rather than stopping at the XML library.
std::string MutateAttributeValues(const std::string& document, Mutator* mutator);
