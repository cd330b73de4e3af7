#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sys/con_log.h"
#include "sys/sys_library.h"
#include "test_support.h"

namespace {

using CosFn = double (*)(double);

TEST(LoadLibraryTest, BindsEveryRow)
{
    void *cosp = nullptr;
    void *sinp = nullptr;
    libsymbol_t table[] = {{&cosp, "cos"}, {&sinp, "sin"}, {nullptr, nullptr}};
    // "libm.so.6" is tried as "libm.so.6.so" first, then unchanged.
    void *lib = Sys_LoadLibrary("libm.so.6", table);
    ASSERT_NE(lib, nullptr);
    ASSERT_NE(cosp, nullptr);
    ASSERT_NE(sinp, nullptr);
    // cos(0) is 1 while sin(0) is 0, so the call also shows that the two rows were not swapped.
    EXPECT_DOUBLE_EQ(reinterpret_cast<CosFn>(cosp)(0.0), 1.0);
}

// A full shared-object name is opened as given: nothing named "NAME.so" is
// looked for first.
TEST(LoadLibraryTest, ANamedLibraryIsOpenedAsGivenOnly)
{
    kivtest::TempDir dir;
    std::string twin = dir.file("libkivtwin");
    ASSERT_EQ(system(("cp /lib/x86_64-linux-gnu/libm.so.6 " + twin + ".so").c_str()), 0);
    void *cosp = nullptr;
    libsymbol_t table[] = {{&cosp, "cos"}, {nullptr, nullptr}};
    EXPECT_NE(Sys_LoadLibrary(twin.c_str(), table), nullptr) << "NAME.so is tried first";
    kivtest::CaptureFd err(2);
    EXPECT_EQ(Sys_LoadLibraryNamed(twin.c_str(), table), nullptr);
    EXPECT_NE(err.Finish().find("libkivtwin"), std::string::npos) << "the loader's error is logged";
    cosp = nullptr;
    EXPECT_NE(Sys_LoadLibraryNamed("libm.so.6", table), nullptr);
    EXPECT_NE(cosp, nullptr);
}

TEST(LoadLibraryTest, NullTableReturnsHandle)
{
    EXPECT_NE(Sys_LoadLibrary("libm.so.6", nullptr), nullptr);
}

TEST(LoadLibraryTest, MissingSymbolFailsAndNamesLibraryAsGiven)
{
    kivtest::TempDir dir;
    std::string logpath = dir.file("log");
    const char *saved = con_logpath;
    // con_logpath holds only a pointer, so logpath must stay alive until the saved value is put
    // back.
    con_logpath = logpath.c_str();

    // Distinct non-null markers tell the outcomes apart: the first slot is bound, the failing one
    // is set to null, and the third keeps 3 because binding stops at the first miss.
    void *first = reinterpret_cast<void *>(1);
    void *second = reinterpret_cast<void *>(2);
    void *third = reinterpret_cast<void *>(3);
    libsymbol_t table[] = {
        {&first, "cos"}, {&second, "no_such_symbol_kiv"}, {&third, "sin"}, {nullptr, nullptr}};
    kivtest::CaptureFd err(2);
    EXPECT_EQ(Sys_LoadLibrary("libm.so.6", table), nullptr);
    std::string text = err.Finish();
    con_logpath = saved;

    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(third, reinterpret_cast<void *>(3));
    EXPECT_EQ(text, "Unable to find symbol \"no_such_symbol_kiv\" in \"libm.so.6\"\n");
}

TEST(LoadLibraryTest, MissingLibraryLogsLoaderErrorAndTouchesNoSlot)
{
    void *slot = reinterpret_cast<void *>(7);
    libsymbol_t table[] = {{&slot, "anything"}, {nullptr, nullptr}};
    kivtest::CaptureFd err(2);
    EXPECT_EQ(Sys_LoadLibrary("libkiv_does_not_exist", table), nullptr);
    std::string text = err.Finish();
    EXPECT_EQ(slot, reinterpret_cast<void *>(7));
    EXPECT_NE(text.find("libkiv_does_not_exist"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
