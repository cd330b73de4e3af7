/*
 * Reads a comma-separated fault list into a Faults, and separately provides a way to die by
 * signal. Each trimmed item is looked up in two tables, one of bare names that set a flag and one
 * of names that need a number. The tables hold member pointers, so parsing a further fault of
 * either kind takes just a field and a row. The first bad item ends the parse with a message.
 */
#include "engine/engine_faults.h"

#include <charconv>
#include <csignal>
#include <cstdlib>

namespace kiveng {

namespace {

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// from_chars takes neither leading blanks nor a plus sign, and the end check refuses trailing
// text, so "12x" fails, as do empty text and a number too big for long. On failure *out is
// untouched.
bool ParseCount(std::string_view text, long max, long *out)
{
    long value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value < 0 || value > max)
        return false;
    *out = value;
    return true;
}

struct FlagFault {
    std::string_view name;
    bool Faults::*flag;
};

constexpr FlagFault kFlagFaults[] = {
    {"ignore-quit", &Faults::ignore_quit}, {"ignore-term", &Faults::ignore_term},
    {"crash-start", &Faults::crash_start}, {"flood", &Faults::flood},
    {"silent", &Faults::silent},           {"exit-now", &Faults::exit_now},
    {"close-stdout", &Faults::close_stdout}, {"leave-child", &Faults::leave_child},
};

struct CountFault {
    std::string_view name;
    long Faults::*count;
    long max;
};

constexpr CountFault kCountFaults[] = {
    {"crash-after", &Faults::crash_after, 1L << 30},
    {"long-line", &Faults::long_line, kMaxLongLine},
};

bool ParseOne(std::string_view item, Faults *faults, std::string *error)
{
    std::string_view name = item;
    std::string_view value;
    bool has_value = false;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
        name = Trim(item.substr(0, eq));
        value = Trim(item.substr(eq + 1));
        has_value = true;
    }
    for (const FlagFault &f : kFlagFaults) {
        // A flag written with a value does not match: "flood=1" falls through to the unknown-fault
        // message.
        if (name == f.name && !has_value) {
            faults->*f.flag = true;
            return true;
        }
    }
    for (const CountFault &f : kCountFaults) {
        if (name == f.name) {
            if (has_value && ParseCount(value, f.max, &(faults->*f.count)))
                return true;
            *error = std::string(f.name) + " needs a number from 0 to " + std::to_string(f.max);
            return false;
        }
    }
    *error = "unknown fault \"" + std::string(item) + "\"";
    return false;
}

}  // namespace

bool Eng_ParseFaults(std::string_view faultlist, Faults *faults, std::string *error)
{
    *faults = Faults();
    // Empty items are skipped, so "flood,,silent," sets two flags. On failure *faults keeps what
    // was read before the bad item.
    while (!faultlist.empty()) {
        std::size_t comma = faultlist.find(',');
        std::string_view item = Trim(faultlist.substr(0, comma));
        faultlist = comma == std::string_view::npos ? std::string_view() : faultlist.substr(comma + 1);
        if (!item.empty() && !ParseOne(item, faults, error))
            return false;
    }
    return true;
}

void Eng_Crash()
{
    // Restores the default action so that an installed handler does not run in place of the death.
    // If SIGSEGV is blocked, raise returns and abort ends the process.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    abort();
}

}  // namespace kiveng
