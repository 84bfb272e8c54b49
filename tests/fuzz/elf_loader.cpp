// The ELF loader on any bytes: it refuses with a message or returns segments
// that lie wholly in flash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "emu/cpu.hpp"
#include "emu/elf_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto image = emu::ElfImage::parse(bytes, "fuzz.elf", error);
    if (!image) {
        if (error.empty() || error.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    for (const emu::Segment& s : image->segments()) {
        const std::uint64_t a = s.address, end = a + s.bytes.size();
        const bool in_flash = (a >= emu::flash_base && end <= std::uint64_t{emu::flash_base} + emu::flash_size) ||
                              end <= emu::flash_size;
        if (!in_flash) std::abort();
    }
    image->find("main");
    image->describe(image->entry());
    return 0;
}
