// Feeds arbitrary bytes to the reference engine as its input lines (and the
// first line as its fault list). Every line is parsed and handled by two
// engines that differ only in their password, and the scene is built after
// each: what they write and draw must be the same (the password shows
// nowhere) and hold no control byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/engine_faults.h"
#include "engine/engine_protocol.h"
#include "engine/engine_scene.h"
#include "engine/engine_state.h"

namespace {

bool Clean(const std::string &text)
{
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127)
            return false;
    }
    return true;
}

void CheckSame(const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    if (a != b)
        __builtin_trap();
    for (const std::string &text : a) {
        if (!Clean(text))
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string_view first = input.substr(0, input.find('\n'));
    kiveng::Faults faults;
    std::string error;
    if (!kiveng::Eng_ParseFaults(first, &faults, &error) && error.empty())
        __builtin_trap();

    kiveng::EngineState a, b;
    a.start.password = "first-secret";
    b.start.password = "second-secret";
    kiveng::Eng_HandleCommand(a, kiveng::Eng_ParseCommand("password \"alpha\""));
    kiveng::Eng_HandleCommand(b, kiveng::Eng_ParseCommand("password \"bravo\""));
    while (!input.empty()) {
        std::size_t nl = input.find('\n');
        std::string_view line = input.substr(0, nl);
        input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
        kiveng::Command cmd = kiveng::Eng_ParseCommand(line);
        if (cmd.value.size() > kiveng::kMaxValueLength)
            __builtin_trap();
        kiveng::Reaction ra = kiveng::Eng_HandleCommand(a, cmd);
        kiveng::Reaction rb = kiveng::Eng_HandleCommand(b, cmd);
        CheckSame(ra.lines, rb.lines);
        CheckSame({ra.diagnostic}, {rb.diagnostic});
        CheckSame(kiveng::Eng_BuildScene(a).lines, kiveng::Eng_BuildScene(b).lines);
    }
    return 0;
}
