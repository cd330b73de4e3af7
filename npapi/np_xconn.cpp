// The plug-in's own X connection and the thread that watches it.
//
// Xlib is not initialised for threads (nobody may call XInitThreads this
// late), so every Xlib call on the connection is made on the browser's main
// thread. While a joined instance's mode takes events on it, a thread
// "xconn" polls the connection's descriptor, makes no Xlib call, and when
// it turns readable asks the main thread through NPN_PluginThreadAsyncCall
// to drain it. It then leaves the descriptor alone until the main thread
// says it has emptied Xlib's queue (a byte in the control pipe), so a
// readable descriptor costs one queued call. The call goes through a joined
// instance that takes events, and the NPP it names must still be live when
// the browser gets it (a browser reads the instance's data in the call):
// the watcher notes, under the lock, the NPP it is calling through, and an
// instance that leaves (in NPP_Destroy, before its NPP goes) waits, with no
// lock held, until that call has returned. The wait is one browser call
// that only queues; a lock held across the call would have the watcher call
// out of the module under a leaf lock. A call already queued through an
// instance that has gone is the browser's to drop, and its leaving drains.
// The browser's own connection is not used here at all.
//
// A mode may ask to be called back at a moment (NPKIV_XConnWakeAt): the
// watcher polls with that moment as its deadline and, when it passes, asks
// for a drain as if the connection had turned readable; the drain ends with
// the callback once the moment has come.
#include "npapi/np_xconn.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "sys/con_log.h"
#include "sys/sys_threads.h"

namespace {

// The browser's queueing call runs on the watcher, so it gets a stack of the
// size a browser's own threads have rather than the small floor of ours.
constexpr int XCONN_WATCHER_STACK = 1024 * 1024;

struct User {
    uint64_t serial;
    NPP npp;
    npkivxevents_t events;
};

struct Connection {
    Display *display = nullptr;
    User *users = nullptr;  // main thread only
    int nusers = 0;
    void *watcher = nullptr;  // the thread "xconn" while it runs
    int control[2] = {-1, -1};  // 'r': the queue is empty again; 'q': stop
    condvar_t lock = SYS_CONDITIONAL_INITIALIZER(SYS_LOCK_XCONN);  // signalled when calling goes back to null
    int posted = 0;        // a drain is on its way to the main thread; under lock
    NPP npp = nullptr;     // the instance the next call is queued through; under lock
    NPP calling = nullptr; // the instance a call is being made through; under lock
    double wakeat = 0;            // the moment a drain is asked for, 0 for none; under lock
    void (*wakefn)(void) = nullptr;  // called by the drain once it has come; main thread only
};
Connection conn;

void DrainCall(void * /*unused*/)
{
    NPKIV_XConnDrain();
}

// The wake-up asked for, once its moment has come.
void WakeIfDue()
{
    Sys_LockConditional(&conn.lock);
    bool due = conn.wakeat > 0 && NPKIV_XConnNow() >= conn.wakeat;
    if (due)
        conn.wakeat = 0;
    Sys_UnlockConditional(&conn.lock);
    if (due && conn.wakefn)
        conn.wakefn();
}

// The watcher may poll the connection again.
void Resume()
{
    Sys_LockConditional(&conn.lock);
    int posted = conn.posted;
    conn.posted = 0;
    Sys_UnlockConditional(&conn.lock);
    if (posted && conn.control[1] >= 0) {
        char byte = 'r';
        if (write(conn.control[1], &byte, 1) != 1) {
            // a full pipe holds a resume already
        }
    }
}

// The moment asked for came with nothing on the connection: no X request.
void WakeCall(void * /*unused*/)
{
    Resume();
    WakeIfDue();
}

// The watcher: polls the connection while no drain is pending, and only the
// control pipe while one is.
int Watch(void * /*arg*/)
{
    int fd = ConnectionNumber(conn.display);
    for (;;) {
        Sys_LockConditional(&conn.lock);
        int posted = conn.posted;
        double wakeat = conn.wakeat;
        Sys_UnlockConditional(&conn.lock);
        // A drain on its way calls back too: the deadline waits for none.
        timespec timeout = {0, 0};
        double left = wakeat - NPKIV_XConnNow();
        if (left > 0) {
            timeout.tv_sec = static_cast<time_t>(left);
            timeout.tv_nsec = static_cast<long>((left - static_cast<double>(timeout.tv_sec)) * 1e9);
        }
        pollfd fds[2] = {{conn.control[0], POLLIN, 0}, {fd, POLLIN, 0}};
        Sys_AssertNoLocks("waiting for the X server");
        int ready = ppoll(fds, posted ? 1 : 2, wakeat > 0 && !posted ? &timeout : nullptr, nullptr);
        if (ready < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            char byte = 0;
            while (read(conn.control[0], &byte, 1) == 1)
                if (byte == 'q')
                    return 0;
        }
        bool due = ready == 0 && wakeat > 0;
        if (posted || (!due && !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))))
            continue;
        // Without an instance to queue the call through, the next drain the
        // main thread makes anyway (at the next hook-up) lets the watcher go on.
        Sys_LockConditional(&conn.lock);
        NPP npp = conn.npp;
        conn.posted = 1;
        conn.calling = npp;
        Sys_UnlockConditional(&conn.lock);
        if (!npp)
            continue;
        if (npkiv_xconn_beforecall)
            npkiv_xconn_beforecall(npp);
        bool readable = fds[1].revents & (POLLIN | POLLHUP | POLLERR);
        browserfuncs->pluginthreadasynccall(npp, readable ? DrainCall : WakeCall, nullptr);
        Sys_LockConditional(&conn.lock);
        conn.calling = nullptr;
        Sys_ConditionBroadcast(&conn.lock);
        Sys_UnlockConditional(&conn.lock);
    }
}

// The first user that takes events: the instance the watcher's calls go
// through, null when none does.
NPP EventUser()
{
    for (int i = 0; i < conn.nusers; i++)
        if (conn.users[i].events)
            return conn.users[i].npp;
    return nullptr;
}

void StartWatching()
{
    if (conn.watcher)
        return;
    if (conn.control[0] < 0 && pipe2(conn.control, O_CLOEXEC | O_NONBLOCK) != 0) {
        Con_Printf("No thread to watch the plug-in window: clicks in it are not seen\n");
        return;
    }
    conn.posted = 0;
    conn.watcher = Sys_CreateThread("xconn", Watch, nullptr, 0, XCONN_WATCHER_STACK);
    if (!conn.watcher)
        Con_Printf("No thread to watch the plug-in window: clicks in it are not seen\n");
}

// Once no user takes events: the watcher stops (it only polls, so the join
// is short).
void StopWatching()
{
    if (conn.watcher) {
        char byte = 'q';
        while (write(conn.control[1], &byte, 1) != 1 && errno == EINTR) {
        }
        Sys_WaitOnThread(conn.watcher);
        conn.watcher = nullptr;
    }
    if (conn.control[0] >= 0) {
        close(conn.control[0]);
        close(conn.control[1]);
        conn.control[0] = conn.control[1] = -1;
    }
    conn.posted = 0;
}

// The watcher's call instance and whether it runs, after the users changed.
void Rewatch()
{
    NPP npp = EventUser();
    Sys_LockConditional(&conn.lock);
    conn.npp = npp;
    Sys_UnlockConditional(&conn.lock);
    if (npp)
        StartWatching();
    else
        StopWatching();
}

// Returns once no call is being made through the instance: its NPP stays
// valid until NPP_Destroy returns, and this runs before that.
void AwaitCallsThrough(NPP npp)
{
    Sys_LockConditional(&conn.lock);
    while (conn.calling == npp)
        Sys_ConditionWait(&conn.lock);
    Sys_UnlockConditional(&conn.lock);
}

}  // namespace

void (*npkiv_xconn_beforecall)(NPP npp);

Display *NPKIV_XConnJoin(const npkivinstance_t *inst, Display *browserdisplay, npkivxevents_t events)
{
    Np_AssertMainThread("X connection");
    if (!conn.display) {
        const char *name = browserdisplay ? DisplayString(browserdisplay) : nullptr;
        conn.display = x.XOpenDisplay(name);
        if (!conn.display) {
            Con_Printf("Cannot open a connection to the X display %s for the plug-in window\n", name ? name : "");
            return nullptr;
        }
        fcntl(ConnectionNumber(conn.display), F_SETFD, FD_CLOEXEC);
        NPKIV_XTrapOwnDisplay(conn.display);
    }
    auto *users = static_cast<User *>(realloc(conn.users, sizeof(User) * (conn.nusers + 1)));
    if (!users) {
        if (!conn.nusers) {
            NPKIV_XTrapOwnDisplay(nullptr);
            x.XCloseDisplay(conn.display);
            conn.display = nullptr;
        }
        return nullptr;
    }
    conn.users = users;
    conn.users[conn.nusers++] = {inst->serial, inst->instance, events};
    Rewatch();
    NPKIV_XConnDrain();  // lets a watcher that found no instance go on
    return conn.display;
}

void NPKIV_XConnLeave(const npkivinstance_t *inst)
{
    Np_AssertMainThread("X connection");
    int at = 0;
    while (at < conn.nusers && conn.users[at].serial != inst->serial)
        at++;
    if (at == conn.nusers)
        return;
    for (int i = at + 1; i < conn.nusers; i++)
        conn.users[i - 1] = conn.users[i];
    conn.nusers--;
    Rewatch();  // no new call goes through the instance
    AwaitCallsThrough(inst->instance);
    NPKIV_XConnDrain();  // a call queued through the instance may never run
    if (conn.nusers)
        return;
    free(conn.users);
    conn.users = nullptr;
    conn.wakeat = 0;  // no watcher is left to keep it
    conn.wakefn = nullptr;
    NPKIV_XTrapOwnDisplay(nullptr);
    x.XCloseDisplay(conn.display);
    conn.display = nullptr;
}

double NPKIV_XConnNow(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void NPKIV_XConnWakeAt(double at, void (*fn)(void))
{
    Np_AssertMainThread("X connection");
    conn.wakefn = fn;
    Sys_LockConditional(&conn.lock);
    bool sooner = conn.wakeat <= 0 || at < conn.wakeat;
    if (sooner)
        conn.wakeat = at;
    Sys_UnlockConditional(&conn.lock);
    if (sooner && conn.control[1] >= 0) {
        char byte = 't';  // the watcher takes the new deadline
        if (write(conn.control[1], &byte, 1) != 1) {
            // a full pipe wakes it already
        }
    }
}

void NPKIV_XConnDrain(void)
{
    if (!conn.display)
        return;
    Sys_LockConditional(&conn.lock);
    int asked = conn.posted;
    Sys_UnlockConditional(&conn.lock);
    // After a main-thread operation nothing need be read from the wire (the
    // watcher sees what comes there): only events Xlib read in passing.
    if (!asked && x.XEventsQueued(conn.display, QueuedAlready) == 0) {
        WakeIfDue();
        return;
    }
    XErrorHandler previous = NPKIV_TrapXErrors(conn.display);
    while (x.XPending(conn.display) > 0) {
        XEvent ev;
        x.XNextEvent(conn.display, &ev);
        // Each mode's handler once; it ignores windows that are not its own.
        for (int i = 0; i < conn.nusers; i++) {
            npkivxevents_t events = conn.users[i].events;
            bool seen = !events;
            for (int j = 0; j < i && !seen; j++)
                seen = conn.users[j].events == events;
            if (!seen)
                events(&ev);
        }
    }
    NPKIV_UntrapXErrors(conn.display, previous, "handling events of");
    Resume();
    WakeIfDue();
}
