// The relocatable object setstore.o: what it defines and what it needs from
// the program it is linked into, for the host twin and the chip object.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

struct Symbols {
    std::set<std::string> defined;    // global definitions
    std::set<std::string> undefined;  // references to other objects
};

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// External symbols as the toolchain's nm lists them ("value type name" or
// "type name" for undefined ones).
Symbols externalSymbols(const std::string& nm, const std::string& object) {
    Symbols s;
    const std::string cmd = nm + " -g " + object + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << cmd;
        return s;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream in(line);
        std::string a, b, c;
        in >> a >> b;
        if (!(in >> c)) {
            if (a == "U" || a == "w") {
                s.undefined.insert(b);
                continue;
            }
            ADD_FAILURE() << "unexpected nm line: " << line;
            continue;
        }
        if (b == "U" || b == "w") {
            s.undefined.insert(c);
        } else {
            s.defined.insert(c);
        }
    }
    EXPECT_EQ(pclose(pipe), 0) << cmd;
    return s;
}

const std::set<std::string> exported = {
    "at20c_Init",  "at20c_waveRead",    "at20c_pwmRead",       "at20c_oneFlagWrite",
    "at20c_FrequencyWrite", "at20c_updta", "waveDataBack", "pwmDataBack", "switchWaveFlagBack",
};

const std::set<std::string> required = {
    "hi2c1",          "atcworkflag",      "waveData",          "pwmData",  "switchWaveFlag",
    "Wave_Init_Num",  "HAL_I2C_Mem_Read", "HAL_I2C_Mem_Write", "HAL_Delay",
};

// Run-time support the compiler may call on its own.
bool compilerHelper(const std::string& name) {
    static const std::set<std::string> plain = {"memcpy", "memset", "memmove", "__stack_chk_fail",
                                                "__stack_chk_guard", "_GLOBAL_OFFSET_TABLE_"};
    return plain.count(name) != 0 || name.rfind("__aeabi_", 0) == 0 || name.rfind("__gnu_thumb1_", 0) == 0;
}

// What a sanitizer build adds on its own: calls into its run-time and the
// ODR indicators it defines beside each global.
bool sanitizerSymbol(const std::string& name) {
    for (const char* prefix : {"__asan_", "__ubsan_", "__sanitizer_", "__odr_asan"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

void checkObject(const std::string& nm, const std::string& object) {
    SCOPED_TRACE(object);
    Symbols s = externalSymbols(nm, object);
    std::erase_if(s.defined, sanitizerSymbol);
    std::erase_if(s.undefined, sanitizerSymbol);
    EXPECT_EQ(s.defined, exported);
    for (const auto& name : s.undefined) {
        EXPECT_TRUE(required.count(name) != 0 || compilerHelper(name)) << "needs " << name;
    }
    // The store really is linked against the program, not given copies.
    for (const auto& name : required) EXPECT_EQ(s.undefined.count(name), 1u) << "does not reference " << name;
}

}  // namespace

TEST(SetstoreObject, HostTwinExportsStoreWithCLinkageAndNeedsOnlyAllowedSymbols) {
    const std::string object = std::string(WAVEGEN_BINARY_DIR) + "/setstore.o";
    ASSERT_TRUE(exists(object)) << object << " not built";
    checkObject("nm", object);
}

TEST(SetstoreObject, ChipObjectExportsStoreWithCLinkageAndNeedsOnlyAllowedSymbols) {
    const std::string object = std::string(WAVEGEN_SOURCE_DIR) + "/build/chip/setstore.o";
    if (!exists(object)) GTEST_SKIP() << object << " not built (cmake --build --preset chip)";
    checkObject("arm-none-eabi-nm", object);
}
