// The four exports, driven as the host drives them. Every TEST runs in a
// process of its own, so each starts with no application manager.
#include <gtest/gtest.h>

#include <WqCommon/wqcommon_control.h>
#include <WqNetService/wqnetservice_control.h>

#include "support/testsupport.h"

extern "C" {
__declspec(dllimport) int32_t modInitialize(void);
__declspec(dllimport) int32_t modParsePolicy(uint32_t, uint32_t, void*, uint32_t, void*);
__declspec(dllimport) int32_t modRun(void);
__declspec(dllimport) int32_t modNotifyExit(void);
}

using testsupport::CommonCalls;

TEST(ModuleExportsTest, RunCreatesNothingBeforeOrAfterInitialize) {
    EXPECT_EQ(modRun(), 0);
    EXPECT_TRUE(CommonCalls().empty()) << "modRun must not start the module";
    EXPECT_EQ(modInitialize(), 0);
    StandinCommon_ClearCalls();
    EXPECT_EQ(modRun(), 0);
    EXPECT_TRUE(CommonCalls().empty());
}

TEST(ModuleExportsTest, ParsePolicyAndNotifyExitBeforeInitializeDoNothing) {
    unsigned char policyInfo[600] = {};
    EXPECT_EQ(modParsePolicy(1, 0, policyInfo, 0, nullptr), 0);
    EXPECT_EQ(modNotifyExit(), 0);
    EXPECT_TRUE(CommonCalls().empty());
}

TEST(ModuleExportsTest, InitializeLoadsThePacketServiceInOrder) {
    EXPECT_EQ(modInitialize(), 0);
    std::vector<std::wstring> calls = CommonCalls();
    std::vector<std::wstring> loader;
    for (const std::wstring& call : calls)
        if (call.find(L"Module") != std::wstring::npos) loader.push_back(call);
    const std::vector<std::wstring> expected = {
        L"SetModuleInitProc(WqNetService.dll,modWqPacketInit)",
        L"SetModuleDeinitProc(WqNetService.dll,modWqPacketDeinit)",
        L"LoadHostModule(WqNetService.dll)",
    };
    EXPECT_EQ(loader, expected);
    // The host ran the service's init export when it loaded it.
    EXPECT_EQ(StandinNet_InitCount(), 1u);
}

TEST(ModuleExportsTest, InitializeSucceedsWithThePacketServiceMissing) {
    StandinCommon_HideModule(L"WqNetService.dll", 1);
    EXPECT_EQ(modInitialize(), 0);
    EXPECT_EQ(StandinNet_InitCount(), 0u);
}
