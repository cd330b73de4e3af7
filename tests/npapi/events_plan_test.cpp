// What a page must hear, decided without a browser: each row is what the
// page was told, what the core shows now, and the calls expected in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "npapi/np_events_plan.h"
#include "npapi/np_front.h"

namespace {

std::string Describe(const npkivcall_t &call)
{
    static const char *const names[NPKIV_EVENT_COUNT] = {"onstatus", "onprogress", "onrunning", "onserver"};
    std::string out = std::string(names[call.event]) + "(";
    for (int i = 0; i < call.argc; i++) {
        const npkivarg_t &arg = call.args[i];
        if (i)
            out += ", ";
        if (arg.type == NPKIV_ARG_BOOL)
            out += arg.boolean ? "true" : "false";
        else if (arg.type == NPKIV_ARG_DOUBLE)
            out += std::to_string(static_cast<long long>(arg.number));
        else
            out += "\"" + std::string(arg.text) + "\"";
    }
    return out + ")";
}

std::vector<std::string> Plan(npkivheard_t *heard, const npkivshown_t &shown)
{
    npkivplan_t plan;
    NPKIV_PlanEvents(heard, &shown, &plan);
    std::vector<std::string> calls;
    for (int i = 0; i < plan.count; i++)
        calls.push_back(Describe(plan.calls[i]));
    return calls;
}

void Runs(plugrunevents_t *runs, unsigned started, unsigned ended, unsigned refused = 0,
          int lastend = PLUG_END_NONE)
{
    *runs = {started, ended, refused, lastend};
}

struct Row {
    const char *name;
    std::function<void(npkivheard_t &)> told;
    std::function<void(npkivshown_t &)> now;
    std::vector<std::string> calls;
};

const Row kRows[] = {
    {"nothing changed",
     [](npkivheard_t &h) { Runs(&h.runs, 1, 0); snprintf(h.status, sizeof(h.status), "Running"); },
     [](npkivshown_t &s) {
         Runs(&s.runs, 1, 0);
         snprintf(s.status, sizeof(s.status), "Running");
         s.running = 1;
     },
     {}},
    {"a run started", [](npkivheard_t &) {}, [](npkivshown_t &s) { Runs(&s.runs, 1, 0); s.running = 1; },
     {"onrunning(true)"}},
    {"a run started and ended between two looks", [](npkivheard_t &) {},
     [](npkivshown_t &s) { Runs(&s.runs, 1, 1, 0, PLUG_END_STOPPED); },
     {"onrunning(true)", "onrunning(false, \"stopped\")"}},
    {"the run heard of ended, more ran, and one runs now",
     [](npkivheard_t &h) { Runs(&h.runs, 1, 0); },
     [](npkivshown_t &s) { Runs(&s.runs, 3, 2, 0, PLUG_END_EXITED); s.running = 1; },
     {"onrunning(false, \"engine exited\")", "onrunning(true)"}},
    {"several runs started and ended: the end gives the last run's reason",
     [](npkivheard_t &h) { Runs(&h.runs, 1, 1, 0, PLUG_END_STOPPED); },
     [](npkivshown_t &s) { Runs(&s.runs, 3, 3, 0, PLUG_END_DOWNLOADFAILED); },
     {"onrunning(true)", "onrunning(false, \"download failed\")"}},
    {"a refusal while nothing runs", [](npkivheard_t &) {}, [](npkivshown_t &s) { Runs(&s.runs, 0, 0, 1); },
     {"onrunning(false, \"refused\")"}},
    {"a refusal comes after the run it was refused for",
     [](npkivheard_t &) {},
     [](npkivshown_t &s) { Runs(&s.runs, 1, 0, 1); s.running = 1; },
     {"onrunning(true)", "onrunning(false, \"refused\")"}},
    {"a status and a progress change together, after the start",
     [](npkivheard_t &) {},
     [](npkivshown_t &s) {
         Runs(&s.runs, 1, 0);
         s.running = 1;
         s.downloading = 1;
         s.completed = 500;
         s.totalsize = 2000;
         snprintf(s.status, sizeof(s.status), "Downloading");
     },
     {"onrunning(true)", "onstatus(\"Downloading\")", "onprogress(500, 2000)"}},
    {"the status the run ended with comes before its end",
     [](npkivheard_t &h) { Runs(&h.runs, 1, 0); },
     [](npkivshown_t &s) {
         Runs(&s.runs, 1, 1, 0, PLUG_END_EXITED);
         snprintf(s.status, sizeof(s.status), "Bye");
     },
     {"onstatus(\"Bye\")", "onrunning(false, \"engine exited\")"}},
    {"a server change", [](npkivheard_t &h) { snprintf(h.server, sizeof(h.server), "a:1"); },
     [](npkivshown_t &s) { snprintf(s.server, sizeof(s.server), "b:2"); }, {"onserver(\"b:2\")"}},
    {"a server forgotten is heard as empty",
     [](npkivheard_t &h) { snprintf(h.server, sizeof(h.server), "a:1"); }, [](npkivshown_t &) {},
     {"onserver(\"\")"}},
    {"no progress before the first byte or the size",
     [](npkivheard_t &) {}, [](npkivshown_t &s) { s.running = s.downloading = 1; }, {}},
    {"progress sooner than its rate allows waits",
     [](npkivheard_t &h) { h.completed = 100; h.totalsize = 2000; h.knowntotal = 2000; h.progressat = 99.9; },
     [](npkivshown_t &s) { s.running = s.downloading = 1; s.completed = 200; s.totalsize = 2000; },
     {}},
    {"the last figures are heard however soon",
     [](npkivheard_t &h) { h.completed = 100; h.totalsize = 2000; h.knowntotal = 2000; h.progressat = 99.9; },
     [](npkivshown_t &s) { s.running = s.downloading = 1; s.completed = 2000; s.totalsize = 2000; },
     {"onprogress(2000, 2000)"}},
    {"a download that went on to an engine ends heard whole",
     [](npkivheard_t &h) { h.completed = 700; h.totalsize = 2000; h.knowntotal = 2000; },
     [](npkivshown_t &s) { s.running = s.engine = 1; },
     {"onprogress(2000, 2000)"}},
    {"a download that failed is not heard whole",
     [](npkivheard_t &h) { h.completed = 700; h.totalsize = 2000; h.knowntotal = 2000; },
     [](npkivshown_t &) {}, {}},
};

TEST(EventsPlanTest, CallsForWhatChangedInOrder)
{
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        npkivheard_t heard = {};
        heard.completed = heard.totalsize = -1;
        row.told(heard);
        npkivshown_t shown = {};
        shown.now = 100;
        row.now(shown);
        EXPECT_EQ(Plan(&heard, shown), row.calls);
        // What was planned counts as heard: the same look again says nothing.
        EXPECT_EQ(Plan(&heard, shown), std::vector<std::string>{});
    }
}

// Figures held back by the rate are heard at a later look, with the latest.
TEST(EventsPlanTest, HeldProgressIsHeardOnceItsTimeComes)
{
    npkivheard_t heard = {};
    heard.completed = heard.totalsize = -1;
    npkivshown_t shown = {};
    shown.running = shown.downloading = 1;
    shown.totalsize = 2000;
    shown.completed = 100;
    shown.now = 100;
    EXPECT_EQ(Plan(&heard, shown), std::vector<std::string>{"onprogress(100, 2000)"});
    shown.completed = 300;
    shown.now = 100.05;
    EXPECT_EQ(Plan(&heard, shown), std::vector<std::string>{});
    shown.completed = 400;
    shown.now = 100 + 1.0 / NPKIV_PROGRESS_PER_SEC;
    EXPECT_EQ(Plan(&heard, shown), std::vector<std::string>{"onprogress(400, 2000)"});
}

}  // namespace
