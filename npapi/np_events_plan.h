// What a page must hear, as data: from what it was last told and what the
// core shows now, the calls of its script events to make, in order. Pure:
// no browser, no lock, no clock (the time is an input), so a table of cases
// tests it; np_events.cpp makes the calls on the main thread.
#pragma once

#include <cstdint>

#include "plugin/plug_api.h"

// What the page has been told, kept between deliveries.
typedef struct {
    plugrunevents_t runs;
    char status[PLUG_TEXT_SIZE];
    char server[PLUG_TEXT_SIZE];
    int64_t completed, totalsize;  // the last onprogress figures; -1 before the first
    int64_t knowntotal;            // the size of the download under way as last seen; 0 when none
    double progressat;             // when onprogress was last called
} npkivheard_t;

// What the core shows now.
typedef struct {
    plugrunevents_t runs;
    char status[PLUG_TEXT_SIZE];
    char server[PLUG_TEXT_SIZE];
    int downloading;  // an engine download is under way
    int64_t completed, totalsize;
    int engine;   // an engine process runs
    int running;  // a run is under way
    double now;   // Sys_DoubleTime() of the look
} npkivshown_t;

enum { NPKIV_ARG_BOOL, NPKIV_ARG_DOUBLE, NPKIV_ARG_STRING };

typedef struct {
    int type;  // NPKIV_ARG_*
    bool boolean;
    double number;
    char text[PLUG_TEXT_SIZE];
} npkivarg_t;

typedef struct {
    int event;  // NPKIV_EVENT_*
    int argc;
    npkivarg_t args[2];
} npkivcall_t;

// A start, an end and a new start; status; progress; server; a refusal.
#define NPKIV_PLAN_MAX 7

typedef struct {
    int count;
    npkivcall_t calls[NPKIV_PLAN_MAX];
} npkivplan_t;

// heard becomes what the page will have been told once the calls are made.
void NPKIV_PlanEvents(npkivheard_t *heard, const npkivshown_t *shown, npkivplan_t *plan);
