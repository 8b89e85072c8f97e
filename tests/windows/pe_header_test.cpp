// The link settings of quolmd.exe for Windows x86-64 and i386, read from the programs'
// PE headers as built: the stack reserve of R's own front ends (R sizes its C stack check
// from the main thread's stack) and large-address-awareness. Runs on Linux.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The fields of a PE image that the Windows loader sizes the process by.
struct PEHeader {
    uint16_t machine = 0;
    uint16_t characteristics = 0;
    uint16_t magic = 0;  // 0x10b PE32, 0x20b PE32+
    uint64_t stackReserve = 0;
};

const uint16_t kLargeAddressAware = 0x20;

uint64_t readLittleEndian(const std::vector<unsigned char> &bytes, size_t at, size_t size) {
    uint64_t value = 0;
    for (size_t i = size; i-- > 0;) value = value << 8 | bytes.at(at + i);
    return value;
}

// Reads the header of the image at `path`. A file cut short throws std::out_of_range.
::testing::AssertionResult readPEHeader(const std::string &path, PEHeader &header) {
    std::ifstream file(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') return ::testing::AssertionFailure() << path << " is not an image";
    size_t pe = readLittleEndian(bytes, 0x3c, 4);
    if (readLittleEndian(bytes, pe, 4) != 0x00004550) return ::testing::AssertionFailure() << path << " has no PE signature";
    size_t coff = pe + 4, optional = coff + 20;
    header.machine = readLittleEndian(bytes, coff, 2);
    header.characteristics = readLittleEndian(bytes, coff + 18, 2);
    header.magic = readLittleEndian(bytes, optional, 2);
    // At the same offset in both forms: 4 bytes in PE32, 8 in PE32+.
    header.stackReserve = readLittleEndian(bytes, optional + 72, header.magic == 0x20b ? 8 : 4);
    return ::testing::AssertionSuccess();
}

TEST(WindowsPrograms, reserve_rs_stack_and_are_large_address_aware) {
    const struct {
        const char *path;
        uint16_t machine, magic;
        uint64_t stackReserve;
    } programs[] = {
        {QUOLM_EXE64, 0x8664, 0x20b, 64ull << 20},
        {QUOLM_EXE32, 0x14c, 0x10b, 16ull << 20},
    };
    for (auto &program : programs) {
        SCOPED_TRACE(program.path);
        PEHeader header;
        ASSERT_TRUE(readPEHeader(program.path, header));
        EXPECT_EQ(program.machine, header.machine);
        EXPECT_EQ(program.magic, header.magic);
        EXPECT_EQ(program.stackReserve, header.stackReserve);
        EXPECT_EQ(kLargeAddressAware, header.characteristics & kLargeAddressAware)
            << std::hex << "characteristics 0x" << header.characteristics;
        std::printf("%s: stack reserve %llu bytes (%llu MiB), characteristics 0x%x\n", program.path,
                    static_cast<unsigned long long>(header.stackReserve),
                    static_cast<unsigned long long>(header.stackReserve >> 20), header.characteristics);
    }
}

}  // namespace
