#include "mutator.h"

#include <string.h>

namespace {

const uint8_t kEdgeBytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, '<', '>', '&', '"', '\'',
                              '\r', '\n', ' ', '/', '=', ';', '%', '?', ':', '.', ',', 0xD5};
const uint32_t kEdgeWords[] = {0,          1,          2,          0x7F,       0x80,
                               0xFF,       0x100,      299,        300,        301,
                               316,        328,        0xFFFF,     0x10000,    40960,
                               0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, 1000000};

}  // namespace

uint64_t Mutator::Next() {
    // xorshift64*: fast and good enough to pick mutations.
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
}

uint32_t Mutator::Below(size_t n) {
    return n == 0 ? 0 : static_cast<uint32_t>(Next() % n);
}

std::string Mutator::Mutate(const std::string& input, const std::vector<std::string>& others,
                            const std::vector<std::string>& tokens, size_t maxBytes) {
    std::string data = input;
    const uint32_t rounds = 1 + Below(8);
    for (uint32_t i = 0; i < rounds; ++i) {
        MutateOnce(&data, others, tokens);
        if (data.size() > maxBytes) data.resize(maxBytes);
    }
    return data;
}

void Mutator::MutateOnce(std::string* data, const std::vector<std::string>& others,
                         const std::vector<std::string>& tokens) {
    const size_t size = data->size();
    const size_t at = Below(size + 1);
    switch (Below(11)) {
        case 0:  // flip a bit
            if (size) (*data)[Below(size)] ^= static_cast<char>(1u << Below(8));
            break;
        case 1:  // a random byte
            if (size) (*data)[Below(size)] = static_cast<char>(Below(256));
            break;
        case 2:  // an edge byte
            if (size) (*data)[Below(size)] = static_cast<char>(kEdgeBytes[Below(sizeof kEdgeBytes)]);
            break;
        case 3:  // an edge word, little-endian, over four bytes
            if (size >= 4) {
                const uint32_t word = kEdgeWords[Below(sizeof kEdgeWords / sizeof kEdgeWords[0])];
                memcpy(&(*data)[Below(size - 3)], &word, 4);
            }
            break;
        case 4: {  // remove a range
            const size_t length = Below(size - at < 64 ? size - at + 1 : 64);
            data->erase(at, length);
            break;
        }
        case 5: {  // repeat a range
            if (!size) break;
            const size_t from = Below(size);
            const size_t length = 1 + Below(size - from < 64 ? size - from : 64);
            data->insert(at, data->substr(from, length));
            break;
        }
        case 6: {  // random bytes
            std::string bytes(1 + Below(16), '\0');
            for (char& c : bytes) c = static_cast<char>(Below(256));
            data->insert(at, bytes);
            break;
        }
        case 7:  // a token of the format
            if (!tokens.empty()) data->insert(at, tokens[Below(tokens.size())]);
            break;
        case 8: {  // splice in a piece of another seed
            if (others.empty()) break;
            const std::string& other = others[Below(others.size())];
            if (other.empty()) break;
            const size_t from = Below(other.size());
            data->insert(at, other.substr(from, 1 + Below(other.size() - from)));
            break;
        }
        case 9: {  // a long run of one byte: long names, values and lines
            const size_t length = Below(4) == 0 ? 1 + Below(20000) : 1 + Below(300);
            const char c = size && Below(2) ? (*data)[Below(size)] : static_cast<char>(Below(256));
            data->insert(at, std::string(length, c));
            break;
        }
        default:  // cut short
            data->resize(at);
            break;
    }
}

std::string MutateAttributeValues(const std::string& document, Mutator* mutator) {
    static const std::vector<std::string> kValueTokens = {
        ",", ",,", "0", "1", "-1", "255", "256", "631001", "631002", "4294967295",
        "4294967296", "99999999999999999999", "drop", "pass", "redirect", "log", "prompt",
        "log,prompt", "byurl", "byhost", " ", "%s", "%n"};
    std::vector<std::pair<size_t, size_t>> values;  // [begin, end) inside the quotes
    for (size_t at = document.find("=\""); at != std::string::npos;
         at = document.find("=\"", at + 2)) {
        const size_t end = document.find('"', at + 2);
        if (end == std::string::npos) break;
        values.emplace_back(at + 2, end);
    }
    if (values.empty()) return document;
    std::vector<bool> chosen(values.size(), false);
    for (uint32_t n = 1 + mutator->Below(4); n > 0; --n) chosen[mutator->Below(values.size())] = true;
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!chosen[i]) continue;
        const std::string value =
            document.substr(values[i].first, values[i].second - values[i].first);
        std::string escaped;
        for (char c : mutator->Mutate(value, {}, kValueTokens, 20000)) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 || u >= 0x7F) continue;
            if (c == '&') escaped += "&amp;";
            else if (c == '<') escaped += "&lt;";
            else if (c == '"') escaped += "&quot;";
            else escaped += c;
        }
        out += document.substr(copied, values[i].first - copied) + escaped;
        copied = values[i].second;
    }
    return out + document.substr(copied);
}
