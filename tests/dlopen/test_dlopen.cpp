// Loads the built library by path, as the host does, and checks that every
// export and exported global resolves by its plain name and that the
// library names itself libMorvatic.so.1.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char* const kExports[] = {
    "SetComInfo",         "FlashLocalRegister", "RegistCallBackFuncIntf", "QueryFinishFlag",
    "ComCommunication",   "DataCom",            "PLCAddressChangeIntef",  "AddListReadVar",
    "AddListWriteVar",    "AddListOnceReadVar", "ReCreatReadVarList",     "GetRegisterData",
    "SetRegisterData",
};
const char* const kGlobals[] = {"PLC_driver", "LB", "LW", "RWI"};

// Reads DT_SONAME from the file's dynamic section.
template <typename Ehdr, typename Shdr, typename Dyn>
std::string SonameOf(const std::vector<char>& file)
{
    const auto* eh = reinterpret_cast<const Ehdr*>(file.data());
    const auto* sections = reinterpret_cast<const Shdr*>(file.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNAMIC) continue;
        const Shdr& strtab = sections[sections[i].sh_link];
        const auto* dyn = reinterpret_cast<const Dyn*>(file.data() + sections[i].sh_offset);
        for (size_t k = 0; k < sections[i].sh_size / sizeof(Dyn) && dyn[k].d_tag != DT_NULL; ++k) {
            if (dyn[k].d_tag == DT_SONAME) return file.data() + strtab.sh_offset + dyn[k].d_un.d_val;
        }
    }
    return {};
}

std::string Soname(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < EI_NIDENT) return {};
    if (file[EI_CLASS] == ELFCLASS32) return SonameOf<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(file);
    return SonameOf<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(file);
}

class DlopenTest : public ::testing::Test {
protected:
    void* handle = nullptr;
    void SetUp() override
    {
        handle = dlopen(MORVATIC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
    }
    void TearDown() override
    {
        if (handle) dlclose(handle);
    }
};

TEST_F(DlopenTest, EveryExportAndGlobalResolvesByPlainName)
{
    for (const char* name : kExports) EXPECT_NE(dlsym(handle, name), nullptr) << name;
    for (const char* name : kGlobals) EXPECT_NE(dlsym(handle, name), nullptr) << name;
}

TEST_F(DlopenTest, QueryFinishFlagAnswersOne)
{
    auto query = reinterpret_cast<int (*)()>(dlsym(handle, "QueryFinishFlag"));
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(query(), 1);
}

TEST_F(DlopenTest, FlashLocalRegisterSetsTheExportedGlobals)
{
    auto flash = reinterpret_cast<void (*)(int, int, int)>(dlsym(handle, "FlashLocalRegister"));
    ASSERT_NE(flash, nullptr);
    flash(1, 2, 3);
    EXPECT_EQ(*static_cast<int*>(dlsym(handle, "LB")), 1);
    EXPECT_EQ(*static_cast<int*>(dlsym(handle, "LW")), 2);
    EXPECT_EQ(*static_cast<int*>(dlsym(handle, "RWI")), 3);
}

TEST(Soname, IsLibMorvaticSo1) { EXPECT_EQ(Soname(MORVATIC_LIBRARY_PATH), "libMorvatic.so.1"); }

}  // namespace
