// Helpers of the two runs of the fault table.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fault_cases.h"

namespace kivsoak {

inline constexpr char kEnginePath[] = "/quenbo/linux_amd64/kivarena.gl64";

inline double Since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The case's name as a test name.
std::string CaseName(const ::testing::TestParamInfo<FaultCase> &info);
// Writes the installed engine the case asks for into HOME/.kiv.
void InstallFor(const FaultCase &fc, const std::string &home, const std::string &engine);
// Whether the case's status text is among those seen.
bool SawStatus(const std::vector<std::string> &seen, const FaultCase &fc);

}  // namespace kivsoak
