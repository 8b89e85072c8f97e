#pragma once
// The bytes of a fuzz input read as a sequence of choices. An input that runs out reads
// zeros, so every input, however short, makes a whole set of choices.
#include <cstddef>
#include <cstdint>

namespace fuzzing {

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data(data), size(size) {}

    uint8_t byte() { return at < size ? data[at++] : 0; }
    // A choice from 0 to n - 1.
    size_t pick(size_t n) { return byte() % n; }
    uint32_t word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; i++) w = w << 8 | byte();
        return w;
    }
    bool exhausted() const { return at >= size; }

private:
    const uint8_t *data;
    size_t size;
    size_t at = 0;
};

}  // namespace fuzzing
