// Deciding what a page hears (np_events_plan.h). A delivery compares what
// the core shows with what the page was told and plans one call per kind of
// change with the latest value, so a flood of changes between two looks
// costs little. The order: a run's start first, then status, progress and
// server, then the rest of the run's starts and ends as they happened, and a
// refusal last.
#include "npapi/np_events_plan.h"

#include <cstdio>
#include <cstring>

#include "npapi/np_front.h"

namespace {

npkivcall_t *NPKIV_PlanCall(npkivplan_t *plan, int event, int argc)
{
    npkivcall_t *call = &plan->calls[plan->count++];
    memset(call, 0, sizeof(*call));
    call->event = event;
    call->argc = argc;
    return call;
}

void NPKIV_PlanText(npkivarg_t *arg, const char *text)
{
    arg->type = NPKIV_ARG_STRING;
    snprintf(arg->text, sizeof(arg->text), "%s", text);
}

void NPKIV_PlanRunning(npkivplan_t *plan, bool running, const char *endtext)
{
    npkivcall_t *call = NPKIV_PlanCall(plan, NPKIV_EVENT_ONRUNNING, running ? 1 : 2);
    call->args[0].type = NPKIV_ARG_BOOL;
    call->args[0].boolean = running;
    if (!running)
        NPKIV_PlanText(&call->args[1], endtext);
}

void NPKIV_PlanString(npkivplan_t *plan, int event, const char *text)
{
    NPKIV_PlanText(&NPKIV_PlanCall(plan, event, 1)->args[0], text);
}

// The run's starts (1) and ends (0) in the order they happened: a run that
// started and ended since the last look gives both, and an end followed by
// a new start gives both as well.
int NPKIV_PlanRuns(const plugrunevents_t *told, const plugrunevents_t *runs, int running[3])
{
    int count = 0;
    bool pagerunning = told->started > told->ended;
    if (!pagerunning && runs->started > told->started) {
        running[count++] = 1;
        pagerunning = true;
    }
    if (pagerunning && runs->ended > told->ended) {
        running[count++] = 0;
        pagerunning = false;
    }
    if (!pagerunning && runs->started > runs->ended && count && running[count - 1] == 0)
        running[count++] = 1;
    return count;
}

// Whether onprogress is due, and the figures it gives (in heard).
bool NPKIV_PlanProgress(npkivheard_t *heard, const npkivshown_t *shown)
{
    // Nothing to say before the first byte or the size is known.
    bool moved = shown->completed > 0 || shown->totalsize > 0;
    if (shown->downloading && moved) {
        heard->knowntotal = shown->totalsize;
        if (shown->completed == heard->completed && shown->totalsize == heard->totalsize)
            return false;
        bool last = shown->totalsize > 0 && shown->completed >= shown->totalsize;
        if (!last && shown->now - heard->progressat < 1.0 / NPKIV_PROGRESS_PER_SEC)
            return false;
        heard->progressat = shown->now;
        heard->completed = shown->completed;
        heard->totalsize = shown->totalsize;
        return true;
    }
    if (shown->downloading || !heard->knowntotal || (!shown->engine && shown->running))
        return false;
    // The download is over. When the run went on to an engine it was whole:
    // the page hears the last figures even if they were never seen (the
    // record is collected as soon as the engine is written).
    bool due = shown->engine && heard->knowntotal > 0 && heard->completed < heard->knowntotal;
    if (due)
        heard->completed = heard->totalsize = heard->knowntotal;
    heard->knowntotal = 0;
    return due;
}

}  // namespace

void NPKIV_PlanEvents(npkivheard_t *heard, const npkivshown_t *shown, npkivplan_t *plan)
{
    plan->count = 0;
    int running[3];
    int nrunning = NPKIV_PlanRuns(&heard->runs, &shown->runs, running);
    bool refused = shown->runs.refused > heard->runs.refused;
    heard->runs = shown->runs;

    bool statuschanged = strcmp(shown->status, heard->status) != 0;
    if (statuschanged)
        snprintf(heard->status, sizeof(heard->status), "%s", shown->status);
    bool progress = NPKIV_PlanProgress(heard, shown);
    bool serverchanged = strcmp(shown->server, heard->server) != 0;
    if (serverchanged)
        snprintf(heard->server, sizeof(heard->server), "%s", shown->server);

    int at = 0;
    if (nrunning && running[0] == 1) {
        NPKIV_PlanRunning(plan, true, "");
        at++;
    }
    if (statuschanged)
        NPKIV_PlanString(plan, NPKIV_EVENT_ONSTATUS, heard->status);
    if (progress) {
        npkivcall_t *call = NPKIV_PlanCall(plan, NPKIV_EVENT_ONPROGRESS, 2);
        call->args[0].type = call->args[1].type = NPKIV_ARG_DOUBLE;
        call->args[0].number = static_cast<double>(heard->completed);
        call->args[1].number = static_cast<double>(heard->totalsize);
    }
    if (serverchanged)
        NPKIV_PlanString(plan, NPKIV_EVENT_ONSERVER, heard->server);
    // Every end the page hears gives the last run's reason: the counters
    // keep no reason per run.
    const char *endtext = Plug_RunEndText(shown->runs.lastend);
    for (; at < nrunning; at++)
        NPKIV_PlanRunning(plan, running[at] != 0, endtext);
    if (refused)
        NPKIV_PlanRunning(plan, false, Plug_RunEndText(PLUG_END_REFUSED));
}
