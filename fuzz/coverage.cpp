#include "coverage.h"

#include <stdint.h>
#include <string.h>

namespace {

// A place is its return address folded to 16 bits: collisions only cost
// features, never correctness.
constexpr size_t kPlaces = 1 << 16;
uint8_t g_hits[kPlaces];        // this input's hit counts, saturating at 255
uint8_t g_seen[kPlaces];        // per place, a bit per hit-count class ever reached
size_t g_seenCount = 0;

// Compared constants, deduplicated by a small open table; the instrumented
// code runs on the fuzzing thread only, so plain memory serves.
constexpr size_t kConstSlots = 4096;
uint64_t g_constSeen[kConstSlots];
std::vector<std::pair<uint64_t, unsigned>> g_pending;  // value, width in bytes

inline void Hit(uintptr_t pc) {
    const size_t place = (pc ^ (pc >> 16)) & (kPlaces - 1);
    if (g_hits[place] != 255) ++g_hits[place];
}

// AFL's classes of hit counts: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+.
inline unsigned CountClass(uint8_t count) {
    if (count <= 3) return count - 1;
    if (count < 8) return 3;
    if (count < 16) return 4;
    if (count < 32) return 5;
    if (count < 128) return 6;
    return 7;
}

void NoteConstant(uint64_t value, unsigned width) {
    // Zero, one and all-ones are what every comparison uses: no token.
    if (value <= 1 || value == ~0ull) return;
    if (g_pending.size() >= 256) return;
    const uint64_t key = value * 0x9E3779B97F4A7C15ull + width;
    size_t slot = static_cast<size_t>(key >> 52) & (kConstSlots - 1);
    for (size_t probe = 0; probe < 8; ++probe, slot = (slot + 1) & (kConstSlots - 1)) {
        if (g_constSeen[slot] == key) return;
        if (g_constSeen[slot] == 0) {
            g_constSeen[slot] = key;
            g_pending.emplace_back(value, width);
            return;
        }
    }
}

}  // namespace

// The instrumentation's entry points; GCC calls them from the module's code.
extern "C" {
void __sanitizer_cov_trace_pc() { Hit(reinterpret_cast<uintptr_t>(__builtin_return_address(0))); }
void __sanitizer_cov_trace_cmp1(uint8_t, uint8_t) {}
void __sanitizer_cov_trace_cmp2(uint16_t, uint16_t) {}
void __sanitizer_cov_trace_cmp4(uint32_t, uint32_t) {}
void __sanitizer_cov_trace_cmp8(uint64_t, uint64_t) {}
void __sanitizer_cov_trace_const_cmp1(uint8_t constant, uint8_t) { NoteConstant(constant, 1); }
void __sanitizer_cov_trace_const_cmp2(uint16_t constant, uint16_t) { NoteConstant(constant, 2); }
void __sanitizer_cov_trace_const_cmp4(uint32_t constant, uint32_t) { NoteConstant(constant, 4); }
void __sanitizer_cov_trace_const_cmp8(uint64_t constant, uint64_t) { NoteConstant(constant, 8); }
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
void __sanitizer_cov_trace_switch(uint64_t, uint64_t* cases) {
    // cases[0] values of cases[1] bits follow.
    const unsigned width = static_cast<unsigned>(cases[1] / 8);
    for (uint64_t i = 0; i < cases[0] && i < 64; ++i) NoteConstant(cases[2 + i], width ? width : 8);
}
}

namespace coverage {

void BeginInput() { memset(g_hits, 0, sizeof g_hits); }

size_t NewFeatures() {
    size_t added = 0;
    for (size_t place = 0; place < kPlaces; ++place) {
        if (!g_hits[place]) continue;
        const uint8_t bit = static_cast<uint8_t>(1u << CountClass(g_hits[place]));
        if (!(g_seen[place] & bit)) {
            g_seen[place] |= bit;
            ++added;
        }
    }
    g_seenCount += added;
    return added;
}

size_t SeenFeatures() { return g_seenCount; }

std::vector<std::string> TakeComparedTokens() {
    std::vector<std::string> tokens;
    for (const auto& [value, width] : g_pending) {
        std::string raw(width, '\0');
        for (unsigned i = 0; i < width; ++i) raw[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        tokens.push_back(raw);
        if (width > 1 && value < 100000000) tokens.push_back(std::to_string(value));
    }
    g_pending.clear();
    return tokens;
}

}  // namespace coverage
